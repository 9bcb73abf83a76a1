/*
 * Implements the dialogs behind Interaction and the program-wide helpers that route through
 * whichever interaction is current. interaction() returns the replacement stored by
 * set_interaction when there is one, else a function-static RealInteraction. message_pop,
 * dialog_box, open_file and ask_workbook_path all call through it, so installing a replacement
 * reroutes every one of them at once. RealInteraction builds each dialog on the stack, runs it
 * modally and returns the user's answer when it closes.
 */
#include "forms/interaction_qt.h"

#include "base/log_line.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace dovrel {

namespace {

// Not owned; null means the real interaction is in use. Only set_interaction writes it, and every
// interaction() call reads it.
Interaction* g_replacement = nullptr;

// Resolved against the folder that holds the executable, not the working directory, so the icon is
// found however the program was started.
QIcon window_icon() {
    return QIcon(QDir(QCoreApplication::applicationDirPath()).filePath("Dovrel.ico"));
}

}  // namespace

bool RealInteraction::message_pop(const QString& content, bool buttons, const QString& title,
                                  const QString& ok, const QString& no) {
    QMessageBox box;
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowIcon(window_icon());
    box.setContentsMargins(0, 0, 18, 0);
    box.setStyleSheet("font-size: 11px;");
    // Rich text, so callers may put markup such as line breaks or links into content.
    box.setTextFormat(Qt::RichText);
    box.setWindowTitle(title);
    box.setText(content);
    box.setStandardButtons(buttons ? (QMessageBox::Ok | QMessageBox::No) : QMessageBox::Ok);
    QAbstractButton* ok_button = box.button(QMessageBox::Ok);
    ok_button->setText(ok);
    // Without a choice there is no No button, so its label is touched only when buttons is true,
    // and only when a label was given; otherwise the standard text stays.
    if (buttons && !no.isEmpty()) box.button(QMessageBox::No)->setText(no);
    // Escape and the window's close box answer No when there is a choice, and
    // simply acknowledge a one-button message.
    box.setEscapeButton(buttons ? box.button(QMessageBox::No) : ok_button);
    // Enter answers Ok in both layouts.
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    // Escape counts as a click on the escape button. A one-button message therefore returns true,
    // while Escape or No in a two-button message returns false.
    return box.clickedButton() == ok_button;
}

std::optional<QString> RealInteraction::dialog_box(const QString& title) {
    QDialog dialog;
    dialog.setWindowIcon(window_icon());
    dialog.setStyleSheet("font-size: 11px;");
    dialog.setWindowTitle(title);
    // The layout, label, field and button box are all children of the stack dialog, so they are
    // destroyed with it when the function returns.
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel("Introduce el RFC del contribuyente:", &dialog);
    label->setObjectName("rfc_label");
    auto* field = new QLineEdit(&dialog);
    field->setObjectName("rfc_input");
    // Limited to 13 characters, the same limit as the form's RFC field.
    field->setMaxLength(13);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    box->setObjectName("buttonBox");
    // Only accepted is wired. Escape or the close box reject, which yields nullopt below. An
    // accepted empty field yields an empty string, not nullopt.
    QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(label);
    layout->addWidget(field);
    layout->addWidget(box);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return field->text();
}

QString RealInteraction::existing_directory(QWidget* parent, const QString& caption) {
    return QFileDialog::getExistingDirectory(parent, caption);
}

QString RealInteraction::save_file_name(QWidget* parent, const QString& caption,
                                        const QString& default_name, const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, default_name, filter);
}

QStringList RealInteraction::open_file_names(QWidget* parent, const QString& caption,
                                             const QString& filter) {
    return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
}

// The base class's own definition: the real file dialog, used by any interaction that does not
// override it.
QString Interaction::open_file_name(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

void RealInteraction::open_file(const QString& target) {
#if defined(Q_OS_WIN)
    // The shell's default open action: a path runs or opens its file, an
    // address opens in the browser.
    const bool is_address = target.contains("://") || target.startsWith("mailto:");
    // A plain path is turned into a file URL, so a drive letter or spaces are not parsed as an
    // address.
    QDesktopServices::openUrl(is_address ? QUrl(target) : QUrl::fromLocalFile(target));
#elif defined(Q_OS_MACOS)
    // Launched detached: the call returns without waiting for the handler, as the interface
    // promises.
    QProcess::startDetached("open", {target});
#else
    QProcess::startDetached("xdg-open", {target});
#endif
}

Interaction& interaction() {
    // Built on the first call and kept until exit; installing a replacement never destroys it.
    static RealInteraction real;
    return g_replacement ? *g_replacement : real;
}

// Stores the pointer only. The caller must keep the object alive while it is installed and pass
// nullptr before destroying it.
void set_interaction(Interaction* replacement) { g_replacement = replacement; }

bool message_pop(const QString& content, bool buttons, const QString& title, const QString& ok,
                 const QString& no) {
    return interaction().message_pop(content, buttons, title, ok, no);
}

std::optional<QString> dialog_box(const QString& title) {
    return interaction().dialog_box(title);
}

void open_file(const QString& target) { interaction().open_file(target); }

QString ask_workbook_path(QWidget* parent, const QString& suggested) {
    QString path = interaction().save_file_name(parent, QStringLiteral("Guardar como"), suggested,
                                                QStringLiteral("Libro de Excel (*.xlsx)"));
    // A cancelled dialog gives an empty path, which is returned unchanged so callers can test
    // isEmpty.
    if (path.isEmpty()) {
        log_line("Proceso cancelado.");
        return path;
    }
    // Not every platform's dialog adds the filter's extension; without it the
    // desktop would not open the workbook in the spreadsheet program.
    if (!path.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive)) path += QStringLiteral(".xlsx");
    // For example "reporte" becomes "reporte.xlsx", while "reporte.XLSX" is kept as is, because
    // the check ignores case.
    return path;
}

}  // namespace dovrel
