// app/subpage_screen.h
//
// The common frame of the pages reached from the menu: the dark panel and
// the button back to the menu (also Shift+Esc). Each page places that button
// where its own form has room for it.
#pragma once

#include <QRect>
#include <QWidget>

class QPushButton;
class QStackedWidget;

namespace dovrel {

class SubPage : public QWidget {
    Q_OBJECT
public:
    SubPage(QStackedWidget* stack, const QRect& back_button_geometry, QWidget* parent = nullptr);

    QWidget* widget = nullptr;
    QPushButton* page_button = nullptr;

    //! Shows the main menu.
    void return_to_menu();

private:
    QStackedWidget* stack_;
};

}  // namespace dovrel
