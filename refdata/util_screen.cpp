// refdata/util_screen.cpp
//
// The downloads take seconds (the 69-B list is several MB) and the waits for
// Banco de México can reach their time limit, so they run on a worker thread
// while the page shows its busy bar and keeps painting; everything the user
// sees (dialogs, messages, log lines) happens back on the UI thread.
#include "refdata/util_screen.h"

#include <QApplication>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <exception>
#include <memory>

#include "base/log_line.h"
#include "forms/interaction_qt.h"
#include "refdata/efo.h"

namespace dovrel {

namespace {

const QString kConcluded = QStringLiteral("Proceso concluido.<br><br>¿Desea abrir el documento?");
const QString kConnectionError = QStringLiteral("Error de conexión.");

// A workbook that cannot be written (held open by the spreadsheet program, a
// folder without write permission) is said as such, never as a failed download.
void report_write_error(const std::string& text) {
    log_line("Error: " + text);
    message_pop(QStringLiteral("Ocurrió un error durante el proceso:<br>") +
                QString::fromStdString(text).toHtmlEscaped());
}

// The SIE page is handed to the browser, but a desktop may have none (or
// open it behind the window): the user is told what failed and where the
// same figures can be read.
void report_sie_failure(const std::string& what, const QString& page) {
    message_pop(QString::fromStdString(what).toHtmlEscaped() +
                QStringLiteral("<br><br>Puede consultar los datos en la página del Banco de México:<br>") +
                page.toHtmlEscaped());
}

}  // namespace

Util::Util(std::function<ReportTable()> dof_table, QWidget* parent)
    : QWidget(parent), dof_table_(std::move(dof_table)) {
    ui.setupUi(this);
    connect(ui.dolar_button, &QPushButton::clicked, this, [this] { tipo_cambio(); });
    connect(ui.currency_button, &QPushButton::clicked, this, [this] { otras_divisas(); });
    connect(ui.inpc_button, &QPushButton::clicked, this, [this] { inpc(); });
    connect(ui.udi_button, &QPushButton::clicked, this, [this] { udi(); });
    connect(ui.blacklist_button, &QPushButton::clicked, this, [this] { blacklist(); });
    connect(ui.page_button, &QPushButton::clicked, this, [this] { return_to_menu(); });
}

Util::~Util() {
    // The result posted by the worker dies with this object's pending events.
    if (worker_.joinable()) worker_.join();
}

void Util::return_to_menu() { emit back(); }

void Util::show_busy(bool busy) {
    ui.progressBar->setVisible(busy);
    for (QPushButton* b : {ui.dolar_button, ui.currency_button, ui.inpc_button, ui.udi_button,
                           ui.blacklist_button})
        b->setEnabled(!busy);
    if (busy) QApplication::setOverrideCursor(Qt::BusyCursor);
    else QApplication::restoreOverrideCursor();
}

void Util::run_download(std::function<RefdataDownload()> job, std::function<void(RefdataDownload&)> done) {
    if (running_) return;
    running_ = true;
    show_busy(true);
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, job = std::move(job), done = std::move(done)] {
        auto result = std::make_shared<RefdataDownload>();
        try {
            *result = job();
        } catch (const std::exception& e) {
            result->failure = RefdataFailure::other;
            result->detail = e.what();
        }
        QMetaObject::invokeMethod(
            this,
            [this, result, done] {
                if (worker_.joinable()) worker_.join();
                show_busy(false);
                done(*result);
                running_ = false;
                emit command_finished();
            },
            Qt::QueuedConnection);
    });
}

void Util::export_step(Indicador kind, const ReportTable& table) {
    const IndicadorInfo& info = indicador_info(kind);
    const QString name = QString::fromStdString(date_stamp()) + QLatin1Char(' ') + QString::fromUtf8(info.suffix);
    const QString save_file = ask_workbook_path(this, name);
    if (save_file.isEmpty()) return;
    try {
        write_indicador(save_file.toStdString(), kind, table);
    } catch (const std::exception& e) {
        report_write_error(e.what());
        return;
    }
    if (message_pop(kConcluded, true, QStringLiteral("Notificación"), QStringLiteral("Sí"))) open_file(save_file);
    log_line("Proceso concluido.");
}

void Util::tipo_cambio() {
    // The start-up load may still be fetching the page: the wait happens on
    // the worker so that the page keeps painting meanwhile.
    run_download(
        [this] {
            RefdataDownload d;
            if (dof_table_) d.table = dof_table_();
            return d;
        },
        [this](RefdataDownload& d) {
            if (d.table.empty()) {
                message_pop(kConnectionError);
                return;
            }
            export_step(Indicador::dof, d.table);
        });
}

void Util::sie_command(Indicador kind, std::function<RefdataDownload()> job) {
    run_download(std::move(job), [this, kind](RefdataDownload& d) {
        const QString page = QString::fromStdString(alternate_page(kind));
        if (d.failure == RefdataFailure::status) {
            open_file(page);
            const std::string line = "Error al obtener los datos: " + std::to_string(d.status) + " " + d.reason;
            log_plain(line);
            report_sie_failure(line, page);
            return;
        }
        if (!d.ok()) {
            open_file(page);
            report_sie_failure(
                d.detail.empty() ? "Error al obtener los datos." : "Error al obtener los datos: " + d.detail, page);
            return;
        }
        export_step(kind, d.table);
    });
}

void Util::otras_divisas() {
    sie_command(Indicador::otras, [] { return banxico_otras_divisas(); });
}

void Util::inpc() {
    sie_command(Indicador::inpc, [] { return banxico_series("INPC"); });
}

void Util::udi() {
    sie_command(Indicador::udi, [] { return banxico_series("UDIS"); });
}

void Util::blacklist() {
    run_download([] { return listado_69b(); },
                 [this](RefdataDownload& d) {
                     if (!d.ok()) {
                         message_pop(kConnectionError);
                         log_line("Error de conexión.");
                         return;
                     }
                     export_step(Indicador::lista_69b, d.table);
                 });
}

}  // namespace dovrel
