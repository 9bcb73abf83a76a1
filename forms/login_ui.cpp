/*
 * Builds the start screen. A dark panel fills the page and holds the start button and two image
 * widgets whose pictures come from the compiled resources; the visible texts are set last.
 */
#include "forms/login_ui.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QWidget>

#include "forms/resources.h"
#include "forms/styles.h"

void Ui_Login::setupUi(QWidget* page) {
    // Registered before any style sheet names ":/images/…", so the pictures resolve. The once-flag
    // makes repeated setupUi calls register only once.
    dovrel::register_login_resources();
    // An object name the caller already gave is kept.
    if (page->objectName().isEmpty()) page->setObjectName("Login");
    page->resize(340, 450);

    widget = new QWidget(page);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(dovrel::styles::panel);

    login_button = new QPushButton(widget);
    login_button->setObjectName("login_button");
    login_button->setGeometry(70, 280, 200, 36);
    login_button->setStyleSheet(dovrel::styles::primary_button);
    login_button->setAutoDefault(true);

    // The style sheet's image rule draws the SVG scaled into the widget.
    logo = new QWidget(widget);
    logo->setObjectName("logo");
    logo->setGeometry(70, 100, 200, 100);
    logo->setStyleSheet("image: url(:/images/Dovrel_CFDI.svg);");

    widget_2 = new QWidget(widget);
    widget_2->setObjectName("widget_2");
    widget_2->setGeometry(140, 410, 60, 30);
    widget_2->setStyleSheet("image: url(:/images/Zantu.svg);");

    retranslateUi(page);
}

void Ui_Login::retranslateUi(QWidget* page) {
    page->setWindowTitle(QCoreApplication::translate("Login", "Form"));
    login_button->setText(QCoreApplication::translate("Login", "Iniciar"));
}
