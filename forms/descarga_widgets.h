// forms/descarga_widgets.h
//
// The widget kinds both mass-download forms repeat (file buttons, the
// read-only fields beside them, captions, the password field), each made in
// one place so the two forms cannot drift apart.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>

#include "forms/styles.h"

namespace dovrel::forms {

inline QPushButton* boton(QWidget* parent, const char* name, const QRect& geometry, const char* style) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setGeometry(geometry);
    b->setStyleSheet(style);
    b->setAutoDefault(true);
    return b;
}

//! "Archivo .cer" / "Archivo .key": auto-default, never the default button.
inline QPushButton* boton_archivo(QWidget* parent, const char* name, const QRect& geometry) {
    auto* b = boton(parent, name, geometry, styles::secondary_button);
    b->setDefault(false);
    return b;
}

//! A field that only shows what the program put there.
inline QLineEdit* campo_mostrado(QWidget* parent, const char* name, const QRect& geometry, bool read_only) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setGeometry(geometry);
    e->setStyleSheet(styles::display_field);
    e->setReadOnly(read_only);
    e->setFocusPolicy(Qt::NoFocus);
    return e;
}

inline QLabel* etiqueta(QWidget* parent, const char* name, const QRect& geometry) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setGeometry(geometry);
    l->setStyleSheet(styles::field_label);
    return l;
}

//! The RFC the certificate gave: at most 13 characters, never focused.
inline QLineEdit* campo_rfc(QWidget* parent, const QRect& geometry) {
    auto* e = campo_mostrado(parent, "rfc_input", geometry, false);
    e->setMaxLength(13);
    e->setClearButtonEnabled(false);
    return e;
}

//! Characters are shown while typing and masked once the field is left.
inline QLineEdit* campo_contrasena(QWidget* parent, const QRect& geometry) {
    auto* e = new QLineEdit(parent);
    e->setObjectName("pass_input");
    e->setGeometry(geometry);
    e->setStyleSheet(styles::input_field);
    e->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    e->setClearButtonEnabled(true);
    return e;
}

}  // namespace dovrel::forms
