// download/solicitud_screen.h
//
// The download-request page (index 2). Until its form is built the page shows the panel
// and the button back to the menu.
#pragma once

#include <QWidget>

class QPushButton;
class QStackedWidget;

namespace dovrel {

class Solicitud : public QWidget {
    Q_OBJECT
public:
    explicit Solicitud(QStackedWidget* stack, QWidget* parent = nullptr);

    QWidget* widget = nullptr;
    QPushButton* page_button = nullptr;

    //! Shows the main menu (also Shift+Esc).
    void return_to_menu();

private:
    QStackedWidget* stack_;
};

}  // namespace dovrel
