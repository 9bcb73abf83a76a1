/*
 * Runs the download-request page: the constructor sets up the date fields and the buttons, the
 * file pickers fill the certificate, key and RFC fields, and request() turns the form into a
 * request to SAT. request() goes in a fixed order: check the dates, open the download ledger and
 * ask its guard, confirm any file it would replace, build the FIEL and get a token, send the
 * request, record the answer, then save the returned id to a request file. Most failures show a
 * message, log it and return, so a later step runs only after the earlier ones succeed.
 */
#include "download/solicitud_screen.h"

#include <QDateEdit>
#include <QDir>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/log_line.h"
#include "download/descarga_masiva.h"
#include "download/ledger.h"
#include "download/solicitud.h"
#include "forms/interaction_qt.h"

namespace fs = std::filesystem;

namespace dovrel {

namespace {

// Returns the whole file as raw bytes. An empty path or a file that cannot be opened throws
// runtime_error, which both callers catch.
std::string read_bytes(const QString& path) {
    std::ifstream in(fs::path(path.toStdString()), std::ios::binary);
    if (path.isEmpty() || !in) throw std::runtime_error("no se pudo leer " + path.toStdString());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text is logged as it is but shown HTML-escaped, so a < or & in an error text appears
// literally in the popup.
void show_and_log(const std::string& text) {
    log_line(text);
    message_pop(QString::fromStdString(text).toHtmlEscaped());
}

// The ledger's word before a CFDI request: true when it may be sent.
bool guard_allows(const GuardaSolicitud& g) {
    const QString texto = QString::fromStdString(g.mensaje);
    // Only enviar, or ultima confirmed by the user, lets request() go on; reutilizar reports the
    // earlier request's first id, and agotada only warns.
    switch (g.decision) {
        case GuardaSolicitud::Decision::enviar:
            return true;
        case GuardaSolicitud::Decision::reutilizar:
            message_pop(texto);
            log_line("Solicitud reutilizada: " + g.ids.front());
            return false;
        case GuardaSolicitud::Decision::ultima:
            // The period's last request is sent only when the user picks Sí; any other answer
            // cancels.
            if (message_pop(texto + "<br>¿Desea enviarla?", true, "Notificación", "Sí", "No")) return true;
            log_line("Proceso cancelado.");
            return false;
        case GuardaSolicitud::Decision::agotada:
            message_pop(texto, false, "Advertencia");
            log_line("Proceso cancelado.");
            return false;
    }
    // Reached only by a decision value outside the four cases, which is refused.
    return false;
}

}  // namespace

Solicitud::Solicitud(QWidget* parent, QDate hoy) : QWidget(parent), hoy_(hoy) {
    ui.setupUi(this);
    // The start defaults to the first day of the month before hoy_. Only the year and month of
    // addMonths(-1) are used, so its clamping of the day does not matter.
    const QDate inicio = hoy_.addMonths(-1);
    // Both fields share one range that ends at hoy_, so neither can hold a future day.
    for (QDateEdit* d : {ui.in_date_input, ui.en_date_input}) d->setDateRange(fecha_minima(hoy_), hoy_);
    ui.in_date_input->setDate(QDate(inicio.year(), inicio.month(), 1));
    ui.en_date_input->setDate(hoy_);
    connect(ui.cer_button, &QPushButton::clicked, this, &Solicitud::cer_directory);
    connect(ui.key_button, &QPushButton::clicked, this, &Solicitud::key_directory);
    connect(ui.request_button, &QPushButton::clicked, this, &Solicitud::request);
    // Enter in the password field sends the request, like the button.
    connect(ui.pass_input, &QLineEdit::returnPressed, this, &Solicitud::request);
    connect(ui.page_button, &QPushButton::clicked, this, &Solicitud::return_to_menu);
}

void Solicitud::return_to_menu() { emit back(); }

void Solicitud::cer_directory() {
    const QString path = interaction().open_file_name(this, "Abrir", "Archivo CER (*.cer)");
    // The field takes the chosen path even when it is empty, so cancelling the dialog clears it;
    // the certificate is read only when there is a path.
    ui.cer_input->setText(path);
    if (path.isEmpty()) return;
    try {
        // The RFC field changes only when the certificate yields one.
        if (auto rfc = rfc_de_certificado(read_bytes(path))) ui.rfc_input->setText(QString::fromStdString(*rfc));
    } catch (const std::exception&) {
        // An unreadable certificate leaves the RFC of the previous one.
    }
}

void Solicitud::key_directory() {
    ui.key_input->setText(
        interaction().open_file_name(this, "Abrir", "Archivo KEY (*.key);; Todos los archivos (*)"));
}

void Solicitud::request() {
    // Equal dates pass, so a one-day period is allowed.
    if (ui.in_date_input->date() > ui.en_date_input->date()) {
        message_pop("La fecha inicial no puede ser mayor a la fecha final.");
        return;
    }
    std::string password = ui.pass_input->text().remove('\n').toStdString();
    SolicitudUsuario s;
    s.rfc = ui.rfc_input->text().toStdString();
    s.tipo_datos = ui.tipo_datos_input->currentText().toStdString();
    s.tipo_consulta = ui.tipo_consulta_input->currentText().toStdString();
    s.tipo_comprobante = ui.tipo_comprobante_input->currentText().toStdString();
    s.inicio = ui.in_date_input->date();
    s.fin = ui.en_date_input->date();
    const fs::path carpeta = fs::current_path() / kCarpetaSolicitudes;
    // The name depends only on the form and hoy_, so repeating the same parameters points at the
    // same file, which the replace question below relies on.
    const fs::path archivo = carpeta / fs::u8path(nombre_solicitud(s, hoy_));
    const ParametrosSolicitud params = parametros_solicitud(s);

    // Held until SAT's answer is recorded: a scheduled run cannot spend the
    // period's last request meanwhile.
    std::unique_ptr<Ledger> ledger;
    GuardaSolicitud guarda;
    try {
        ledger = open_for_solicitud(carpeta);
        guarda = check_solicitud(*ledger, params);
    } catch (const LedgerOcupado& e) {
        show_and_log(e.what());
        return;
    } catch (const LedgerError& e) {
        // An unusable ledger is dropped and the request goes on unguarded, after telling the user.
        ledger.reset();
        log_line(e.what());
        message_pop(QString::fromStdString(e.what()).toHtmlEscaped() +
                    "<br>La solicitud se enviará sin consultar el registro de descargas.");
    }
    // The guard is read only when the ledger opened; otherwise guarda keeps its default and is
    // ignored.
    if (ledger && !guard_allows(guarda)) return;

    if (fs::exists(archivo) &&
        !message_pop("Ya existe una solicitud con los mismos parámetros,<br>¿Desea reemplazarla?", true,
                     "Notificación", "Sí")) {
        log_line("Proceso cancelado.");
        return;
    }

    std::optional<Fiel> fiel;
    std::string token;
    ServicioSat sat;
    try {
        sat = ServicioSat::desde_ajustes();
        // Both files are read and the FIEL is built before a token is asked for, so a bad key or
        // password fails here, before anything reaches SAT.
        fiel = Fiel::crear(read_bytes(ui.cer_input->text()), read_bytes(ui.key_input->text()), password);
        token = get_token(*fiel, sat);
    } catch (const ConexionError& e) {
        // Not the credentials' fault: the reason names what failed.
        show_and_log(e.what());
        return;
    } catch (const std::exception& e) {
        show_and_log("Los datos de acceso son incorrectos.");
        // The reason, for whoever reads the console; it never holds the password.
        if (dynamic_cast<const FielError*>(&e) || dynamic_cast<const DescargaError*>(&e)) log_line(e.what());
        return;
    }
    // Once the FIEL exists, the local copy of the password is overwritten with NULs.
    password.assign(password.size(), '\0');

    RespuestaSolicitud r;
    try {
        r = request_descarga(*fiel, token, sat, params);
    } catch (const ConexionError& e) {
        show_and_log(e.what());
        return;
    } catch (const std::exception& e) {
        // A fault or an unreadable answer: the request was not taken.
        log_line("Error al realizar la solicitud.");
        log_line(e.what());
        message_pop("Error al realizar la solicitud.<br>" + QString::fromStdString(e.what()).toHtmlEscaped());
        return;
    }
    log_plain(texto_registro(r));
    // The answer is recorded before the id check, so the ledger also learns of requests SAT
    // refused.
    if (ledger) {
        try {
            ledger->record_solicitud(params, r, static_cast<std::int64_t>(std::time(nullptr)));
        } catch (const LedgerError& e) {
            // An accepted id still reaches its request file, which the ledger imports later.
            log_line(e.what());
        }
    }
    // No id means SAT did not take the request.
    if (!r.id_solicitud) {
        log_line("Error al realizar la solicitud.");
        // SAT's own code and words say why (period limits, repeated requests).
        message_pop("Error al realizar la solicitud.<br>Código de estatus: " +
                    QString::fromStdString(r.cod_estatus).toHtmlEscaped() + "<br>Mensaje: " +
                    QString::fromStdString(r.mensaje).toHtmlEscaped());
        return;
    }
    try {
        // The file holds SAT's id with the form's parameters; an existing file of the same name
        // was confirmed for replacement above.
        save_solicitud(archivo, contenido_solicitud(*r.id_solicitud, s));
    } catch (const std::exception& e) {
        // SAT has taken the request (and counted it): without its file the
        // id would be lost, so the user gets it to keep by hand.
        const std::string text = "No se pudo guardar la solicitud: " + std::string(e.what()) +
                                 ". Identificador de la solicitud: " + *r.id_solicitud;
        log_line(text);
        message_pop(QString::fromStdString(text).toHtmlEscaped());
        return;
    }
    message_pop(
        "La solicitud se ha guardado, podrá validar el estatus en cualquier<br>momento, aunque la rapidez para "
        "obtener la descarga dependerá<br>del servicio web del SAT.");
    log_line("Solicitud enviada.");
}

}  // namespace dovrel
