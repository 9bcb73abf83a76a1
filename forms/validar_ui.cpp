/*
 * Builds the request-verification page at fixed pixel positions: certificate, key, RFC and
 * password rows in two columns, a status line with refresh and delete buttons, the request list,
 * and a bottom row of page, loop, stop and validate buttons. Most widgets come from the helpers of
 * descarga_widgets. setupUi ends by calling retranslateUi, which sets texts and icons and then
 * sizes the status and caption labels to the room they have.
 */
#include "forms/validar_ui.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QListWidget>

#include "forms/descarga_styles.h"
#include "forms/descarga_widgets.h"
#include "forms/icons.h"

using namespace dovrel::forms;

namespace {
QString tr_v(const char* text) { return QCoreApplication::translate("Validar", text); }
}  // namespace

void Ui_Validar::setupUi(QWidget* page) {
    if (page->objectName().isEmpty()) page->setObjectName("Validar");
    page->resize(340, 450);

    widget = new QWidget(page);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(dovrel::styles::panel);

    // Rows step 40 pixels apart; the left column runs from x 30 to 140 and the fields from 170 to
    // 310, a 30-pixel gap between them.
    cer_button = boton_archivo(widget, "cer_button", {30, 20, 110, 30});
    cer_input = campo_ruta(widget, "cer_input", {170, 20, 140, 30});
    key_button = boton_archivo(widget, "key_button", {30, 60, 110, 30});
    key_input = campo_ruta(widget, "key_input", {170, 60, 140, 30});
    rfc = etiqueta(widget, "rfc", {30, 100, 110, 30});
    rfc_input = campo_rfc(widget, {170, 100, 140, 30});
    passw = etiqueta(widget, "passw", {30, 140, 110, 30});
    pass_input = campo_contrasena(widget, {170, 140, 140, 30});

    status = new QLabel(widget);
    status->setObjectName("status");
    status->setGeometry(40, 180, 160, 30);
    status->setStyleSheet("QLabel {\n    color: white;\n    font-weight: bold;\n}");
    status->setAlignment(Qt::AlignCenter);

    // The refresh button starts at x 205, 5 pixels after the status label ends at 200;
    // retranslateUi sizes the label against this x.
    refresh_button = boton(widget, "refresh_button", {205, 182, 24, 24}, dovrel::styles::primary_button);
    delete_button = boton(widget, "delete_button", {245, 182, 60, 24}, dovrel::styles::secondary_button);

    listWidget = new QListWidget(widget);
    listWidget->setObjectName("listWidget");
    listWidget->setGeometry(30, 220, 280, 160);
    listWidget->setStyleSheet(dovrel::styles::request_list);
    listWidget->setFrameShape(QFrame::StyledPanel);
    listWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    listWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Items stay in one column while each item's own text wraps onto several lines instead of
    // being cut.
    listWidget->setWrapping(false);
    listWidget->setWordWrap(true);

    page_button = boton(widget, "page_button", {40, 395, 35, 35}, dovrel::styles::secondary_button);
    // The loop and stop buttons share one rectangle; stop_button, created later, lies above
    // requestloop_button whenever both are visible.
    requestloop_button = boton(widget, "requestloop_button", {85, 395, 115, 35}, dovrel::styles::primary_button);
    stop_button = boton(widget, "stop_button", {85, 395, 115, 35}, dovrel::styles::cancel_button_bold);
    request_button = boton(widget, "request_button", {210, 395, 90, 35}, dovrel::styles::primary_button);

    // This chain puts the key button directly before the password field; the path and RFC fields
    // are not placed in it.
    QWidget::setTabOrder(cer_button, key_button);
    QWidget::setTabOrder(key_button, pass_input);
    QWidget::setTabOrder(pass_input, refresh_button);
    QWidget::setTabOrder(refresh_button, delete_button);
    QWidget::setTabOrder(delete_button, listWidget);
    QWidget::setTabOrder(listWidget, request_button);
    QWidget::setTabOrder(request_button, requestloop_button);
    QWidget::setTabOrder(requestloop_button, stop_button);
    QWidget::setTabOrder(stop_button, page_button);

    retranslateUi(page);
}

void Ui_Validar::retranslateUi(QWidget* page) {
    page->setWindowTitle(tr_v("Form"));
    cer_button->setText(tr_v("Archivo .cer"));
    cer_input->setPlaceholderText(tr_v("cer"));
    key_button->setText(tr_v("Archivo .key"));
    key_input->setPlaceholderText(tr_v("key"));
    rfc->setText(tr_v("RFC"));
    rfc_input->setPlaceholderText(tr_v("RFC"));
    passw->setText(tr_v("Contraseña"));
    pass_input->setPlaceholderText(tr_v("Contraseña"));
    status->setText(tr_v("Selecciona la solicitud"));
    show_refresh_arrow(refresh_button);
    delete_button->setText(tr_v("Eliminar"));
    show_back_arrow(page_button);
    page_button->setShortcut(QKeySequence(tr_v("Shift+Esc")));
    requestloop_button->setText(tr_v("Validar en bucle"));
    stop_button->setText(tr_v("Detener"));
    request_button->setText(tr_v("Validar"));
    // Each caption may use the gap up to its field, which starts at x = 170.
    for (QLabel* l : {rfc, passw}) fit_label(l, 170 - 4 - l->x());
    // Runs after the texts are set; with the status label at x 40 and refresh at x 205 its width
    // is 205 - 4 - 40 = 161 pixels.
    fit_label(status, refresh_button->x() - 4 - status->x());
}
