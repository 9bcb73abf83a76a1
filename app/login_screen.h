// app/login_screen.h
//
// The start screen (page 0): a welcome page whose one button opens the menu.
#pragma once

#include <QWidget>

#include "forms/login_ui.h"

class QStackedWidget;

namespace dovrel {

class Login : public QWidget {
    Q_OBJECT
public:
    explicit Login(QStackedWidget* stack, QWidget* parent = nullptr);

    Ui_Login ui;

    //! "Iniciar": shows the main menu and logs "Inicio de sesión.". No
    //! credentials are asked for.
    void loginfunction();

private:
    QStackedWidget* stack_;
};

}  // namespace dovrel
