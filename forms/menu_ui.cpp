/*
 * Builds the main menu at fixed pixel positions on a dark panel: a heading, a column of command
 * buttons, a progress bar, a cancel button and a bottom row of three small buttons. setupUi
 * creates the widgets and the tab order and then calls retranslateUi. That call alone sets every
 * visible text and the number-key shortcuts, so running it again relabels the page.
 */
#include "forms/menu_ui.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "forms/styles.h"

namespace {

// The menu's command buttons share everything but place and name: strong
// focus, marked default, the secondary style.
QPushButton* command_button(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setGeometry(x, y, w, h);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setStyleSheet(dovrel::styles::secondary_button);
    b->setDefault(true);
    return b;
}

// Uses the "Menu" translation context, the same one as the page title, so all of the menu's
// strings sit together in the catalogue.
QString tr_menu(const char* text) { return QCoreApplication::translate("Menu", text); }

}  // namespace

void Ui_Menu::setupUi(QWidget* page) {
    if (page->objectName().isEmpty()) page->setObjectName("Menu");
    page->resize(339, 445);

    widget = new QWidget(page);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(dovrel::styles::panel);

    Bienvenido = new QLabel(widget);
    Bienvenido->setObjectName("Bienvenido");
    // Centred over the button column: the label spans x = 70 to 270 inside the column's 50 to 290.
    Bienvenido->setGeometry(70, 0, 200, 50);
    Bienvenido->setFocusPolicy(Qt::NoFocus);
    Bienvenido->setStyleSheet(dovrel::styles::heading_label);
    Bienvenido->setAlignment(Qt::AlignCenter);

    solicitar_button = command_button(widget, "solicitar_button", 50, 50, 240, 36);
    validar_button = command_button(widget, "validar_button", 50, 100, 240, 36);
    // The XML and PDF buttons share one row. They span 50 to 160 and 180 to 290, leaving a
    // 20-pixel gap and ending flush with the full-width buttons at 290.
    xml_button = command_button(widget, "xml_button", 50, 150, 110, 36);
    pdf_button = command_button(widget, "pdf_button", 180, 150, 110, 36);
    txt_button = command_button(widget, "txt_button", 50, 200, 240, 36);
    calculate_button = command_button(widget, "calculate_button", 50, 250, 240, 36);

    progressBar = new QProgressBar(widget);
    progressBar->setObjectName("progressBar");
    progressBar->setGeometry(50, 300, 240, 36);
    progressBar->setStyleSheet(dovrel::styles::progress_bar);
    progressBar->setValue(24);
    progressBar->setAlignment(Qt::AlignCenter);

    // Built by hand rather than with command_button, because it takes the cancel style and is
    // auto-default instead of default.
    stop_button = new QPushButton(widget);
    stop_button->setObjectName("stop_button");
    stop_button->setGeometry(120, 350, 100, 28);
    stop_button->setStyleSheet(dovrel::styles::cancel_button);
    stop_button->setAutoDefault(true);

    // Bottom row spans 50–210, 225–253 and 265–293, ending flush with the column above.
    util_button = command_button(widget, "util_button", 50, 395, 160, 28);
    suggestions_button = command_button(widget, "suggestions_button", 225, 395, 28, 28);
    documentation_button = command_button(widget, "documentation_button", 265, 395, 28, 28);

    // Tab order runs down the buttons, except that stop_button comes between txt_button and
    // calculate_button even though it sits below the progress bar.
    QWidget::setTabOrder(solicitar_button, validar_button);
    QWidget::setTabOrder(validar_button, xml_button);
    QWidget::setTabOrder(xml_button, pdf_button);
    QWidget::setTabOrder(pdf_button, txt_button);
    QWidget::setTabOrder(txt_button, stop_button);
    QWidget::setTabOrder(stop_button, calculate_button);
    QWidget::setTabOrder(calculate_button, util_button);
    QWidget::setTabOrder(util_button, suggestions_button);
    QWidget::setTabOrder(suggestions_button, documentation_button);

    retranslateUi(page);
}

void Ui_Menu::retranslateUi(QWidget* page) {
    page->setWindowTitle(tr_menu("Form"));
    Bienvenido->setText(tr_menu("Bienvenido"));
    solicitar_button->setText(tr_menu("Solicitar descarga"));
    // Each shortcut is a single digit key, itself translatable. They run from 1 down the menu, and
    // stop_button takes 7 between the calculate and util buttons.
    solicitar_button->setShortcut(QKeySequence(tr_menu("1")));
    validar_button->setText(tr_menu("Validar solicitud de descarga"));
    validar_button->setShortcut(QKeySequence(tr_menu("2")));
    xml_button->setText(tr_menu("CFDI a Excel"));
    xml_button->setShortcut(QKeySequence(tr_menu("3")));
    pdf_button->setText(tr_menu("CFDI a PDF"));
    pdf_button->setShortcut(QKeySequence(tr_menu("4")));
    txt_button->setText(tr_menu("Metadata o data stage a Excel"));
    txt_button->setShortcut(QKeySequence(tr_menu("5")));
    calculate_button->setText(tr_menu("Calcular impuestos con CFDI"));
    calculate_button->setShortcut(QKeySequence(tr_menu("6")));
    stop_button->setText(tr_menu("Cancelar"));
    stop_button->setShortcut(QKeySequence(tr_menu("7")));
    util_button->setText(tr_menu("Indicadores fiscales"));
    util_button->setShortcut(QKeySequence(tr_menu("8")));
    // The symbol texts are not passed through translation.
    suggestions_button->setText(QString::fromUtf8("\xF0\x9F\x92\xA1"));  // U+1F4A1
    suggestions_button->setShortcut(QKeySequence(tr_menu("9")));
    documentation_button->setText(QString::fromUtf8("\xF0\x9F\x93\x84"));  // U+1F4C4
}
