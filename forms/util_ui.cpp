/*
 * Builds the fixed utilities page: a dark panel with a heading, five command buttons, a hidden
 * busy bar and a back button, each at absolute pixel positions. setupUi creates every widget as a
 * child of the panel, chains the tab order and then calls retranslateUi for the texts and
 * number-key shortcuts. retranslateUi dereferences the members setupUi stores, so it may only run
 * after setupUi.
 */
#include "forms/util_ui.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "forms/icons.h"
#include "forms/styles.h"

namespace {

// This page's heading is smaller than the other pages' so that it fits above
// the first button. At 14 pt bold a Linux desktop's font (DejaVu Sans) needs
// more than the 200 pixels of the menu's heading, and on two lines it ran
// into the first button, so the label spans the page's width.
const char* const kHeadingStyle =
    "QLabel {\n"
    "    color: rgb(255, 255, 255);\n"
    "    font-weight: bold;\n"
    "    font-size: 14pt;\n"
    "}";

// Every command button gets the same setup: strong focus so that Tab reaches it, the secondary
// style sheet and the default flag; x, y, w and h are panel pixels.
QPushButton* command_button(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setGeometry(x, y, w, h);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setStyleSheet(dovrel::styles::secondary_button);
    b->setDefault(true);
    return b;
}

// All texts go through the "Util" context, so a translation must list them under that context to
// replace them.
QString tr_util(const char* text) { return QCoreApplication::translate("Util", text); }

}  // namespace

void Ui_Util::setupUi(QWidget* page) {
    // A name the caller already gave the page is kept; only an unnamed page becomes "Util".
    if (page->objectName().isEmpty()) page->setObjectName("Util");
    page->resize(339, 445);

    widget = new QWidget(page);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(dovrel::styles::panel);

    indicadores = new QLabel(widget);
    indicadores->setObjectName("indicadores");
    indicadores->setGeometry(20, 20, 300, 50);
    indicadores->setFocusPolicy(Qt::NoFocus);
    indicadores->setStyleSheet(kHeadingStyle);
    indicadores->setAlignment(Qt::AlignCenter);

    dolar_button = command_button(widget, "dolar_button", 50, 80, 240, 36);
    currency_button = command_button(widget, "currency_button", 50, 150, 240, 36);
    // INPC and UDI split one row, 50 to 160 and 180 to 290 with a 20-pixel gap, spanning the same
    // 50 to 290 as the full-width buttons.
    inpc_button = command_button(widget, "inpc_button", 50, 220, 110, 36);
    udi_button = command_button(widget, "udi_button", 180, 220, 110, 36);
    blacklist_button = command_button(widget, "blacklist_button", 50, 290, 240, 36);

    // The bar fills y 336 to 356, between the last command button (ending at 326) and the back
    // button (from 365).
    progressBar = new QProgressBar(widget);
    progressBar->setObjectName("progressBar");
    progressBar->setGeometry(50, 336, 240, 20);
    progressBar->setStyleSheet(dovrel::styles::progress_bar);
    progressBar->setRange(0, 0);  // no known length: the toolkit's busy animation
    progressBar->setTextVisible(false);
    progressBar->hide();

    // 35 pixels wide at x 152 centres the button on the 340-pixel panel: (340 - 35) / 2 = 152.5,
    // rounded down.
    page_button = new QPushButton(widget);
    page_button->setObjectName("page_button");
    page_button->setGeometry(152, 365, 35, 35);
    page_button->setStyleSheet(dovrel::styles::secondary_button);
    page_button->setAutoDefault(true);

    QWidget::setTabOrder(dolar_button, currency_button);
    QWidget::setTabOrder(currency_button, inpc_button);
    QWidget::setTabOrder(inpc_button, udi_button);
    QWidget::setTabOrder(udi_button, blacklist_button);
    QWidget::setTabOrder(blacklist_button, page_button);

    retranslateUi(page);
}

void Ui_Util::retranslateUi(QWidget* page) {
    page->setWindowTitle(tr_util("Form"));
    indicadores->setText(tr_util("Indicadores fiscales"));
    dolar_button->setText(tr_util("Tipo de cambio del dólar DOF a Excel"));
    // The shortcut strings are translated as well, so a translation may rebind the keys 1 to 5.
    dolar_button->setShortcut(QKeySequence(tr_util("1")));
    currency_button->setText(tr_util("Tipos de cambio de otras divisas"));
    currency_button->setShortcut(QKeySequence(tr_util("2")));
    inpc_button->setText(tr_util("INPC"));
    inpc_button->setShortcut(QKeySequence(tr_util("3")));
    udi_button->setText(tr_util("UDI"));
    udi_button->setShortcut(QKeySequence(tr_util("4")));
    blacklist_button->setText(tr_util("Listado 69-B del CFF a Excel"));
    blacklist_button->setShortcut(QKeySequence(tr_util("5")));
    dovrel::forms::show_back_arrow(page_button);
    page_button->setShortcut(QKeySequence(tr_util("Shift+Esc")));
}
