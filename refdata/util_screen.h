// refdata/util_screen.h
//
// The utilities page (index 4). Until its form is built the page shows the panel
// and the button back to the menu.
#pragma once

#include <QWidget>

class QPushButton;
class QStackedWidget;

namespace dovrel {

class Util : public QWidget {
    Q_OBJECT
public:
    explicit Util(QStackedWidget* stack, QWidget* parent = nullptr);

    QWidget* widget = nullptr;
    QPushButton* page_button = nullptr;

    //! Shows the main menu (also Shift+Esc).
    void return_to_menu();

private:
    QStackedWidget* stack_;
};

}  // namespace dovrel
