/*
 * A line edit that shows a path elided in the middle when it does not fit, while text() keeps the
 * full path and the tooltip follows every change.
 */
#include "forms/campo_ruta.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace dovrel::forms {

namespace {
// QLineEdit keeps this gap between its contents rectangle and the text.
constexpr int kTextMargin = 2;
}  // namespace

CampoRuta::CampoRuta(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) { setToolTip(text); });
}

// The text is drawn inside the style's contents rectangle, less textMargins and kTextMargin on
// each side.
QRect CampoRuta::text_rect() const {
    QStyleOptionFrame opt;
    initStyleOption(&opt);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this);
    return contents.marginsRemoved(textMargins()).adjusted(kTextMargin, 0, -kTextMargin, 0);
}

QString CampoRuta::shown_text() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, text_rect().width());
}

void CampoRuta::paintEvent(QPaintEvent* event) {
    const QString shown = shown_text();
    // When the full text fits, normal painting keeps the cursor and the selection. Otherwise only
    // the frame and the elided text are drawn, with no cursor or selection.
    if (shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter p(this);
    QStyleOptionFrame opt;
    initStyleOption(&opt);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &opt, &p, this);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    // Vertical centring is added to whatever horizontal alignment the field has.
    p.drawText(text_rect(), static_cast<int>(alignment() | Qt::AlignVCenter), shown);
}

}  // namespace dovrel::forms
