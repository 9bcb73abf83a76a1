// forms/util_ui.h
//
// The utilities form ("Indicadores fiscales"): fixed widgets on a dark panel.
// Behaviour lives in Util (refdata/util_screen).
#pragma once

class QWidget;
class QLabel;
class QPushButton;
class QProgressBar;

class Ui_Util {
public:
    QWidget* widget = nullptr;
    QLabel* indicadores = nullptr;
    QPushButton* dolar_button = nullptr;
    QPushButton* currency_button = nullptr;
    QPushButton* inpc_button = nullptr;
    QPushButton* udi_button = nullptr;
    QPushButton* blacklist_button = nullptr;
    //! Busy bar shown while a download runs; hidden otherwise.
    QProgressBar* progressBar = nullptr;
    QPushButton* page_button = nullptr;

    void setupUi(QWidget* page);
    void retranslateUi(QWidget* page);
};
