// app/mainmenu_screen.cpp
//
// The main menu's commands. Everything here runs on the UI thread; the export
// itself runs in an ExcelExportWorker whose notifications arrive queued.
#include "app/mainmenu_screen.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <exception>
#include <thread>

#include "app/app_state.h"
#include "base/log_line.h"
#include "cfdi/status_query.h"
#include "forms/interaction_qt.h"
#include "net/settings.h"
#include "reports/excel_worker_qt.h"
#include "reports/export_pipeline.h"
#include "reports/pdf_pipeline.h"
#include "reports/pdf_worker_qt.h"
#include "reports/text_files.h"

namespace dovrel {

namespace {

const QString kTaxTitle = QStringLiteral("Impuestos con CFDI");
// Appended to the file_server_url setting once its trailing slashes are removed; its spaces are
// already percent-encoded because the result is opened as a URL.
const char kManualPath[] = "/files/Dovrel_CFDI/Manual%20de%20usuario%20Dovrel%20CFDI.pdf";
// Installed beside the program from data/.
const char kManualFile[] = "Manual de usuario Dovrel CFDI.html";

// Shown before the RFC is asked for; choosing "Regresar" ends the tax command before anything else
// happens.
QString tax_notice() {
    return QStringLiteral(
        "<p>Al calcular impuestos federales a través de CFDIs, considere los siguientes "
        "aspectos:</p><ul>"
        "<li><b>Disponibilidad:</b> Esta funcionalidad está disponible para CFDI timbrados a "
        "partir del 1 de abril de 2023.</li>"
        "<li><b>Actualización de Datos:</b> Validar la vigencia de los comprobantes asegura la "
        "información más confiable.</li>"
        "<li><b>Precauciones:</b> Es importante tomar precauciones en los CFDI que no desglosan "
        "los impuestos (Ejemplo: Subtotales que incluyen IEPS o ISAN).</li></ul>");
}

// The dialogs' own failure texts are shown like a worker's.
void report_error(const QString& text) {
    // The log gets the plain text, while the dialog shows it after an HTML line break, so callers
    // pass text that is fit to show as HTML.
    log_line(("Error: " + text).toStdString());
    message_pop(QStringLiteral("Ocurrió un error durante el proceso:<br>") + text);
}

}  // namespace

// Every connection is guarded by a null check on its widget, so a form without one of these
// buttons still builds. The handlers only call members of this page.
Mainmenu::Mainmenu(QStackedWidget* stack, QWidget* parent) : QWidget(parent), stack_(stack) {
    ui.setupUi(this);
    if (ui.solicitar_button)
        connect(ui.solicitar_button, &QPushButton::clicked, this,
                [this] { show_page(request_widget); });
    if (ui.validar_button)
        connect(ui.validar_button, &QPushButton::clicked, this,
                [this] { show_page(validate_widget); });
    if (ui.util_button)
        connect(ui.util_button, &QPushButton::clicked, this, [this] {
            // Besides being disabled by show_progress during a run, the utilities button also
            // checks busy() before switching pages.
            if (!busy()) show_page(util_widget);
        });
    if (ui.xml_button)
        connect(ui.xml_button, &QPushButton::clicked, this, [this] { xml_to_excel(false); });
    if (ui.calculate_button)
        connect(ui.calculate_button, &QPushButton::clicked, this, [this] { xml_to_excel(true); });
    if (ui.pdf_button)
        connect(ui.pdf_button, &QPushButton::clicked, this, [this] { xml_to_pdf(); });
    if (ui.txt_button)
        connect(ui.txt_button, &QPushButton::clicked, this, [this] { file_to_excel(); });
    if (ui.stop_button)
        connect(ui.stop_button, &QPushButton::clicked, this, [this] { stop_worker(); });
    if (ui.suggestions_button)
        connect(ui.suggestions_button, &QPushButton::clicked, this, [this] { mailto(); });
    if (ui.documentation_button)
        connect(ui.documentation_button, &QPushButton::clicked, this,
                [this] { documentation(); });
    // busy() reads the bar's visibility, so hiding it here makes the menu start idle; the stop
    // button is hidden with it because there is nothing to stop yet.
    if (ui.progressBar) ui.progressBar->hide();
    if (ui.stop_button) ui.stop_button->hide();
}

Mainmenu::~Mainmenu() {
    // A worker still reading must not outlive the page its notifications go to.
    if (worker_ && worker_->isRunning()) {
        // cancel_worker_ is set in the same place as worker_, so a running worker always has a
        // cancel function to call before the wait blocks until its thread returns.
        if (cancel_worker_) cancel_worker_();
        worker_->wait();
    }
}

void Mainmenu::show_page(Page page) {
    if (stack_) stack_->setCurrentIndex(page);
}

// There is no separate busy flag: the bar's visibility is the state, and show_progress and
// hide_progress are the only places in this file that change it.
bool Mainmenu::busy() const { return ui.progressBar && !ui.progressBar->isHidden(); }

bool Mainmenu::worker_running() const { return worker_ && worker_->isRunning(); }

void Mainmenu::show_progress(int total) {
    if (ui.progressBar) {
        ui.progressBar->setFormat(QStringLiteral("%p%"));
        ui.progressBar->setValue(0);
        // The value is reset before the range, so a bar reused after a run never starts partly
        // filled; a folder with no XML files also gives 0, which shows the busy bar.
        ui.progressBar->setRange(0, total);  // 0..0 is the toolkit's busy bar
        ui.progressBar->show();
    }
    if (ui.stop_button) ui.stop_button->show();
    // Stop, suggestions and documentation stay enabled, which is why mailto and documentation
    // check busy() themselves, and stop_worker ignores clicks while idle.
    for (QPushButton* b : {ui.xml_button, ui.pdf_button, ui.calculate_button, ui.txt_button,
                           ui.solicitar_button, ui.validar_button, ui.util_button})
        if (b) b->setEnabled(false);
}

void Mainmenu::hide_progress() {
    if (ui.progressBar) ui.progressBar->hide();
    if (ui.stop_button) ui.stop_button->hide();
    for (QPushButton* b : {ui.xml_button, ui.pdf_button, ui.calculate_button, ui.txt_button,
                           ui.solicitar_button, ui.validar_button, ui.util_button})
        if (b) b->setEnabled(true);
}

QString Mainmenu::get_files() {
    return interaction().existing_directory(this, QStringLiteral("Selecciona el directorio"));
}

QStringList Mainmenu::get_directory(const QString& folder) {
    QStringList files;
    // collect_xml_files may throw, and both callers catch std::exception; "Proceso iniciado." is
    // logged only once the listing has succeeded.
    for (const std::string& path : collect_xml_files(folder.toStdString()))
        files << QString::fromStdString(path);
    log_line("Proceso iniciado.");
    return files;
}

void Mainmenu::wait_for_exchange_rates() {
    BackgroundLoad& load = app_state().load_b;
    // When load B has already ended, the wait is only its join, so no event loop is needed.
    if (load.finished()) {
        load.wait();
        return;
    }
    // The join happens on a helper thread so that the window keeps painting
    // while the exchange-rate page is still being fetched.
    QEventLoop loop;
    // The helper thread captures the loop by reference; the join below keeps the loop alive until
    // the thread has posted its quit.
    std::thread waiter([&load, &loop] {
        load.wait();
        // Queued, so quit is delivered by the loop itself; if the load ends before exec starts,
        // the event waits in the queue and ends the loop as soon as it runs.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // Painting and timers keep running, but clicks and keys are not delivered while the rates
    // load, and starting_ covers anything that still gets through.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    waiter.join();
}

void Mainmenu::xml_to_excel(bool calculate) {
    // starting_ is true only while wait_for_exchange_rates spins its event loop; a second command
    // arriving then is refused here.
    if (worker_running() || starting_) return;

    QString rfc;
    if (calculate) {
        if (!message_pop(tax_notice(), true, kTaxTitle, QStringLiteral("Aceptar"),
                         QStringLiteral("Regresar")))
            return;
        std::optional<QString> typed = dialog_box(kTaxTitle);
        if (!typed || typed->isEmpty()) return;
        // Only the length is checked: 12 or 13 characters pass, so "ABC123" (6) or a 14-character
        // text gets the warning and the command ends.
        if (typed->size() < 12 || typed->size() > 13) {
            message_pop(QStringLiteral("Verifica el RFC introducido."));
            return;
        }
        rfc = *typed;
    }

    const QString folder = get_files();
    if (folder.isEmpty()) return;

    // message_pop returns true for the "Sí" button; these two answers become the worker's
    // cfdi_status and catalogo_nomina flags.
    const bool cfdi_status =
        message_pop(QStringLiteral("¿Desea validar el estatus de vigencia de los CFDI?"), true,
                    QStringLiteral("Notificación"), QStringLiteral("Sí"));
    if (cfdi_status) log_line("Se validara la vigencia de los CFDI");
    const bool catalogo_nomina = message_pop(
        QStringLiteral("¿Definir los conceptos de nómina conforme a la clave agrupadora?"), true,
        QStringLiteral("Notificación"), QStringLiteral("Sí"));

    QStringList files;
    try {
        files = get_directory(folder);
    } catch (const std::exception& e) {
        report_error(QString::fromStdString(e.what()));
        return;
    }

    const QString stamp = QString::fromStdString(file_stamp());
    // The default name starts with the time stamp, for example stamp + " Cálculo de impuestos " +
    // the RFC; it is proposed inside the chosen folder.
    const QString name = calculate ? stamp + QStringLiteral(" Cálculo de impuestos ") + rfc
                                   : stamp + QStringLiteral(" XML_a_Excel");
    const QString save_file = ask_workbook_path(this, QDir(folder).filePath(name));
    if (save_file.isEmpty()) return;

    starting_ = true;
    // The exchange-rate table must be complete before it is passed to the worker below, so the
    // command waits here rather than in the worker.
    wait_for_exchange_rates();
    starting_ = false;

    show_progress(static_cast<int>(files.size()));

    auto* worker = new ExcelExportWorker(files, cfdi_status, catalogo_nomina, calculate, rfc,
                                         save_file, app_state().exchange_df);
    // Each connection captures the generation it was made with; stop_worker and every new command
    // raise generation_, so notifications from an older worker fall through.
    const unsigned generation = ++generation_;
    connect(worker, &ExcelExportWorker::progress, this, [this, generation](int current, int total) {
        if (generation == generation_) _on_progress(current, total);
    });
    connect(worker, &ExcelExportWorker::status, this, [this, generation](const QString& text) {
        if (generation == generation_) _on_status(text);
    });
    connect(worker, &ExcelExportWorker::no_cfdi, this, [this, generation] {
        if (generation == generation_) _on_no_cfdi();
    });
    connect(worker, &ExcelExportWorker::finished, this,
            [this, generation](const QVariantMap& result) {
                if (generation == generation_) _on_excel_finished(result);
            });
    connect(worker, &ExcelExportWorker::error, this, [this, generation](const QString& text) {
        if (generation == generation_) _on_error(text);
    });
    // Replacing the pointer deletes the previous QThread; worker_running() was false on entry, so
    // that thread has already ended.
    worker_.reset(worker);  // the previous worker has ended: nothing to wait for
    // The raw pointer stays valid while worker_ owns it, and both are replaced together by the
    // next command.
    cancel_worker_ = [worker] { worker->cancel(); };
    worker->start();
}

void Mainmenu::xml_to_pdf() {
    if (worker_running() || starting_) return;
    // Read without waiting: a load still running has not failed (yet).
    AppState& state = app_state();
    // load A leaves a non-empty xslt_error only when it failed; while it is still running, the
    // command goes ahead.
    if (state.load_a.finished() && !state.xslt_error.empty()) {
        message_pop(QStringLiteral("Se requiere conexión a internet para obtener la cadena original del XML."));
        return;
    }
    const QString folder = get_files();
    if (folder.isEmpty()) return;
    QStringList files;
    try {
        files = get_directory(folder);
    } catch (const std::exception& e) {
        report_error(QString::fromStdString(e.what()));
        return;
    }
    show_progress(static_cast<int>(files.size()));

    // The worker is handed the wait on load A and blocks on its own thread, so unlike the Excel
    // command the window never waits here.
    auto* worker = new PdfExportWorker(files, [&state] { state.load_a.wait(); });
    const unsigned generation = ++generation_;
    connect(worker, &PdfExportWorker::progress, this, [this, generation](int done, int total) {
        if (generation == generation_) _on_progress(done, total);
    });
    connect(worker, &PdfExportWorker::finished, this,
            [this, generation](qulonglong written, qulonglong without) {
                if (generation == generation_) _on_pdf_finished(written, without);
            });
    connect(worker, &PdfExportWorker::error, this, [this, generation](const QString& text) {
        if (generation == generation_) _on_error(text);
    });
    worker_.reset(worker);
    cancel_worker_ = [worker] { worker->cancel(); };
    worker->start();
}

void Mainmenu::_on_pdf_finished(qulonglong written, qulonglong without) {
    hide_progress();
    PdfCounts counts;
    counts.written = written;
    counts.without = without;
    QStringList lines{QStringLiteral("Proceso concluido.")};
    // Each summary line is logged without a time stamp and added to the dialog; the stamped
    // "Proceso concluido." follows in the log.
    for (const std::string& line : pdf_summary_lines(counts)) {
        log_plain(line);
        lines << QString::fromStdString(line);
    }
    log_line("Proceso concluido.");
    message_pop(lines.join(QStringLiteral("<br>")));
}

void Mainmenu::file_to_excel() {
    // busy() is also checked here, because this command's run leaves worker_ unset while the bar
    // is shown.
    if (busy() || worker_running() || starting_) return;
    const QStringList files = interaction().open_file_names(this, QStringLiteral("Selecciona"),
                                                            QStringLiteral("Todos los archivos (*)"));
    if (files.isEmpty()) return;
    const QString name = QString::fromStdString(file_stamp()) + QStringLiteral(" Archivo_a_Excel");
    // The workbook is proposed in the folder of the first chosen file, even when the files come
    // from several folders.
    const QString save_file = ask_workbook_path(this, QFileInfo(files.first()).absoluteDir().filePath(name));
    if (save_file.isEmpty()) return;

    std::vector<std::string> paths;
    for (const QString& f : files) paths.push_back(f.toStdString());
    // A million metadata rows take seconds: they are converted on a helper
    // thread while this one keeps the window painted with the busy bar, and
    // ignores the user's input until the workbook is closed.
    TextFilesResult result;
    std::string failure;
    // Range 0..0 gives the busy bar; the stop button is hidden again because the helper thread
    // offers no way to cancel.
    show_progress(0);
    if (ui.stop_button) ui.stop_button->hide();  // there is nothing to cancel
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    // Everything is captured by reference; the join below happens before any of these locals go
    // out of scope.
    std::thread converter([&] {
        try {
            result = text_files_to_excel(paths, save_file.toStdString());
        } catch (const std::exception& e) {
            // The exception's text is carried back as a string, since an exception cannot cross
            // from this thread to the caller.
            failure = e.what();
        }
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    converter.join();
    QApplication::restoreOverrideCursor();
    hide_progress();
    if (!failure.empty()) {
        // Escaped because the text goes into an HTML message, where a path holding "<" would
        // otherwise be taken as markup.
        report_error(QString::fromStdString(failure).toHtmlEscaped());
        return;
    }

    // Files that gave no sheet are named, so that none goes missing unnoticed.
    QString message = QStringLiteral("Proceso concluido.<br><br>");
    if (!result.failures.empty()) {
        message += QStringLiteral("No se pudieron convertir estos archivos:");
        for (const TextFileFailure& f : result.failures)
            message += QStringLiteral("<br>") +
                       QString::fromStdString(f.file + ": " + f.reason).toHtmlEscaped();
        message += QStringLiteral("<br><br>");
    }
    message += QStringLiteral("¿Desea abrir el documento?");
    if (message_pop(message, true, QStringLiteral("Notificación"), QStringLiteral("Sí")))
        open_file(save_file);
    log_line("Proceso concluido.");
}

void Mainmenu::_on_progress(int current, int total) {
    if (!ui.progressBar) return;
    // The maximum is set on every notification, as the worker's total may differ from the file
    // count given to show_progress.
    ui.progressBar->setMaximum(total);
    ui.progressBar->setValue(current);
}

void Mainmenu::_on_status(const QString& text) {
    if (!ui.progressBar) return;
    // The percentage only while files are still being read; once the bar is
    // full the stage alone says what is going on.
    const bool filling = ui.progressBar->value() < ui.progressBar->maximum();
    // For example, with value 40 of 100 and the text "Leyendo", the bar reads "Leyendo 40%"; at
    // 100 of 100 it reads only "Leyendo".
    ui.progressBar->setFormat(filling ? text + QStringLiteral(" %p%") : text);
}

void Mainmenu::_on_no_cfdi() {
    hide_progress();
    log_line("No se encontró ningun CFDI.");
    message_pop(QStringLiteral("No se encontró ningun CFDI."));
}

void Mainmenu::_on_excel_finished(const QVariantMap& result) {
    hide_progress();
    QString message;
    // Said before the question, so that the user knows why "Estado" reads
    // "Validación fallida" before opening the workbook.
    const bool unreachable = result.value(QStringLiteral("status_unreachable")).toBool();
    if (unreachable) log_line(kStatusUnreachableMessage);
    const QString unreachable_text =
        unreachable ? QString::fromUtf8(kStatusUnreachableMessage).toHtmlEscaped() + QStringLiteral("<br>")
                    : QString();
    // Tables longer than a sheet went on to further sheets: said too, or the
    // user may take the first sheet for the whole table.
    QString continued_text;
    for (const QString& sentence : result.value(QStringLiteral("continued")).toStringList())
        continued_text += sentence.toHtmlEscaped() + QStringLiteral("<br>");
    // The tax calculation shows no counts: only the notices and the question.
    if (result.value(QStringLiteral("calculate")).toBool()) {
        message = QStringLiteral("Proceso concluido.<br><br>") + unreachable_text + continued_text +
                  QStringLiteral("¿Desea abrir el documento?");
    } else {
        // The same counts and wording as the command line's summary.
        ExportResult counts;
        // The counts travel in the QVariantMap as unsigned 64-bit values and are rebuilt into an
        // ExportResult for summary_lines.
        counts.directory_list_len = result.value(QStringLiteral("directory_list_len")).toULongLong();
        counts.global_len = result.value(QStringLiteral("global_len")).toULongLong();
        counts.withhold_len = result.value(QStringLiteral("withhold_len")).toULongLong();
        counts.error_len = result.value(QStringLiteral("error_len")).toULongLong();
        QStringList lines{QStringLiteral("Proceso concluido")};
        for (const std::string& line : summary_lines(export_counts(counts)))
            lines << QString::fromStdString(line);
        if (unreachable) lines << QString::fromUtf8(kStatusUnreachableMessage).toHtmlEscaped();
        message = lines.join(QStringLiteral("<br>")) + QStringLiteral("<br>") + continued_text +
                  QStringLiteral("¿Desea abrir el documento?");
    }
    if (message_pop(message, true, QStringLiteral("Notificación"), QStringLiteral("Sí")))
        open_file(result.value(QStringLiteral("save_file")).toString());
    log_line("Proceso concluido.");
}

void Mainmenu::_on_error(const QString& text) {
    hide_progress();
    report_error(text);
}

void Mainmenu::stop_worker() {
    // The stop button is hidden while idle; its key must not report a cancellation.
    if (!busy()) return;
    if (worker_running()) {
        // The wait blocks the window until the worker's thread returns, so no thread is left
        // running once "Proceso cancelado." appears.
        cancel_worker_();
        worker_->wait();
    }
    ++generation_;  // whatever the stopped worker still had queued is dropped
    hide_progress();
    message_pop(QStringLiteral("Proceso cancelado."));
}

void Mainmenu::mailto() {
    if (busy()) return;
    const bool send = message_pop(
        QStringLiteral("Estamos interesados en conocer la opinión de nuestros usuarios sobre "
                       "Dovrel CFDI. Si encuentras algún error o tienes alguna sugerencia, "
                       "envíanos tus comentarios por correo electrónico."),
        true, QStringLiteral("Dovrel CFDI. Sugerencias"), QStringLiteral("Enviar correo"),
        QStringLiteral("Regresar"));
    if (!send) return;
    // With no contact_email setting, an explanation is shown instead of opening a mail with an
    // empty addressee.
    const std::string address = settings::get("contact_email");
    if (address.empty()) {
        // A mail without an addressee would leave the user guessing.
        message_pop(QStringLiteral(
            "No hay un correo de contacto configurado.<br>El manual de usuario explica cómo "
            "configurarlo (ajuste <b>contact_email</b>)."));
        return;
    }
    open_file(QStringLiteral("mailto:") + QString::fromStdString(address));
}

void Mainmenu::documentation() {
    if (busy()) return;
    // Three sources in order: the documentation_url setting, then the HTML manual beside the
    // program, then the file server's PDF.
    const std::string address = settings::get("documentation_url");
    if (!address.empty()) {
        open_file(QString::fromStdString(address));
        return;
    }
    // The manual shipped with the program matches its version and opens
    // without a connection.
    const QString shipped = QDir(QCoreApplication::applicationDirPath()).filePath(kManualFile);
    if (QFileInfo::exists(shipped)) {
        open_file(shipped);
        return;
    }
    std::string server = settings::get("file_server_url");
    if (server.empty()) {
        message_pop(QStringLiteral("No se encontró el manual de usuario."));
        return;
    }
    while (!server.empty() && server.back() == '/') server.pop_back();
    open_file(QString::fromStdString(server + kManualPath));
}

}  // namespace dovrel
