/*
 * Drives the request-verification page. Choosing the certificate fills the RFC and lists that
 * RFC's request files, each with the ledger's summary as its tooltip. The verify buttons read the
 * FIEL files and the password, build the credential and the settings, and hand the passes to
 * run_verification through hooks that keep the UI responsive and record each answer in the ledger.
 * A finished request is offered for download into a chosen folder, with its files unpacked into a
 * subfolder named after the request. The `loop` flag ties the handlers together: while it is set,
 * the list, file, delete and verify handlers return at once, and clearing it ends the wait between
 * passes.
 */
#include "download/validar_screen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QThread>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/log_line.h"
#include "download/descarga_masiva.h"
#include "download/fiel.h"
#include "download/ledger.h"
#include "download/solicitud.h"
#include "download/validar.h"
#include "forms/interaction_qt.h"
#include "download/verificacion.h"

namespace fs = std::filesystem;

namespace dovrel {

namespace {

// The stream is opened before the empty check, so an empty path fails with the same message. The
// whole file is read as binary, and the callers' catch-all turns the exception into one generic
// message.
std::string read_bytes(const QString& path) {
    std::ifstream in(fs::path(path.toStdString()), std::ios::binary);
    if (path.isEmpty() || !in) throw std::runtime_error("no se pudo leer " + path.toStdString());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The dialog gets the text HTML-escaped, so any markup in SAT's or an exception's text shows
// literally; the log gets it unchanged.
void show_and_log(const std::string& text) {
    message_pop(q(text).toHtmlEscaped());
    log_line(text);
}

// The folder is relative to the working directory, so listing, annotating, verifying and deleting
// all follow any change to the current directory.
fs::path carpeta_solicitudes() { return fs::current_path() / kCarpetaSolicitudes; }

// Waits while the UI goes on; a cleared flag (stop) ends the wait early.
void wait_with_events(int ms, const bool& loop) {
    QElapsedTimer t;
    t.start();
    // `loop` is read through the reference on every turn. Each turn handles pending events for up
    // to 50 ms and then sleeps for the smaller of the remaining time and 20 ms. A stop processed
    // here therefore ends the wait after the current turn. With `ms` at 0 the body never runs.
    while (loop && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(ms - t.elapsed(), 0, 20)));
    }
}

}  // namespace

// The stop button starts hidden and only a repeated verification shows it. Return in the password
// field runs a single verification, like the request button.
Validar::Validar(QWidget* parent) : QWidget(parent) {
    ui.setupUi(this);
    ui.stop_button->hide();
    connect(ui.cer_button, &QPushButton::clicked, this, &Validar::cer_directory);
    connect(ui.key_button, &QPushButton::clicked, this, &Validar::key_directory);
    connect(ui.refresh_button, &QPushButton::clicked, this, &Validar::refresh);
    connect(ui.delete_button, &QPushButton::clicked, this, &Validar::delete_request);
    connect(ui.request_button, &QPushButton::clicked, this, [this] { valitade_request(false); });
    connect(ui.pass_input, &QLineEdit::returnPressed, this, [this] { valitade_request(false); });
    connect(ui.requestloop_button, &QPushButton::clicked, this, [this] { valitade_request(true); });
    connect(ui.stop_button, &QPushButton::clicked, this, &Validar::stop);
    connect(ui.page_button, &QPushButton::clicked, this, &Validar::return_to_menu);
}

void Validar::return_to_menu() { emit back(); }

// This restores what a repeated run disabled, but it does not clear `loop`; back_to_rest and stop
// do that.
void Validar::close_loop() {
    ui.pass_input->setEnabled(true);
    ui.listWidget->setEnabled(true);
    ui.stop_button->hide();
    ui.requestloop_button->show();
}

void Validar::back_to_rest() {
    loop = false;
    close_loop();
    ui.status->setText("Selecciona la solicitud");
}

// The list is rebuilt from disk for the RFC field's current text. The first row is selected so a
// verification has a current item, and then the tooltips are refreshed.
void Validar::listar() {
    ui.listWidget->clear();
    for (const auto& name : list_solicitudes(carpeta_solicitudes(), ui.rfc_input->text().toStdString()))
        ui.listWidget->addItem(q(name));
    if (ui.listWidget->count() > 0) ui.listWidget->setCurrentRow(0);
    annotate();
}

// A new ledger is opened on each call. A LedgerError is logged every time, but the dialog appears
// only once per page through ledger_warned_. A null result means the callers go on without
// recording anything.
std::unique_ptr<Ledger> Validar::open_ledger() {
    try {
        return std::make_unique<Ledger>(Ledger::default_path());
    } catch (const LedgerError& e) {
        log_line(e.what());
        if (!ledger_warned_) {
            ledger_warned_ = true;
            message_pop(q(e.what()).toHtmlEscaped() +
                        "<br>Las solicitudes se verifican y descargan sin el registro de descargas.");
        }
        return nullptr;
    }
}

