#include "app/subpage_screen.h"

#include <QKeySequence>
#include <QPushButton>
#include <QStackedWidget>

#include "app/mainmenu_screen.h"
#include "forms/styles.h"

namespace dovrel {

SubPage::SubPage(QStackedWidget* stack, const QRect& back_button_geometry, QWidget* parent)
    : QWidget(parent), stack_(stack) {
    resize(340, 450);
    widget = new QWidget(this);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(styles::panel);
    page_button = new QPushButton(widget);
    page_button->setObjectName("page_button");
    page_button->setGeometry(back_button_geometry);
    page_button->setStyleSheet(styles::secondary_button);
    page_button->setAutoDefault(true);
    page_button->setText(QString::fromUtf8("\xE2\xAE\xA8"));  // U+2BA8, an arrow back
    page_button->setShortcut(QKeySequence("Shift+Esc"));
    connect(page_button, &QPushButton::clicked, this, &SubPage::return_to_menu);
}

void SubPage::return_to_menu() { stack_->setCurrentIndex(Mainmenu::menu_widget); }

}  // namespace dovrel
