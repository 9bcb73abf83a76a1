#include "download/validar_screen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "app/interaction_qt.h"
#include "base/log_line.h"
#include "app/mainmenu_screen.h"
#include "download/descarga_masiva.h"
#include "download/fiel.h"
#include "download/solicitud.h"
#include "download/validar.h"

namespace fs = std::filesystem;

namespace dovrel {

namespace {

std::string leer(const QString& path) {
    std::ifstream in(fs::path(path.toStdString()), std::ios::binary);
    if (path.isEmpty() || !in) throw std::runtime_error("no se pudo leer " + path.toStdString());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QString q(const std::string& s) { return QString::fromStdString(s); }

void aviso(const std::string& text) {
    message_pop(q(text).toHtmlEscaped());
    log_line(text);
}

fs::path carpeta_solicitudes() { return fs::current_path() / kCarpetaSolicitudes; }

// Waits while the UI goes on; a cleared flag (stop) ends the wait early.
void esperar(int ms, const bool& loop) {
    QElapsedTimer t;
    t.start();
    while (loop && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(ms - t.elapsed(), 0, 20)));
    }
}

constexpr const char* kFalloDescarga =
    "La descarga no se completó con éxito. Asegúrate de que<br>tu conexión a internet esté activa. Este "
    "problema puede<br>presentarse si la solicitud ya ha sido descargada<br>anteriormente o si el servicio web "
    "del SAT no está<br>operando correctamente.";

}  // namespace

