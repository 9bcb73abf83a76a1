// download/validar_screen.h
//
// The request-verification page (index 3). Until its form is built the page shows the panel
// and the button back to the menu.
#pragma once

#include <QWidget>

class QPushButton;
class QStackedWidget;

namespace dovrel {

class Validar : public QWidget {
    Q_OBJECT
public:
    explicit Validar(QStackedWidget* stack, QWidget* parent = nullptr);

    QWidget* widget = nullptr;
    QPushButton* page_button = nullptr;

    //! Shows the main menu (also Shift+Esc).
    void return_to_menu();

private:
    QStackedWidget* stack_;
};

}  // namespace dovrel
