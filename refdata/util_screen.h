// refdata/util_screen.h
//
// The utilities page (index 4): "Indicadores fiscales". Each button downloads
// one table of reference data off the UI thread, with the page's busy bar
// shown, and then asks where to write it.
#pragma once

#include <QWidget>
#include <functional>
#include <thread>

#include "forms/util_ui.h"
#include "refdata/banxico.h"
#include "refdata/indicadores.h"
#include "reports/report_table.h"

namespace dovrel {

class Util : public QWidget {
    Q_OBJECT
public:
    //! dof_table: waits for the start-up download of the DOF table and gives
    //! it (empty when that download failed); called off the UI thread.
    explicit Util(std::function<ReportTable()> dof_table, QWidget* parent = nullptr);
    //! Waits for a download still running (each has its time limit).
    ~Util() override;

    Ui_Util ui;

    //! "Tipo de cambio del dólar DOF a Excel": waits for the start-up load of
    //! the DOF table, then exports it.
    void tipo_cambio();
    //! "Tipos de cambio de otras divisas".
    void otras_divisas();
    void inpc();
    void udi();
    //! "Listado 69-B del CFF a Excel".
    void blacklist();
    //! The back button (or Shift+Esc): emits back.
    void return_to_menu();

    //! True from a button press until its command has ended (dialogs included).
    bool busy() const { return running_; }

signals:
    //! A command has ended, whatever its outcome.
    void command_finished();
    //! The user leaves the page; whoever holds the pages shows the next one.
    void back();

private:
    //! Runs job on a thread of its own; done gets its result on the UI thread.
    void run_download(std::function<RefdataDownload()> job, std::function<void(RefdataDownload&)> done);
    void sie_command(Indicador kind, std::function<RefdataDownload()> job);
    //! Save dialog, workbook, closing question and log line.
    void export_step(Indicador kind, const ReportTable& table);
    void show_busy(bool busy);

    std::function<ReportTable()> dof_table_;
    std::thread worker_;
    bool running_ = false;
};

}  // namespace dovrel
