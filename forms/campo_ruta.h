// forms/campo_ruta.h
//
// The read-only field beside "Archivo .cer" and "Archivo .key". A FIEL path
// is far longer than the field: it is shown with its middle elided, so both
// the folder it starts with and the file name stay visible, and the whole
// path is the field's tooltip. text() keeps the whole path.
#pragma once

#include <QLineEdit>

namespace dovrel::forms {

class CampoRuta : public QLineEdit {
public:
    explicit CampoRuta(QWidget* parent = nullptr);

    //! What the field draws: the whole text when it fits, else the text
    //! elided in the middle to the field's width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect text_rect() const;
};

}  // namespace dovrel::forms
