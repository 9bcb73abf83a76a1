// The start and menu forms: every widget where the screens expect it and
// drawn in its style, the menu's keys, and the images compiled into the
// program.
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>
#include <cstdlib>

#include "forms/login_ui.h"
#include "forms/menu_ui.h"
#include "forms/resources.h"
#include "forms/styles.h"
#include "gui_support.h"

namespace dovrel::test {
namespace {

struct ButtonRow {
    const char* name;
    QRect geometry;
    QString text;
    QString shortcut;
};

// Colours the style sheets paint, as a grab of the page shows them.
const QColor kPanel(32, 32, 32);
const QColor kSecondaryFace(55, 55, 55);
const QColor kPrimaryFace(0, 130, 210);
const QColor kCancelFace(210, 50, 70);
const QColor kTrough(50, 50, 50);
const QColor kChunk(0, 130, 210);

// The pixel at a point of a grab is the colour expected (within a unit or
// two of rounding).
::testing::AssertionResult drawn_as(const QImage& shot, QPoint at, const QColor& want) {
    const QColor got = shot.pixelColor(at);
    if (std::abs(got.red() - want.red()) <= 2 && std::abs(got.green() - want.green()) <= 2 &&
        std::abs(got.blue() - want.blue()) <= 2)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at (" << at.x() << ", " << at.y() << ") drawn " << got.name().toStdString()
                                         << ", expected " << want.name().toStdString();
}

// The face of a button or bar: the middle of its top edge, inside the border
// and the rounded corners, above any text.
QPoint face_of(const QRect& area) { return {area.center().x(), area.top() + 2}; }

// The brightest grey level drawn in an area: a text's colour where it is white.
int brightest(const QImage& shot, const QRect& area) {
    int best = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) best = std::max(best, qGray(shot.pixel(x, y)));
    return best;
}

TEST(LoginForm, BuildsWelcomePageWithLogosAndButton) {
    gui_app();
    QWidget page;
    Ui_Login ui;
    ui.setupUi(&page);

    EXPECT_EQ(page.size(), QSize(340, 450));
    EXPECT_EQ(ui.widget, page.findChild<QWidget*>("widget"));
    EXPECT_EQ(ui.widget->geometry(), QRect(0, 0, 340, 450));

    auto* button = ui.widget->findChild<QPushButton*>("login_button");
    ASSERT_EQ(button, ui.login_button);
    EXPECT_EQ(button->text(), "Iniciar");
    EXPECT_EQ(button->geometry(), QRect(70, 280, 200, 36));
    EXPECT_TRUE(button->autoDefault());

    auto* logo = ui.widget->findChild<QWidget*>("logo");
    ASSERT_EQ(logo, ui.logo);
    EXPECT_EQ(logo->geometry(), QRect(70, 100, 200, 100));
    EXPECT_EQ(logo->styleSheet(), "image: url(:/images/Dovrel_CFDI.svg);");
    auto* maker = ui.widget->findChild<QWidget*>("widget_2");
    ASSERT_EQ(maker, ui.widget_2);
    EXPECT_EQ(maker->geometry(), QRect(140, 410, 60, 30));
    EXPECT_EQ(maker->styleSheet(), "image: url(:/images/Zantu.svg);");
}

// The logos come from the resources compiled into the program, not from
// files beside it: a grab of the page shows them drawn on the dark panel.
TEST(LoginForm, DrawsBothLogosFromCompiledResources) {
    gui_app();
    QWidget page;
    Ui_Login ui;
    ui.setupUi(&page);
    EXPECT_FALSE(QImage(":/images/Dovrel_CFDI.svg").isNull());
    EXPECT_FALSE(QImage(":/images/Zantu.svg").isNull());

    const QImage shot = page.grab().toImage();
    const QRgb panel = qRgb(32, 32, 32);
    auto drawn_pixels = [&](QRect area) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (shot.pixel(x, y) != panel) ++n;
        return n;
    };
    EXPECT_GT(drawn_pixels(QRect(70, 100, 200, 100)), 500);
    EXPECT_GT(drawn_pixels(QRect(140, 410, 60, 30)), 50);
    EXPECT_EQ(drawn_pixels(QRect(0, 0, 340, 90)), 0) << "panel only above the logo";
}

