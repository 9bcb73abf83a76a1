// forms/solicitud_ui.h
//
// The download-request form: fixed widgets on the dark panel. Behaviour
// lives in Solicitud (download/solicitud_screen).
#pragma once

// Holds a pointer to each widget of the download-request form. Each starts null, and setupUi fills
// all of them, so retranslateUi needs setupUi first. The widgets belong to the page's object tree,
// not to this class. A caption or button pairs with its field through the "_input" suffix, and the
// two path fields are CampoRuta objects held as QLineEdit.
class QWidget;
class QLabel;
class QLineEdit;
class QPushButton;
class QComboBox;
class QDateEdit;

class Ui_Solicitud {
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
    QLabel* tipo_datos = nullptr;
    QComboBox* tipo_datos_input = nullptr;
    QLabel* tipo_consulta = nullptr;
    QComboBox* tipo_consulta_input = nullptr;
    QLabel* tipo_comprobante = nullptr;
    QComboBox* tipo_comprobante_input = nullptr;
    QLabel* in_date = nullptr;
    QDateEdit* in_date_input = nullptr;
    QLabel* en_date = nullptr;
    QDateEdit* en_date_input = nullptr;
    QPushButton* page_button = nullptr;
    QPushButton* request_button = nullptr;

    void setupUi(QWidget* page);
    void retranslateUi(QWidget* page);
};
