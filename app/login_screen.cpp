/*
 * Login is one page of a QStackedWidget: its button switches the stack to the main menu page and
 * logs the sign-in, checking no credentials.
 */
#include "app/login_screen.h"

#include <QPushButton>
#include <QStackedWidget>

#include "base/log_line.h"
#include "app/mainmenu_screen.h"

namespace dovrel {

Login::Login(QStackedWidget* stack, QWidget* parent) : QWidget(parent), stack_(stack) {
    ui.setupUi(this);
    connect(ui.login_button, &QPushButton::clicked, this, &Login::loginfunction);
}

void Login::loginfunction() {
    stack_->setCurrentIndex(Mainmenu::menu_widget);
    log_line("Inicio de sesión.");
}

}  // namespace dovrel
