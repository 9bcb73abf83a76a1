#include "refdata/util_screen.h"

#include <QKeySequence>
#include <QPushButton>
#include <QStackedWidget>

#include "app/mainmenu_screen.h"
#include "forms/styles.h"

namespace dovrel {

Util::Util(QStackedWidget* stack, QWidget* parent) : QWidget(parent), stack_(stack) {
    resize(340, 450);
    widget = new QWidget(this);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(styles::panel);
    page_button = new QPushButton(widget);
    page_button->setObjectName("page_button");
    page_button->setGeometry(152, 365, 35, 35);
    page_button->setStyleSheet(styles::secondary_button);
    page_button->setAutoDefault(true);
    page_button->setText(QString::fromUtf8("\xE2\xAE\xA8"));  // U+2BA8
    page_button->setShortcut(QKeySequence("Shift+Esc"));
    connect(page_button, &QPushButton::clicked, this, &Util::return_to_menu);
}

void Util::return_to_menu() { stack_->setCurrentIndex(Mainmenu::menu_widget); }

}  // namespace dovrel
