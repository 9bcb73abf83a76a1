// forms/login_ui.h
//
// The start screen form. Behaviour lives in Login (app/login_screen).
#pragma once

class QWidget;
class QPushButton;

class Ui_Login {
public:
    QWidget* widget = nullptr;
    QPushButton* login_button = nullptr;
    QWidget* logo = nullptr;
    QWidget* widget_2 = nullptr;

    void setupUi(QWidget* page);
    void retranslateUi(QWidget* page);
};