// The start button is drawn blue with bold white text on the dark panel.
TEST(LoginForm, DrawsTheStartButtonInItsStyle) {
    gui_app();
    QWidget page;
    Ui_Login ui;
    ui.setupUi(&page);
    const QImage shot = page.grab().toImage();
    EXPECT_TRUE(drawn_as(shot, {5, 5}, kPanel));
    const QRect button = ui.login_button->geometry();
    EXPECT_TRUE(drawn_as(shot, face_of(button), kPrimaryFace));
    EXPECT_GE(brightest(shot, button), 240) << "white text";
    EXPECT_TRUE(ui.login_button->font().bold());
}

TEST(Resources, ArrowsAreGreyWithAlphaAt256) {
    gui_app();
    register_solicitud_resources();  // what the request form does when it loads
    for (const char* name : {":/images/arrow.png", ":/images/arrow_left.png", ":/images/arrow_down.png"}) {
        SCOPED_TRACE(name);
        QImage arrow(name);
        ASSERT_FALSE(arrow.isNull());
        EXPECT_EQ(arrow.size(), QSize(256, 256));
        EXPECT_TRUE(arrow.hasAlphaChannel());
        EXPECT_TRUE(arrow.allGray());
    }
}

TEST(MenuForm, BuildsEveryWidgetWithItsPlaceTextKeyAndStyle) {
    gui_app();
    QWidget page;
    Ui_Menu ui;
    ui.setupUi(&page);

    EXPECT_EQ(page.size(), QSize(339, 445));
    EXPECT_EQ(ui.widget->geometry(), QRect(0, 0, 340, 450));
    const QImage shot = page.grab().toImage();
    EXPECT_TRUE(drawn_as(shot, {5, 440}, kPanel));

    auto* heading = ui.widget->findChild<QLabel*>("Bienvenido");
    ASSERT_EQ(heading, ui.Bienvenido);
    EXPECT_EQ(heading->text(), "Bienvenido");
    EXPECT_EQ(heading->geometry(), QRect(70, 0, 200, 50));
    EXPECT_EQ(heading->focusPolicy(), Qt::NoFocus);
    // White, bold and large: its style sheet reached the font it draws with.
    EXPECT_GE(brightest(shot, heading->geometry()), 240);
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pointSize(), 18);

    const ButtonRow commands[] = {
        {"solicitar_button", {50, 50, 240, 36}, "Solicitar descarga", "1"},
        {"validar_button", {50, 100, 240, 36}, "Validar solicitud de descarga", "2"},
        {"xml_button", {50, 150, 110, 36}, "CFDI a Excel", "3"},
        {"pdf_button", {180, 150, 110, 36}, "CFDI a PDF", "4"},
        {"txt_button", {50, 200, 240, 36}, "Metadata o data stage a Excel", "5"},
        {"calculate_button", {50, 250, 240, 36}, "Calcular impuestos con CFDI", "6"},
        {"util_button", {50, 395, 160, 28}, "Indicadores fiscales", "8"},
        {"suggestions_button", {225, 395, 28, 28}, QString::fromUtf8("\xF0\x9F\x92\xA1"), "9"},
        {"documentation_button", {265, 395, 28, 28}, QString::fromUtf8("\xF0\x9F\x93\x84"), ""},
    };
    for (const auto& row : commands) {
        SCOPED_TRACE(row.name);
        auto* b = ui.widget->findChild<QPushButton*>(row.name);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->geometry(), row.geometry);
        EXPECT_EQ(b->text(), row.text);
        EXPECT_EQ(b->shortcut(), QKeySequence(row.shortcut));
        EXPECT_EQ(b->focusPolicy(), Qt::StrongFocus);
        EXPECT_TRUE(b->isDefault());
        EXPECT_TRUE(drawn_as(shot, face_of(row.geometry), kSecondaryFace));
        if (row.text.front().isLetter()) EXPECT_GE(brightest(shot, row.geometry), 240) << "white text";
    }

    ASSERT_EQ(ui.widget->findChild<QPushButton*>("stop_button"), ui.stop_button);
    EXPECT_EQ(ui.stop_button->geometry(), QRect(120, 350, 100, 28));
    EXPECT_EQ(ui.stop_button->text(), "Cancelar");
    EXPECT_EQ(ui.stop_button->shortcut(), QKeySequence("7"));
    EXPECT_TRUE(drawn_as(shot, face_of(ui.stop_button->geometry()), kCancelFace));
    EXPECT_TRUE(ui.stop_button->autoDefault());
    EXPECT_FALSE(ui.stop_button->isDefault());

    ASSERT_EQ(ui.widget->findChild<QProgressBar*>("progressBar"), ui.progressBar);
    EXPECT_EQ(ui.progressBar->geometry(), QRect(50, 300, 240, 36));
    EXPECT_EQ(ui.progressBar->value(), 24);
    EXPECT_EQ(ui.progressBar->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    EXPECT_TRUE(ui.progressBar->isTextVisible());
    EXPECT_EQ(ui.progressBar->text(), "24%");
    // A quarter filled: the chunk on the left, the trough on the right.
    const QRect bar = ui.progressBar->geometry();
    EXPECT_TRUE(drawn_as(shot, {bar.left() + 20, bar.center().y()}, kChunk));
    EXPECT_TRUE(drawn_as(shot, {bar.right() - 20, bar.center().y()}, kTrough));
}

