// forms/menu_ui.h
//
// The main menu form: fixed widgets on a dark panel. Behaviour lives in
// Mainmenu (app/mainmenu_screen).
#pragma once

class QWidget;
class QLabel;
class QPushButton;
class QProgressBar;

class Ui_Menu {
public:
    QWidget* widget = nullptr;
    QLabel* Bienvenido = nullptr;
    QPushButton* solicitar_button = nullptr;
    QPushButton* validar_button = nullptr;
    QPushButton* xml_button = nullptr;
    QPushButton* pdf_button = nullptr;
    QPushButton* txt_button = nullptr;
    QPushButton* calculate_button = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* util_button = nullptr;
    QPushButton* suggestions_button = nullptr;
    QPushButton* documentation_button = nullptr;

    void setupUi(QWidget* page);
    void retranslateUi(QWidget* page);
};
