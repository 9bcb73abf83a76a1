// forms/interaction_qt.h
//
// Every question the program puts to the user goes through one Interaction:
// the real one shows Qt dialogs; tests install a scripted one so that screen
// flows run unattended under the offscreen platform.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace dovrel {

class Interaction {
public:
    virtual ~Interaction() = default;
    //! Rich-text message; one button (Ok) or two (Ok and No). True for Ok.
    virtual bool message_pop(const QString& content, bool buttons, const QString& title,
                             const QString& ok, const QString& no) = 0;
    //! The RFC dialog: the text typed when accepted, nothing otherwise.
    virtual std::optional<QString> dialog_box(const QString& title) = 0;
    //! A folder chosen by the user; empty when cancelled.
    virtual QString existing_directory(QWidget* parent, const QString& caption) = 0;
    //! A save path chosen by the user; empty when cancelled.
    virtual QString save_file_name(QWidget* parent, const QString& caption,
                                   const QString& default_name, const QString& filter) = 0;
    //! Opens a file or address with the desktop's default handler; returns at once.
    virtual void open_file(const QString& target) = 0;
    //! Existing files chosen by the user, in the dialog's order; empty when cancelled.
    virtual QStringList open_file_names(QWidget* parent, const QString& caption, const QString& filter) {
        (void)parent, (void)caption, (void)filter;
        return {};
    }
    //! An existing file chosen by the user; empty when cancelled. Not pure, so
    //! that interactions written before it keep compiling (they get the real dialog).
    virtual QString open_file_name(QWidget* parent, const QString& caption, const QString& filter);
};

//! The dialogs as the user sees them.
class RealInteraction : public Interaction {
public:
    bool message_pop(const QString& content, bool buttons, const QString& title,
                     const QString& ok, const QString& no) override;
    std::optional<QString> dialog_box(const QString& title) override;
    QString existing_directory(QWidget* parent, const QString& caption) override;
    QString save_file_name(QWidget* parent, const QString& caption, const QString& default_name,
                           const QString& filter) override;
    void open_file(const QString& target) override;
    QStringList open_file_names(QWidget* parent, const QString& caption, const QString& filter) override;
};

//! The current interaction (a RealInteraction unless a test installed another).
Interaction& interaction();
//! Installs an interaction; nullptr restores the real one. Not owned.
void set_interaction(Interaction* replacement);

// The program-wide helpers, forwarding to the current interaction.
bool message_pop(const QString& content, bool buttons = false,
                 const QString& title = QStringLiteral("Notificación"),
                 const QString& ok = QStringLiteral("Aceptar"), const QString& no = QString());
std::optional<QString> dialog_box(const QString& title);
void open_file(const QString& target);
//! Asks where to save a workbook, starting at suggested: the path, with
//! ".xlsx" added when the dialog left it out, or empty (after logging
//! "Proceso cancelado.") when the user cancelled.
QString ask_workbook_path(QWidget* parent, const QString& suggested);

}  // namespace dovrel