TEST(MenuForm, TabWalksTheButtonsInTheirOrder) {
    gui_app();
    QWidget page;
    Ui_Menu ui;
    ui.setupUi(&page);
    QStringList order;
    QWidget* w = ui.solicitar_button;
    do {
        if (w->focusPolicy() & Qt::TabFocus) order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != ui.solicitar_button);
    EXPECT_EQ(order, (QStringList{"solicitar_button", "validar_button", "xml_button",
                                  "pdf_button", "txt_button", "stop_button", "calculate_button",
                                  "util_button", "suggestions_button", "documentation_button"}));
}

// A key works while the menu is the page on show and does nothing once
// another page of the stack is shown.
TEST(MenuForm, KeysActOnlyWhileTheMenuIsShown) {
    gui_app();
    QStackedWidget stack;
    auto* menu = new QWidget;
    Ui_Menu ui;
    ui.setupUi(menu);
    stack.addWidget(menu);
    stack.addWidget(new QWidget);
    int pressed = 0;
    QObject::connect(ui.solicitar_button, &QPushButton::clicked, [&] { ++pressed; });
    stack.show();
    stack.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&stack));

    // A shortcut animates the click, which lands a moment later.
    QTest::keyClick(&stack, Qt::Key_1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pressed == 1; }, 2000));
    stack.setCurrentIndex(1);
    QTest::keyClick(&stack, Qt::Key_1);
    QTest::qWait(300);
    EXPECT_EQ(pressed, 1);
}

// A button disabled during a run must look disabled: its style sheet sets
// the text colour, which overrides the palette's dim disabled text, so each
// button style needs its own disabled rule.
TEST(Styles, DisabledButtonsLookDimmed) {
    gui_app();
    const struct {
        const char* name;
        const char* style;
    } cases[] = {
        {"secondary", styles::secondary_button},
        {"primary", styles::primary_button},
        {"cancel", styles::cancel_button},
        {"cancel bold", styles::cancel_button_bold},
    };
    // The brightest pixel of the button: its text, white when enabled.
    auto text_level = [](QPushButton& button) {
        const QImage shot = button.grab().toImage();
        return brightest(shot, shot.rect());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.setStyleSheet(styles::panel);
        QPushButton button("CFDI a Excel", &panel);
        button.setGeometry(0, 0, 110, 36);
        button.setStyleSheet(c.style);
        const int enabled = text_level(button);
        button.setEnabled(false);
        const int disabled = text_level(button);
        EXPECT_GE(enabled, 240);
        EXPECT_LE(disabled, 170);
    }
}

}  // namespace
}  // namespace dovrel::test
