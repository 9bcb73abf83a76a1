#include "app/subpage_screen.h"

#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>

#include "app/mainmenu_screen.h"
#include "forms/resources.h"
#include "forms/styles.h"

namespace dovrel {

SubPage::SubPage(QStackedWidget* stack, const QRect& back_button_geometry, QWidget* parent)
    : QWidget(parent), stack_(stack) {
    resize(340, 450);
    widget = new QWidget(this);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(styles::panel);
    page_button = new QPushButton(widget);
    page_button->setObjectName("page_button");
    page_button->setGeometry(back_button_geometry);
    page_button->setStyleSheet(styles::secondary_button);
    page_button->setAutoDefault(true);
    // Drawn from the compiled image, not a text arrow: no font commonly
    // installed has the arrow characters, which showed as a missing-glyph
    // box. The resource points ahead; back is its mirror image.
    register_solicitud_resources();
    const QImage ahead(QStringLiteral(":/images/arrow.png"));
    page_button->setIcon(QIcon(QPixmap::fromImage(ahead.mirrored(true, false))));
    page_button->setIconSize(QSize(back_button_geometry.width() * 3 / 5,
                                   back_button_geometry.height() * 3 / 5));
    page_button->setToolTip(QStringLiteral("Regresar al menú"));
    page_button->setShortcut(QKeySequence("Shift+Esc"));
    connect(page_button, &QPushButton::clicked, this, &SubPage::return_to_menu);
}

void SubPage::return_to_menu() { stack_->setCurrentIndex(Mainmenu::menu_widget); }

}  // namespace dovrel
