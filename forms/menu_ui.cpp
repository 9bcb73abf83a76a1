// Temporary: the full form replaces this.
#include "forms/menu_ui.h"
void Ui_Menu::setupUi(QWidget*) {}
void Ui_Menu::retranslateUi(QWidget*) {}
