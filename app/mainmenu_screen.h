// app/mainmenu_screen.h
//
// The main menu page (index 1 of the screen stack) and its commands.
#pragma once

#include <QWidget>

#include "forms/menu_ui.h"

class QStackedWidget;

namespace dovrel {

class Mainmenu : public QWidget {
    Q_OBJECT
public:
    explicit Mainmenu(QStackedWidget* stack, QWidget* parent = nullptr);
    ~Mainmenu() override;

    Ui_Menu ui;

private:
    QStackedWidget* stack_;
};

}  // namespace dovrel
