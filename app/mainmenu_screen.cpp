#include "app/mainmenu_screen.h"

#include <QStackedWidget>

namespace dovrel {

Mainmenu::Mainmenu(QStackedWidget* stack, QWidget* parent) : QWidget(parent), stack_(stack) {
    ui.setupUi(this);
}

Mainmenu::~Mainmenu() = default;

}  // namespace dovrel
