// forms/icons.h
//
// The buttons that show a symbol instead of a word. No font a Linux desktop
// commonly installs has the arrow characters those buttons once showed (they
// came out as missing-glyph boxes), so the symbols are painted here and the
// buttons carry them as icons, the same on every machine.
#pragma once

#include <QIcon>

class QPushButton;

namespace dovrel::forms {

//! An arrow pointing left, its head on the left: back to the menu.
QIcon back_icon();
//! A circular arrow turning clockwise: read the list again.
QIcon refresh_icon();

//! Puts the back arrow on a page's `page_button` (no text; a tooltip says
//! where it leads).
void show_back_arrow(QPushButton* button);
//! Puts the circular arrow on the verification page's `refresh_button`.
void show_refresh_arrow(QPushButton* button);

}  // namespace dovrel::forms
