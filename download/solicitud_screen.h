// download/solicitud_screen.h
//
// The download-request page (index 2): asks SAT for the CFDI or metadata the
// certificate's RFC issued or received in a period and keeps SAT's request
// identifier in a request file. Runs on the UI thread; the calls to SAT block
// it until they return.
#pragma once

#include <QDate>
#include <QWidget>

#include "forms/solicitud_ui.h"

namespace dovrel {

class Solicitud : public QWidget {
    Q_OBJECT
public:
    //! `hoy` is the day the program started: the latest date either field
    //! accepts, and the stamp of the request file names.
    explicit Solicitud(QWidget* parent = nullptr, QDate hoy = QDate::currentDate());

    Ui_Solicitud ui;

    void cer_directory();
    void key_directory();
    //! Checks the dates, names the request, applies the download ledger's
    //! guards (reuse, last request, refused), asks before replacing, sends
    //! and records SAT's answer in the ledger.
    void request();
    //! The back button (or Shift+Esc): emits back.
    void return_to_menu();

signals:
    //! The user leaves the page; whoever holds the pages shows the next one.
    void back();

private:
    QDate hoy_;
};

}  // namespace dovrel
