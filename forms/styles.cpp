#include "forms/styles.h"

namespace dovrel::styles {

// Buttons are disabled while a job runs: each button style ends with a
// ":disabled" rule (dim text on a darker face), since a style sheet that sets
// the text colour overrides the palette's disabled colour and a disabled
// button would otherwise look the same as an enabled one. The rule comes
// last so that it wins over ":focus" and ":hover".

// "Text centred" for labels and line edits is a property, not a style rule;
// qproperty-alignment lets the style sheet carry it so that a widget given
// the style needs nothing else.

const char* const panel = "background-color: rgb(32, 32, 32);";

const char* const secondary_button =
    "QPushButton {\n"
    "    background-color: rgb(55, 55, 55);\n"
    "    color: rgb(255, 255, 255);\n"
    "    border: 1px solid rgb(65, 65, 65);\n"
    "    border-radius: 12px;\n"
    "}\n"
    "QPushButton:hover {\n"
    "    background-color: rgb(68, 68, 68);\n"
    "    border: 1px solid rgb(80, 80, 80);\n"
    "}\n"
    "QPushButton:pressed {\n"
    "    background-color: rgb(48, 48, 48);\n"
    "}\n"
    "QPushButton:focus {\n"
    "    outline: none;\n"
    "    border: 1px solid rgb(0, 130, 210);\n"
    "}\n"
    "QPushButton:disabled {\n"
    "    background-color: rgb(42, 42, 42);\n"
    "    color: rgb(110, 110, 110);\n"
    "    border: 1px solid rgb(50, 50, 50);\n"
    "}";

const char* const primary_button =
    "QPushButton {\n"
    "    background-color: rgb(0, 130, 210);\n"
    "    color: white;\n"
    "    border: none;\n"
    "    border-radius: 12px;\n"
    "    font-weight: bold;\n"
    "}\n"
    "QPushButton:hover {\n"
    "    background-color: rgb(0, 105, 185);\n"
    "}\n"
    "QPushButton:pressed {\n"
    "    background-color: rgb(0, 110, 190);\n"
    "}\n"
    "QPushButton:focus {\n"
    "    outline: none;\n"
    "    background-color: rgb(0, 110, 190);\n"
    "}\n"
    "QPushButton:disabled {\n"
    "    background-color: rgb(30, 70, 100);\n"
    "    color: rgb(140, 150, 160);\n"
    "}";

#define DOVREL_CANCEL_BUTTON(extra)                 \
    "QPushButton {\n"                               \
    "    background-color: rgb(210, 50, 70);\n"     \
    "    color: white;\n"                           \
    "    border-radius: 12px;\n" extra              \
    "}\n"                                           \
    "QPushButton:hover {\n"                         \
    "    background-color: rgb(185, 25, 45);\n"     \
    "}\n"                                           \
    "QPushButton:pressed {\n"                       \
    "    background-color: rgb(245, 75, 95);\n"     \
    "}\n"                                           \
    "QPushButton:focus {\n"                         \
    "    outline: none;\n"                          \
    "    background-color: rgb(185, 25, 45);\n"     \
    "}\n"                                           \
    "QPushButton:disabled {\n"                      \
    "    background-color: rgb(100, 40, 48);\n"     \
    "    color: rgb(160, 130, 135);\n"              \
    "}"

const char* const cancel_button = DOVREL_CANCEL_BUTTON("");
const char* const cancel_button_bold = DOVREL_CANCEL_BUTTON("    font-weight: bold;\n");

#undef DOVREL_CANCEL_BUTTON

const char* const heading_label =
    "QLabel {\n"
    "    color: white;\n"
    "    font-weight: bold;\n"
    "    font-size: 18pt;\n"
    "    qproperty-alignment: AlignCenter;\n"
    "}";

const char* const field_label =
    "QLabel {\n"
    "    color: rgb(255, 255, 255);\n"
    "    qproperty-alignment: AlignCenter;\n"
    "}";

const char* const display_field =
    "QLineEdit {\n"
    "    background-color: rgb(40, 40, 40);\n"
    "    border: none;\n"
    "    color: white;\n"
    "    border-radius: 8px;\n"
    "    padding: 0px;\n"
    "    qproperty-alignment: AlignCenter;\n"
    "}";

// The field holds the FIEL password, masked once left: the mask is the
// middle dot (U+00B7, half the width of the toolkit's circle or of a bullet
// in a Linux desktop's font) and the side padding small, so that a password
// of 16 characters and more still shows whole beside the clear button
// instead of scrolling its start out of view. A field locked during a repeated verification looks
// locked, as the disabled buttons do.
const char* const input_field =
    "QLineEdit {\n"
    "    background-color: rgb(50, 50, 50);\n"
    "    color: white;\n"
    "    border: 1px solid rgb(65, 65, 65);\n"
    "    border-radius: 8px;\n"
    "    padding: 0px 4px;\n"
    "    lineedit-password-character: 183;\n"
    "    qproperty-alignment: AlignCenter;\n"
    "}\n"
    "QLineEdit:focus {\n"
    "    border: 1px solid rgb(0, 130, 210);\n"
    "}\n"
    "QLineEdit:disabled {\n"
    "    background-color: rgb(42, 42, 42);\n"
    "    color: rgb(110, 110, 110);\n"
    "    border: 1px solid rgb(50, 50, 50);\n"
    "}";

const char* const progress_bar =
    "QProgressBar {\n"
    "    color: white;\n"
    "    background-color: rgb(50, 50, 50);\n"
    "    border-radius: 8px;\n"
    "    text-align: center;\n"
    "    border: none;\n"
    "}\n"
    "QProgressBar::chunk {\n"
    "    background-color: rgb(0, 130, 210);\n"
    "    border-radius: 8px;\n"
    "}";

}  // namespace dovrel::styles
