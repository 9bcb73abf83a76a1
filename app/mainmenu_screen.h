// app/mainmenu_screen.h
//
// The main menu page (index 1 of the screen stack) and its commands: the
// folder exports run in a background worker while the page shows progress
// and refuses other work.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <memory>

#include "forms/menu_ui.h"

class QStackedWidget;
class QThread;

namespace dovrel {

class Mainmenu : public QWidget {
    Q_OBJECT
public:
    //! Page indices of the screen stack, as start-up adds the pages.
    enum Page { login_widget = 0, menu_widget = 1, request_widget = 2, validate_widget = 3,
                util_widget = 4 };

    explicit Mainmenu(QStackedWidget* stack, QWidget* parent = nullptr);
    ~Mainmenu() override;

    Ui_Menu ui;

    //! "CFDI a Excel" (calculate false) or "Calcular impuestos con CFDI" (true).
    void xml_to_excel(bool calculate = false);
    //! "CFDI a PDF": a PDF beside every XML file of a folder, in a PdfExportWorker.
    void xml_to_pdf();
    //! "Metadata o data stage a Excel": chosen text files to one workbook,
    //! converted on a helper thread while the window shows the busy bar; files
    //! that could not be converted are named in the closing message.
    void file_to_excel();
    //! Cancels the running worker, waits for its thread and reports the cancellation.
    void stop_worker();
    //! The suggestions dialog and its mail link.
    void mailto();
    //! Opens the user manual: the `documentation_url` setting when set,
    //! otherwise the manual shipped beside the program.
    void documentation();

    //! The folder chooser; empty when cancelled.
    QString get_files();
    //! Every ".xml" file (any letter case) under folder, then logs "Proceso iniciado.".
    QStringList get_directory(const QString& folder);

    //! Busy state: bar and stop button shown, the seven command buttons disabled.
    void show_progress(int total);
    void hide_progress();
    //! True while the bar is shown (the menu's busy state).
    bool busy() const;
    //! The last worker started, kept until the next command replaces it.
    QThread* current_worker() const { return worker_.get(); }

    // Worker notifications (UI thread).
    void _on_progress(int current, int total);
    //! The stage the worker is in, shown on the bar, so that the bar does not
    //! look frozen at 100 % while the workbook is written.
    void _on_status(const QString& text);
    void _on_no_cfdi();
    void _on_excel_finished(const QVariantMap& result);
    void _on_error(const QString& text);
    //! The PDF run ended: "Proceso concluido." with the PDFs written and the
    //! files that got none.
    void _on_pdf_finished(qulonglong written, qulonglong without);

private:
    void show_page(Page page);
    bool worker_running() const;
    void wait_for_exchange_rates();

    QStackedWidget* stack_;
    std::unique_ptr<QThread> worker_;
    std::function<void()> cancel_worker_;
    // Notifications carry the generation of the worker that sent them, so that a
    // worker stopped by the user cannot report after "Proceso cancelado.".
    unsigned generation_ = 0;
    // Set while the command waits for the exchange-rate load: the wait keeps
    // processing events, so a second command must not start meanwhile.
    bool starting_ = false;
};

}  // namespace dovrel
