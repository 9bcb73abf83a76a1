// forms/styles.h
//
// The look shared by every screen: each style is the whole style sheet of the
// widgets that use it, defined once here so that screens never repeat rules.
#pragma once

namespace dovrel::styles {

//! QWidget: the dark panel that fills every page.
extern const char* const panel;
//! QPushButton: ordinary commands.
extern const char* const secondary_button;
//! QPushButton: the one main action of a page ("Iniciar").
extern const char* const primary_button;
//! QPushButton: cancelling a running job (main menu).
extern const char* const cancel_button;
//! QPushButton: the verification screen's cancel button, the same in bold.
extern const char* const cancel_button_bold;
//! QLabel: page headings.
extern const char* const heading_label;
//! QLabel: captions beside fields.
extern const char* const field_label;
//! QLineEdit: read-only values shown to the user.
extern const char* const display_field;
//! QLineEdit: values the user types.
extern const char* const input_field;
//! QProgressBar: export progress.
extern const char* const progress_bar;

}  // namespace dovrel::styles
