// download/validar_screen.h
//
// The request-verification page (index 3). Until its form is built the page shows the
// panel and the button back to the menu.
#pragma once

#include "app/subpage_screen.h"

namespace dovrel {

class Validar : public SubPage {
    Q_OBJECT
public:
    explicit Validar(QStackedWidget* stack, QWidget* parent = nullptr)
        : SubPage(stack, QRect(40, 395, 35, 35), parent) {}
};

}  // namespace dovrel
