// The real message and RFC dialogs, answered from a timer while they run
// modally.
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "forms/interaction_qt.h"
#include "gui_support.h"

namespace dovrel::test {
namespace {

// What a test saw of a message box before answering it.
struct SeenBox {
    QString title, text, style;
    QStringList buttons;
    QMargins margins;
    Qt::TextFormat format = Qt::AutoText;
    // Starts true, so if look_at finds no QMessageBox and returns the defaults, the later
    // EXPECT_FALSE on this field fails instead of passing by accident.
    bool has_icon_image = true;
    bool has_window_icon = false;
    bool parentless = false;
};

// Reads every checked property while the box is still open, inside the modal callback and before a
// button click ends the dialog. A modal that is not a QMessageBox records a failure and returns
// the defaults.
SeenBox look_at(QWidget* modal) {
    SeenBox seen;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) {
        ADD_FAILURE() << "the modal is not a QMessageBox";
        return seen;
    }
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.style = box->styleSheet();
    for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
    // Sorted so that comparisons do not depend on the order in which the box lists its buttons.
    seen.buttons.sort();
    seen.margins = box->contentsMargins();
    seen.format = box->textFormat();
    // Either a standard icon or a custom pixmap counts as an icon, so both must be absent for this
    // to be false.
    seen.has_icon_image = box->icon() != QMessageBox::NoIcon || !box->iconPixmap().isNull();
    seen.has_window_icon = !box->windowIcon().isNull();
    seen.parentless = box->parentWidget() == nullptr;
    return seen;
}

// Finds a button by exact label. Returns nullptr when no button has that text.
QAbstractButton* button_with_text(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

TEST(MessagePop, OneButtonDefaultsAndItsLook) {
    gui_app();
    SeenBox seen;
    // The callback must be registered before message_pop, which blocks in its modal loop until the
    // callback clicks a button.
    when_modal_opens([&](QWidget* modal) {
        seen = look_at(modal);
        auto* box = qobject_cast<QMessageBox*>(modal);
        button_with_text(box, "Aceptar")->click();
    });
    EXPECT_TRUE(message_pop("Proceso concluido.<br>Sin errores."));
    EXPECT_EQ(seen.title, "Notificación");
    EXPECT_EQ(seen.buttons, QStringList{"Aceptar"});
    EXPECT_EQ(seen.text, "Proceso concluido.<br>Sin errores.");
    EXPECT_EQ(seen.format, Qt::RichText);
    EXPECT_EQ(seen.style, "font-size: 11px;");
    // QMargins takes left, top, right and bottom, so only the right side has a margin, of 18 px.
    EXPECT_EQ(seen.margins, QMargins(0, 0, 18, 0));
    EXPECT_FALSE(seen.has_icon_image);
    EXPECT_TRUE(seen.parentless);
}

// Rich text: "<br>" breaks the line instead of showing its characters.
TEST(MessagePop, LineBreakTagBreaksTheLine) {
    gui_app();
    QString shown_text;
    int lines_with_break = 0, lines_without = 0;
    // Each measure call arms the callback for the message_pop right after it. The label's size
    // hint is read while the box is open.
    auto measure = [&](int& height) {
        when_modal_opens([&](QWidget* modal) {
            // "qt_msgbox_label" is the object name QMessageBox gives its text label.
            auto* label = modal->findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->textFormat(), Qt::RichText);
            height = label->sizeHint().height();
            qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
        });
    };
    measure(lines_with_break);
    message_pop("primera<br>segunda");
    measure(lines_without);
    message_pop("primera segunda");
    // Integer arithmetic. With a one-line height of 17 px, 17 * 3 / 2 = 25, so the two-line text
    // must measure more than 25 px.
    EXPECT_GT(lines_with_break, lines_without * 3 / 2);
}

TEST(MessagePop, AnswersOfTheTwoButtonAndOneButtonBoxes) {
    gui_app();
    // buttons selects the two-button box. An empty no means the box shows the toolkit's own No
    // button, whose label is toolkit_no.
    struct Case {
        const char* name;
        bool buttons;
        QString ok, no;
        std::function<void(QMessageBox*)> answer;
        bool expected;
        QStringList labels;
    };
    // The closure keeps its own copy of the label, so each Case presses the button it names.
    auto press = [](const QString& text) {
        return [text](QMessageBox* box) { button_with_text(box, text)->click(); };
    };
    auto escape = [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); };
    auto close = [](QMessageBox* box) { box->close(); };
    // Reads the label the toolkit gives a standard No button from a throwaway box, so the cases do
    // not hard-code it.
    const QString toolkit_no = QMessageBox().addButton(QMessageBox::No)->text();
    // Escape and closing count as "no" on a two-button box but as acceptance on a one-button box.
    const Case cases[] = {
        {"Sí pressed", true, "Sí", "", press("Sí"), true, {"Sí", toolkit_no}},
        {"toolkit No pressed", true, "Sí", "", press(toolkit_no), false, {"Sí", toolkit_no}},
        {"Escape on two buttons", true, "Sí", "", escape, false, {"Sí", toolkit_no}},
        {"closed with two buttons", true, "Actualizar", "Cancelar", close, false,
         {"Actualizar", "Cancelar"}},
        {"Cancelar pressed", true, "Actualizar", "Cancelar", press("Cancelar"), false,
         {"Actualizar", "Cancelar"}},
        {"Escape on one button", false, "Aceptar", "", escape, true, {"Aceptar"}},
        {"closed with one button", false, "Aceptar", "", close, true, {"Aceptar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList labels;
        // Labels are collected before answering, while the box and its buttons still exist.
        when_modal_opens([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            for (QAbstractButton* b : box->buttons()) labels << b->text();
            c.answer(box);
        });
        EXPECT_EQ(message_pop("¿Continuar?", c.buttons, "Pregunta", c.ok, c.no), c.expected);
        labels.sort();
        QStringList expected = c.labels;
        expected.sort();
        EXPECT_EQ(labels, expected);
    }
}

// dialog_box returns the typed text cut to 13 characters, keeping blanks and case as typed. It
// returns nullopt when the dialog is escaped or closed.
TEST(DialogBox, ReturnsTheTypedRfcOrNothing) {
    gui_app();
    struct Case {
        const char* name;
        QString typed;
        bool accept;  // OK button, otherwise Escape
        std::optional<QString> expected;
    } cases[] = {
        {"thirteen characters kept", "XAXX010101000", true, QString("XAXX010101000")},
        {"longer text cut at thirteen", "XAXX010101000EXTRA", true, QString("XAXX010101000")},
        {"blanks and case unchanged", " aaa010101aa ", true, QString(" aaa010101aa ")},
        {"empty accepted", "", true, QString("")},
        {"escape gives nothing", "XAXX010101000", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString title, label, style;
        when_modal_opens([&](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle();
            style = dialog->styleSheet();
            // The first QLabel found is the prompt.
            label = dialog->findChild<QLabel*>()->text();
            auto* field = dialog->findChild<QLineEdit*>();
            // The text is typed through key events, as a user would type it. For example,
            // "XAXX010101000EXTRA" (18 characters) comes back as its first 13.
            QTest::keyClicks(field, c.typed);
            if (c.accept)
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            else
                QTest::keyClick(field, Qt::Key_Escape);
        });
        EXPECT_EQ(dialog_box("Calcular impuestos"), c.expected);
        EXPECT_EQ(title, "Calcular impuestos");
        EXPECT_EQ(label, "Introduce el RFC del contribuyente:");
        EXPECT_EQ(style, "font-size: 11px;");
    }

    // Closing the window, rather than pressing Escape or a button, also gives nullopt.
    when_modal_opens([](QWidget* modal) { modal->close(); });
    EXPECT_EQ(dialog_box("Calcular impuestos"), std::nullopt) << "closing the window";
}

// The program's helpers go to whichever interaction is installed.
TEST(Interaction, ScriptedAnswersReplaceTheDialogs) {
    gui_app();
    {
        // The scripted interaction answers for the life of this block. Afterwards interaction() is
        // a RealInteraction again, as the last check shows.
        ScriptedInteraction ui;
        ui.expect_message(false).expect_rfc(QString("XAXX010101000"));
        EXPECT_FALSE(message_pop("¿Abrir?", true, "Pregunta", "Sí"));
        // Only one answer is queued, yet this one-button message still returns true and is
        // recorded in messages().
        EXPECT_TRUE(message_pop("Listo."));
        EXPECT_EQ(dialog_box("RFC"), QString("XAXX010101000"));
        // The path is recorded in opened rather than opened.
        open_file("/tmp/libro.xlsx");
        // done() is true once every queued answer has been used.
        EXPECT_TRUE(ui.done());
        EXPECT_EQ(ui.messages(), (QStringList{"¿Abrir?", "Listo."}));
        EXPECT_EQ(ui.opened, QStringList{"/tmp/libro.xlsx"});
    }
    EXPECT_NE(dynamic_cast<RealInteraction*>(&interaction()), nullptr);
}

}  // namespace
}  // namespace dovrel::test
