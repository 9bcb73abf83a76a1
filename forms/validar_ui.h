// forms/validar_ui.h
//
// The request-verification form: fixed widgets on the dark panel. Behaviour
// lives in Validar (download/validar_screen).
#pragma once

// Holds the verification form's widgets: setupUi creates them as children of the page and stores
// them here, retranslateUi then sets their texts, and every pointer stays null until setupUi runs.
class QWidget;
class QLabel;
class QLineEdit;
class QPushButton;
class QListWidget;

class Ui_Validar {
public:
    QWidget* widget = nullptr;
    QPushButton* cer_button = nullptr;
    QLineEdit* cer_input = nullptr;
    QPushButton* key_button = nullptr;
    QLineEdit* key_input = nullptr;
    QLabel* rfc = nullptr;
    QLineEdit* rfc_input = nullptr;
    QLabel* passw = nullptr;
    QLineEdit* pass_input = nullptr;
    QLabel* status = nullptr;
    QPushButton* refresh_button = nullptr;
    QPushButton* delete_button = nullptr;
    QListWidget* listWidget = nullptr;
    QPushButton* page_button = nullptr;
    // Placed in the same rectangle as stop_button.
    QPushButton* requestloop_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* request_button = nullptr;

    void setupUi(QWidget* page);
    void retranslateUi(QWidget* page);
};