void Validar::annotate() {
    if (ui.listWidget->count() == 0) return;
    auto ledger = open_ledger();
    if (!ledger) return;
    const auto ahora = static_cast<std::int64_t>(std::time(nullptr));
    try {
        // The request files are imported first, and then each item's id is read from its own file.
        ledger->import_solicitudes(carpeta_solicitudes());
        for (int i = 0; i < ui.listWidget->count(); ++i) {
            QListWidgetItem* item = ui.listWidget->item(i);
            std::optional<std::string> id;
            try {
                id = read_id_solicitud(carpeta_solicitudes() / fs::u8path(item->text().toStdString() + ".txt"));
            } catch (const SolicitudError&) {
            }
            const auto s = id ? ledger->solicitud(*id) : std::nullopt;
            item->setToolTip(s ? q(resumen_registro(*ledger, *s, ahora)) : QString("Sin registro de descargas"));
        }
    } catch (const LedgerError& e) {
        log_line(e.what());
    }
}

void Validar::refresh() {
    if (loop) return;
    listar();
}

void Validar::cer_directory() {
    if (loop) return;
    const QString path = interaction().open_file_name(this, "Abrir", "Archivo CER (*.cer)");
    ui.cer_input->setText(path);
    std::optional<std::string> rfc;
    try {
        // A cancelled dialog, an unreadable file or a certificate with no RFC all leave `rfc`
        // empty. In that case the RFC field and the list are cleared, so no request of an earlier
        // certificate stays selectable.
        if (!path.isEmpty()) rfc = rfc_de_certificado(read_bytes(path));
    } catch (const std::exception&) {
    }
    if (rfc) {
        ui.rfc_input->setText(q(*rfc));
        listar();
    } else {
        ui.rfc_input->clear();
        ui.listWidget->clear();
    }
}

void Validar::key_directory() {
    if (loop) return;
    ui.key_input->setText(
        interaction().open_file_name(this, "Abrir", "Archivo KEY (*.key);; Todos los archivos (*)"));
}

void Validar::delete_request() {
    if (loop) return;
    QListWidgetItem* item = ui.listWidget->currentItem();
    if (!item) return;
    const QString entry = item->text();
    if (!message_pop("¿Estás seguro de eliminar la solicitud: " + entry + "?", true, "Notificación", "Sí")) return;
    // The error_code overload does not throw when the file is already gone or cannot be removed.
    // The log line appears only when a file was actually removed, but the item leaves the list
    // either way.
    std::error_code ec;
    if (fs::remove(carpeta_solicitudes() / fs::u8path((entry + ".txt").toStdString()), ec))
        log_line("La solicitud " + entry.toStdString() + " se ha eliminado.");
    // takeItem hands ownership of the item to the caller, hence the delete.
    delete ui.listWidget->takeItem(ui.listWidget->row(item));
}

void Validar::stop() {
    if (!loop) return;
    // Clearing the flag makes keep_going refuse the next pass and cuts short a wait under way.
    loop = false;
    ui.status->setText("Selecciona la solicitud");
    close_loop();
    show_and_log("Validación detenida.");
}

