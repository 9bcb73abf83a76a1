// refdata/util_screen.h
//
// The utilities page (index 4). Until its form is built the page shows the
// panel and the button back to the menu.
#pragma once

#include "app/subpage_screen.h"

namespace dovrel {

class Util : public SubPage {
    Q_OBJECT
public:
    explicit Util(QStackedWidget* stack, QWidget* parent = nullptr)
        : SubPage(stack, QRect(152, 365, 35, 35), parent) {}
};

}  // namespace dovrel
