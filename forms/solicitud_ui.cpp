/*
 * Builds the download-request form. Eight rows each pair a file button or caption at x = 20 with a
 * field at x = 175, followed by a back button and the send button. The shared makers from
 * descarga_widgets give the file buttons, path fields, RFC and password fields their common setup,
 * and the two local helpers make the choice boxes and date fields. setupUi creates the widgets and
 * the tab order, then calls retranslateUi. That call fills the texts, choice lists and date
 * formats, then widens each caption to fit its text.
 */
#include "forms/solicitud_ui.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QKeySequence>

#include "forms/descarga_styles.h"
#include "forms/descarga_widgets.h"
#include "forms/icons.h"
#include "forms/resources.h"

using namespace dovrel::forms;

namespace {

// All of the form's strings use the "Solicitud" translation context.
QString tr_s(const char* text) { return QCoreApplication::translate("Solicitud", text); }

QComboBox* combo(QWidget* parent, const char* name, const QRect& geometry) {
    auto* c = new QComboBox(parent);
    c->setObjectName(name);
    c->setGeometry(geometry);
    // Strong focus, so the box is reached by Tab as well as by click.
    c->setFocusPolicy(Qt::StrongFocus);
    c->setStyleSheet(dovrel::styles::combo_box);
    return c;
}

QDateEdit* fecha(QWidget* parent, const char* name, const QRect& geometry) {
    auto* d = new QDateEdit(parent);
    d->setObjectName(name);
    d->setGeometry(geometry);
    d->setStyleSheet(dovrel::styles::date_edit);
    d->setAlignment(Qt::AlignCenter);
    // No spin arrows: the date is picked from the calendar pop-up, whose marks come from the
    // request-form resources.
    d->setButtonSymbols(QAbstractSpinBox::NoButtons);
    d->setCalendarPopup(true);
    return d;
}

}  // namespace

void Ui_Solicitud::setupUi(QWidget* page) {
    // Registered first, because the combo box and date styles draw their marks from ":/images/…"
    // files in this collection.
    dovrel::register_solicitud_resources();
    if (page->objectName().isEmpty()) page->setObjectName("Solicitud");
    page->resize(340, 450);

    widget = new QWidget(page);
    widget->setObjectName("widget");
    widget->setGeometry(0, 0, 340, 450);
    widget->setStyleSheet(dovrel::styles::panel);

    // Rows start at y = 20 and are 40 pixels apart, each 30 high. The 10-pixel gap between rows is
    // where fit_label grows a caption that must wrap.
    cer_button = boton_archivo(widget, "cer_button", {20, 20, 115, 30});
    cer_input = campo_ruta(widget, "cer_input", {175, 20, 140, 30});
    key_button = boton_archivo(widget, "key_button", {20, 60, 115, 30});
    key_input = campo_ruta(widget, "key_input", {175, 60, 140, 30});
    rfc = etiqueta(widget, "rfc", {20, 100, 115, 30});
    rfc_input = campo_rfc(widget, {175, 100, 140, 30});
    passw = etiqueta(widget, "passw", {20, 140, 115, 30});
    pass_input = campo_contrasena(widget, {175, 140, 140, 30});
    tipo_datos = etiqueta(widget, "tipo_datos", {20, 180, 115, 30});
    tipo_datos_input = combo(widget, "tipo_datos_input", {175, 180, 140, 30});
    tipo_consulta = etiqueta(widget, "tipo_consulta", {20, 220, 115, 30});
    tipo_consulta_input = combo(widget, "tipo_consulta_input", {175, 220, 140, 30});
    tipo_comprobante = etiqueta(widget, "tipo_comprobante", {20, 260, 115, 30});
    tipo_comprobante_input = combo(widget, "tipo_comprobante_input", {175, 260, 140, 30});
    in_date = etiqueta(widget, "in_date", {20, 300, 115, 30});
    in_date_input = fecha(widget, "in_date_input", {175, 300, 140, 30});
    en_date = etiqueta(widget, "en_date", {20, 340, 115, 30});
    en_date_input = fecha(widget, "en_date_input", {175, 340, 140, 30});
    page_button = boton(widget, "page_button", {40, 390, 35, 35}, dovrel::styles::secondary_button);
    request_button = boton(widget, "request_button", {115, 390, 185, 35}, dovrel::styles::primary_button);

    // Tab order skips the path and RFC fields, which take no focus, and visits request_button
    // before page_button.
    QWidget::setTabOrder(cer_button, key_button);
    QWidget::setTabOrder(key_button, pass_input);
    QWidget::setTabOrder(pass_input, tipo_datos_input);
    QWidget::setTabOrder(tipo_datos_input, tipo_consulta_input);
    QWidget::setTabOrder(tipo_consulta_input, tipo_comprobante_input);
    QWidget::setTabOrder(tipo_comprobante_input, in_date_input);
    QWidget::setTabOrder(in_date_input, en_date_input);
    QWidget::setTabOrder(en_date_input, request_button);
    QWidget::setTabOrder(request_button, page_button);

    retranslateUi(page);
}

void Ui_Solicitud::retranslateUi(QWidget* page) {
    page->setWindowTitle(tr_s("Form"));
    cer_button->setText(tr_s("Archivo .cer"));
    cer_input->setPlaceholderText(tr_s("cer"));
    key_button->setText(tr_s("Archivo .key"));
    key_input->setPlaceholderText(tr_s("key"));
    rfc->setText(tr_s("RFC"));
    rfc_input->setPlaceholderText(tr_s("RFC"));
    passw->setText(tr_s("Contraseña"));
    pass_input->setPlaceholderText(tr_s("Contraseña"));
    tipo_datos->setText(tr_s("Tipo de datos"));
    // Cleared before refilling, so a second retranslateUi does not append the choices again. The
    // order of the items fixes each choice's index.
    tipo_datos_input->clear();
    tipo_datos_input->addItems({tr_s("CFDI"), tr_s("Metadata")});
    tipo_consulta->setText(tr_s("Tipo de consulta"));
    tipo_consulta_input->clear();
    tipo_consulta_input->addItems({tr_s("Emitidos"), tr_s("Recibidos")});
    tipo_comprobante->setText(tr_s("Tipo de comprobante"));
    tipo_comprobante_input->clear();
    tipo_comprobante_input->addItems(
        {tr_s("Todos"), tr_s("Ingreso"), tr_s("Egreso"), tr_s("Pago"), tr_s("Nómina"), tr_s("Traslado")});
    in_date->setText(tr_s("Fecha inicial"));
    // The display format is itself translatable.
    in_date_input->setDisplayFormat(tr_s("dd/MM/yyyy"));
    en_date->setText(tr_s("Fecha final"));
    en_date_input->setDisplayFormat(tr_s("dd/MM/yyyy"));
    // The back button shows a painted arrow instead of text, and Shift+Esc presses it.
    show_back_arrow(page_button);
    page_button->setShortcut(QKeySequence(tr_s("Shift+Esc")));
    // Captions are fitted after every text is set. A caption at x = 20 may widen from 115 to 175 −
    // 4 − 20 = 151 pixels before it wraps onto two lines.
    request_button->setText(tr_s("Enviar"));
    // Each caption may use the gap up to its field, which starts at x = 175.
    for (QLabel* l : {rfc, passw, tipo_datos, tipo_consulta, tipo_comprobante, in_date, en_date})
        fit_label(l, 175 - 4 - l->x());
}