void Validar::valitade_request(bool repeat) {
    if (loop) return;
    const std::string rfc = ui.rfc_input->text().toStdString();
    // Line breaks are removed from the password before it is used.
    std::string password = ui.pass_input->text().remove('\n').toStdString();
    QListWidgetItem* item = ui.listWidget->currentItem();
    const std::string entry = item ? item->text().toStdString() : std::string();

    std::string cer, key;
    std::optional<std::string> id_solicitud;
    std::optional<Fiel> fiel;
    ServicioSat sat;
    int espera_ms = 0;
    std::uint64_t max_zip = 0;
    // Everything the SAT calls need is read before any call is made. Any failure (no selection, an
    // unreadable file, a bad request file, a wrong password, a bad setting) shows the same message
    // and leaves the controls untouched.
    try {
        if (entry.empty()) throw std::runtime_error("sin solicitud");
        cer = read_bytes(ui.cer_input->text());
        key = read_bytes(ui.key_input->text());
        id_solicitud = read_id_solicitud(carpeta_solicitudes() / fs::u8path(entry + ".txt"));
        fiel = Fiel::crear(cer, key, password);
        sat = ServicioSat::desde_ajustes();
        espera_ms = espera_verificacion_ms();
        max_zip = limite_zip();
    } catch (const std::exception& e) {
        show_and_log("Los datos de acceso son incorrectos.");
        // Which of the FIEL's checks failed; never holds the password.
        if (dynamic_cast<const FielError*>(&e) || dynamic_cast<const SolicitudError*>(&e)) log_line(e.what());
        return;
    }

    // One ledger serves both on_record and the download. When it is null, nothing is recorded.
    const std::unique_ptr<Ledger> ledger = open_ledger();
    // The tooltips follow what this verification recorded, however it ends.
    struct Annotate {
        Validar* page;
        ~Annotate() { page->annotate(); }
    } annotate_at_end{this};

    // The controls are locked only after all the inputs checked out.
    if (repeat) {
        loop = true;
        ui.pass_input->setEnabled(false);
        ui.listWidget->setEnabled(false);
        ui.requestloop_button->hide();
        ui.stop_button->show();
        message_pop("Se validará la solicitud cada 20 segundos, por tiempo indefinido.");
    }

    VerificationHooks hooks;
    // Pending events are processed first so that a stop or a closed window is seen. The first pass
    // runs even without a loop; later passes run only while `loop` is set and the window is
    // visible.
    hooks.keep_going = [this](bool first) {
        QCoreApplication::processEvents();
        return window()->isVisible() && (first || loop);
    };
    hooks.wait = [this](const Verificacion& v, int ms) {
        // The status line shows the request's state while the page waits.
        ui.status->setText(q("Solicitud: " + d_solicitud(v.estado_solicitud)));
        wait_with_events(ms, loop);
        return true;  // a stop shows at the next pass
    };
    // The credential is rebuilt from the bytes and password read above. The references stay valid
    // because the hooks are used only inside run_verification, within this call.
    hooks.renew = [&] { return Fiel::crear(cer, key, password); };
    hooks.on_record = [&](const Verificacion& v) {
        // Nothing is recorded without a ledger or with an empty id.
        if (!ledger || !id_solicitud || id_solicitud->empty()) return;
        try {
            ledger->record_verificacion(*id_solicitud, v, static_cast<std::int64_t>(std::time(nullptr)));
        } catch (const LedgerError& e) {
            log_line(e.what());
        }
    };
    const ResultadoVerificacion r =
        run_verification(*fiel, sat, rfc, id_solicitud.value_or(""), repeat, espera_ms, hooks);
    using Fin = ResultadoVerificacion::Fin;
    switch (r.fin) {
        // detenida follows stop() or a closed window, and stop() has already reset the controls.
        // token_invalido comes only from a single run.
        case Fin::detenida:
        case Fin::token_invalido:
        case Fin::ilegible:
            return;  // ends without a message
        case Fin::fallo_llamada:
            back_to_rest();
            if (r.sin_conexion) {
                // Not the request file's fault: the reason names what failed.
                show_and_log(r.error);
                return;
            }
            show_and_log("Error al subir la información contenida en el txt.");
            log_line(r.error);  // SAT's fault or answer; never holds the password
            return;
        case Fin::en_proceso:
            // en_proceso arrives only from a single run, so `loop` is already false and close_loop
            // is enough.
            close_loop();
            ui.status->setText("Selecciona la solicitud");
            message_pop(q(mensaje_en_proceso(r.v)));
            return;
        case Fin::token_agotado:
        case Fin::renovacion_fallida:
            back_to_rest();
            message_pop("Hubo un error al verificar la solicitud.");
            return;
        case Fin::desconocida:
            back_to_rest();
            message_pop(q(mensaje_desconocida(r.v)));
            return;
        case Fin::rechazada:
            back_to_rest();
            message_pop(q(mensaje_rechazada(r.v)));
            log_line("Solicitud rechazada.");
            return;
        case Fin::terminada:
            break;
    }

    // Finished: offer the download.
    if (!message_pop(q(mensaje_oferta(r.v)), true, "Notificación", "Sí")) {
        back_to_rest();
        log_line("Solicitud cancelada.");
        return;
    }
    ui.status->setText("Descargando...");
    const QString dir = interaction().existing_directory(this, "Guardar en");
    if (dir.isEmpty()) {
        back_to_rest();
        message_pop("No se ha seleccionado un directorio.");
        return;
    }
    // The ZIPs go into the chosen folder, and each package is unpacked into a subfolder named
    // after the request entry.
    const fs::path destino = fs::path(dir.toStdString());
    const ResultadoDescarga d = download_and_unpack(*fiel, r.token, sat, rfc, r.v.paquetes, destino,
                                                    destino / fs::u8path(entry),
                                                    2 * std::max(QThread::idealThreadCount(), 1), max_zip,
                                                    ledger.get());
    switch (d.fin) {
        // A cancelled download and a failed one show the same dialog.
        case ResultadoDescarga::Fin::fallo_descarga:
        case ResultadoDescarga::Fin::cancelada:
            back_to_rest();
            message_pop(kFalloDescarga);
            return;
        case ResultadoDescarga::Fin::fallo_desempaque:
            // What did not unpack keeps its ZIP; saying "success" would hide it.
            back_to_rest();
            message_pop("Error al descomprimir.");
            return;
        case ResultadoDescarga::Fin::completa:
            break;
    }
    back_to_rest();
    message_pop(q(mensaje_exito(r.v)));
    // The verification record goes to the plain log only after a complete download.
    log_plain(texto_registro(r.v));
    log_line("Descarga exitosa.");
}

}  // namespace dovrel