Validar::Validar(QStackedWidget* stack, QWidget* parent) : QWidget(parent), stack_(stack) {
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

void Validar::return_to_menu() { stack_->setCurrentIndex(Mainmenu::menu_widget); }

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

void Validar::listar() {
    ui.listWidget->clear();
    for (const auto& name : listar_solicitudes(carpeta_solicitudes(), ui.rfc_input->text().toStdString()))
        ui.listWidget->addItem(q(name));
    if (ui.listWidget->count() > 0) ui.listWidget->setCurrentRow(0);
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
        if (!path.isEmpty()) rfc = rfc_de_certificado(leer(path));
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
    std::error_code ec;
    if (fs::remove(carpeta_solicitudes() / fs::u8path((entry + ".txt").toStdString()), ec))
        log_line("La solicitud " + entry.toStdString() + " se ha eliminado.");
    delete ui.listWidget->takeItem(ui.listWidget->row(item));
}

void Validar::stop() {
    if (!loop) return;
    loop = false;
    ui.status->setText("Selecciona la solicitud");
    close_loop();
    aviso("Validación detenida.");
}

void Validar::valitade_request(bool repeat) {
    if (loop) return;
    const std::string rfc = ui.rfc_input->text().toStdString();
    std::string password = ui.pass_input->text().remove('\n').toStdString();
    QListWidgetItem* item = ui.listWidget->currentItem();
    const std::string entry = item ? item->text().toStdString() : std::string();

    std::string cer, key;
    std::optional<std::string> id_solicitud;
    std::optional<Fiel> fiel;
    ServicioSat sat;
    int espera_ms = 0;
    std::uint64_t max_zip = 0;
    try {
        if (entry.empty()) throw std::runtime_error("sin solicitud");
        cer = leer(ui.cer_input->text());
        key = leer(ui.key_input->text());
        id_solicitud = leer_id_solicitud(carpeta_solicitudes() / fs::u8path(entry + ".txt"));
        fiel = Fiel::crear(cer, key, password);
        sat = ServicioSat::desde_ajustes();
        espera_ms = espera_verificacion_ms();
        max_zip = limite_zip();
    } catch (const std::exception& e) {
        aviso("Los datos de acceso son incorrectos.");
        // Which of the FIEL's checks failed; never holds the password.
        if (dynamic_cast<const FielError*>(&e)) log_line(e.what());
        return;
    }

    if (repeat) {
        loop = true;
        ui.pass_input->setEnabled(false);
        ui.listWidget->setEnabled(false);
        ui.requestloop_button->hide();
        ui.stop_button->show();
        message_pop("Se validará la solicitud cada 20 segundos, por tiempo indefinido.");
    }

    int invalidos = 0;
    for (bool first = true;; first = false) {
        QCoreApplication::processEvents();
        if (!window()->isVisible() || !(first || loop)) return;

        std::string token;
        Verificacion v;
        try {
            token = obtener_token(*fiel, sat);
            v = verificar_solicitud(*fiel, token, sat, rfc, id_solicitud.value_or(""));
        } catch (const ConexionError& e) {
            // Not the request file's fault: the reason names what failed.
            back_to_rest();
            aviso(e.what());
            return;
        } catch (const std::exception& e) {
            back_to_rest();
            aviso("Error al subir la información contenida en el txt.");
            log_line(e.what());  // SAT's fault or answer; never holds the password
            return;
        }
        int estado = 0;
        try {
            std::size_t used = 0;
            estado = std::stoi(v.estado_solicitud, &used);
            if (used != v.estado_solicitud.size()) return;
        } catch (const std::exception&) {
            return;  // a record outside the service's contract ends the verification quietly
        }

        if (estado == 1 || estado == 2) {
            log_plain(texto_registro(v));
            log_line("Solicitud en proceso.");
            if (!repeat) {
                close_loop();
                ui.status->setText("Selecciona la solicitud");
                message_pop(q(mensaje_en_proceso(v)));
                return;
            }
            ui.status->setText(q("Solicitud: " + d_solicitud(v.estado_solicitud)));
            esperar(espera_ms, loop);
            continue;
        }
        if (estado == 0) {
            if (++invalidos >= 3) {
                log_plain(texto_registro(v));
                back_to_rest();
                message_pop("Hubo un error al verificar la solicitud.");
                return;
            }
            try {
                fiel = Fiel::crear(cer, key, password);
            } catch (const std::exception&) {
                log_plain(texto_registro(v));
                back_to_rest();
                message_pop("Hubo un error al verificar la solicitud.");
                return;
            }
            continue;
        }
        if (estado >= 4) {
            log_plain(texto_registro(v));
            back_to_rest();
            message_pop(q(mensaje_rechazada(v)));
            log_line("Solicitud rechazada.");
            return;
        }

        // Finished: offer the download.
        log_plain(texto_registro(v));
        if (!message_pop(q(mensaje_oferta(v)), true, "Notificación", "Sí")) {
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
        const fs::path destino = fs::path(dir.toStdString());
        const fs::path subcarpeta = destino / fs::u8path(entry);
        const auto resultados = descargar_paquetes(*fiel, token, sat, rfc, v.paquetes, destino, subcarpeta,
                                                   2 * std::max(QThread::idealThreadCount(), 1));
        bool fallo = false;
        std::vector<std::string> desempacar;
        for (const auto& [id, status] : resultados) {
            if (status.find("Error") != std::string::npos) {
                fallo = true;
                log_line("Error al descargar paquete " + id + ": " + status);
            } else if (status == kYaDescargado) {
                log_plain(id + " ya estaba descargado y desempacado.");
            } else {
                log_plain(id + " procesado exitosamente.");
                desempacar.push_back(id);
            }
        }
        if (fallo) {
            back_to_rest();
            message_pop(kFalloDescarga);
            return;
        }
        log_line("Descarga completada.");
        std::mutex err_mutex;
        auto no_iniciado = desempacar_paquetes(desempacar, destino, subcarpeta, max_zip,
                                               [&](const std::string& id, const std::string& error) {
                                                   std::lock_guard<std::mutex> lock(err_mutex);
                                                   std::cerr << "Error al descomprimir " << id << ": " << error
                                                             << std::endl;
                                               });
        if (no_iniciado) {
            back_to_rest();
            message_pop("Error al descomprimir.");
            log_line("Error al descomprimir " + no_iniciado->first + ": " + no_iniciado->second);
        }
        back_to_rest();
        message_pop(q(mensaje_exito(v)));
        log_plain(texto_registro(v));
        log_line("Descarga exitosa.");
        return;
    }
}

}  // namespace dovrel
