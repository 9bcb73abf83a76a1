// forms/descarga_widgets.h
//
// The widget kinds both mass-download forms repeat (file buttons, the
// read-only fields beside them, captions, the password field), each made in
// one place so the two forms cannot drift apart.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>

#include <algorithm>

#include "forms/campo_ruta.h"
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

//! The path of a FIEL file: elided in the middle, the whole path as tooltip.
inline QLineEdit* campo_ruta(QWidget* parent, const char* name, const QRect& geometry) {
    auto* e = new CampoRuta(parent);
    e->setObjectName(name);
    e->setGeometry(geometry);
    e->setStyleSheet(styles::display_field);
    e->setReadOnly(true);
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

//! The captions were placed for a narrow font; a Linux desktop's is wider
//! and a centred caption longer than its box loses both ends. A caption that
//! does not fit grows to the right, into the gap before its field (up to
//! `max_width`), and wraps onto two lines only when even that is too short,
//! growing then about its middle into the gaps between the rows.
inline void fit_label(QLabel* label, int max_width) {
    label->ensurePolished();
    const QFontMetrics metrics(label->font());
    const int need = metrics.horizontalAdvance(label->text()) + 2 * label->margin() + 4;
    QRect g = label->geometry();
    if (need > g.width()) g.setWidth(std::min(need, max_width));
    const bool wrap = need > g.width();
    if (wrap) {
        const int height =
            metrics.boundingRect(QRect(0, 0, g.width(), 1000), Qt::AlignCenter | Qt::TextWordWrap, label->text())
                .height() + 2 * label->margin() + 2;
        if (height > g.height()) g.adjust(0, -(height - g.height()) / 2, 0, (height - g.height() + 1) / 2);
    }
    label->setGeometry(g);
    label->setWordWrap(wrap);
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
    // The line edit takes its mask character from the style only on a style
    // change, which came before the style sheet's rules were in force: ask
    // again once they are, so the style's narrow mask is used.
    e->ensurePolished();
    QEvent restyled(QEvent::StyleChange);
    QCoreApplication::sendEvent(e, &restyled);
    return e;
}

}  // namespace dovrel::forms
