// download/solicitud_screen.h
//
// The download-request page (index 2). Until its form is built the page shows the
// panel and the button back to the menu.
#pragma once

#include "app/subpage_screen.h"

namespace dovrel {

class Solicitud : public SubPage {
    Q_OBJECT
public:
    explicit Solicitud(QStackedWidget* stack, QWidget* parent = nullptr)
        : SubPage(stack, QRect(40, 390, 35, 35), parent) {}
};

}  // namespace dovrel
