// download/validar_screen.h
//
// The request-verification page (index 3): lists the request files of the
// certificate's RFC, verifies the selected request once or every 20 seconds
// (the UI keeps working during the waits), and downloads and unpacks the
// packages of a finished request. Runs on the UI thread, which waits for the
// download and unpacking threads without processing events. Each listed
// request shows what the download ledger knows of it in its tooltip, and
// every verification and download is recorded there.
#pragma once

#include <QWidget>

#include <memory>

#include "download/ledger.h"
#include "forms/validar_ui.h"

namespace dovrel {

class Validar : public QWidget {
    Q_OBJECT
public:
    explicit Validar(QWidget* parent = nullptr);

    Ui_Validar ui;
    //! Set while a repeated verification runs.
    bool loop = false;

    void cer_directory();
    void key_directory();
    void refresh();
    void delete_request();
    void valitade_request(bool repeat);
    void stop();
    //! The controls back to rest (the stop button hidden).
    void close_loop();
    //! The back button (or Shift+Esc): emits back.
    void return_to_menu();

signals:
    //! The user leaves the page; whoever holds the pages shows the next one.
    void back();

private:
    void listar();
    void back_to_rest();
    //! Each listed request's state from the download ledger, as its tooltip.
    void annotate();
    //! The download ledger, or none when it cannot be opened (said once per page).
    std::unique_ptr<Ledger> open_ledger();

    bool ledger_warned_ = false;
};

}  // namespace dovrel
