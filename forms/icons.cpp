#include "forms/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

#include <cmath>
#include <numbers>

namespace dovrel::forms {

namespace {

// Drawn once on a large canvas; the icon scales it down smoothly to the
// button, at any screen density.
constexpr int kCanvas = 64;

QPixmap canvas() {
    QPixmap p(kCanvas, kCanvas);
    p.fill(Qt::transparent);
    return p;
}

}  // namespace

QIcon back_icon() {
    QPixmap pix = canvas();
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(230, 230, 230));
    QPainterPath arrow;
    // Head: a triangle whose point is at the left edge.
    arrow.moveTo(6, 32);
    arrow.lineTo(30, 10);
    arrow.lineTo(30, 54);
    arrow.closeSubpath();
    // Shaft: a bar to the right of the head.
    arrow.addRect(28, 26, 30, 12);
    arrow.setFillRule(Qt::WindingFill);
    p.drawPath(arrow);
    return QIcon(pix);
}

QIcon refresh_icon() {
    QPixmap pix = canvas();
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor white(255, 255, 255);
    constexpr double kCentre = 32, kRadius = 19;
    // Three quarters of a circle, open at the upper right...
    p.setPen(QPen(white, 7, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(kCentre - kRadius, kCentre - kRadius, 2 * kRadius, 2 * kRadius), 60 * 16, 270 * 16);
    // ...with the head at its upper end, pointing clockwise along the circle.
    const double a = 60 * std::numbers::pi / 180;
    const QPointF at(kCentre + kRadius * std::cos(a), kCentre - kRadius * std::sin(a));
    const QPointF along(std::sin(a), std::cos(a));    // clockwise tangent, screen axes
    const QPointF outward(std::cos(a), -std::sin(a));  // away from the centre
    QPolygonF head;
    head << at + along * 12 << at + outward * 10 << at - outward * 10;
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    p.drawPolygon(head);
    return QIcon(pix);
}

void show_back_arrow(QPushButton* button) {
    button->setText(QString());
    button->setIcon(back_icon());
    button->setIconSize(QSize(button->width() * 3 / 5, button->height() * 3 / 5));
    button->setToolTip(QStringLiteral("Regresar al menú"));
    button->setAccessibleName(QStringLiteral("Regresar al menú"));
}

void show_refresh_arrow(QPushButton* button) {
    button->setText(QString());
    button->setIcon(refresh_icon());
    button->setIconSize(QSize(button->width() * 2 / 3, button->height() * 2 / 3));
    button->setToolTip(QStringLiteral("Actualizar la lista"));
    button->setAccessibleName(QStringLiteral("Actualizar la lista"));
}

}  // namespace dovrel::forms
