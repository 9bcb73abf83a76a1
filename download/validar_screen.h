// download/validar_screen.h
//
// The request-verification page (index 3): lists the request files of the
// certificate's RFC, verifies the selected request once or every 20 seconds
// (the UI keeps working during the waits), and downloads and unpacks the
// packages of a finished request. Runs on the UI thread, which waits for the
// download and unpacking threads without processing events.
#pragma once

#include <QWidget>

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
};

}  // namespace dovrel
