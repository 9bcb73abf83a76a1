// tests/gui_support.h
//
// What the screen tests share: one QApplication for the process, a scripted
// Interaction that answers the program's dialogs from a queue and records
// everything shown, a helper that acts on a real modal dialog once it is
// open, and a capture of the log lines.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log_line.h"
#include "forms/interaction_qt.h"

namespace dovrel::test {

//! The process's QApplication, created on first use (tests link gtest_main,
//! so no test file has a main of its own).
//! It is never destroyed: a QApplication torn down among the static
//! destructors at exit outlives parts of Qt it needs and crashes.
inline QApplication& gui_app() {
    static int argc = 1;
    static char arg0[] = "gui_test";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

//! One dialog or desktop request the program made.
struct Shown {
    enum Kind { Message, Rfc, Directory, SaveFile, Open, OpenFiles, OpenFile };
    Kind kind = Message;
    QString title;    //!< message or RFC dialog title; caption of file dialogs
    QString text;     //!< message content; default name of a save dialog; opened target
    bool two_buttons = false;
    QString ok, no;   //!< button texts of a message
    QString filter;   //!< save dialog filter
};

//! Answers dialogs from a queue of expected calls.
//!
//! Queue one answer per dialog the flow is expected to show, in order:
//!   ScriptedInteraction ui;              // installed until it goes out of scope
//!   ui.expect_message(false);            // e.g. "Cancelar" on a two-button question
//!   ui.expect_directory("/tmp/in");
//!   ... drive the screen ...
//!   EXPECT_TRUE(ui.done());
//!   EXPECT_EQ(ui.messages(), QStringList{...});
//! A one-button message is acknowledged without using the queue unless a
//! message answer is next in it (callers ignore its answer); any other call
//! with nothing queued,
//! or of a different kind than the one queued, fails the test and gets the
//! "cancelled" answer. open_file never needs an answer: it is recorded in
//! `shown` and `opened`, and `on_open` (if set) runs.
class ScriptedInteraction : public Interaction {
public:
    ScriptedInteraction() { set_interaction(this); }
    ~ScriptedInteraction() override { set_interaction(nullptr); }
    ScriptedInteraction(const ScriptedInteraction&) = delete;
    ScriptedInteraction& operator=(const ScriptedInteraction&) = delete;

    ScriptedInteraction& expect_message(bool accept) { return push({Shown::Message, accept}); }
    ScriptedInteraction& expect_rfc(std::optional<QString> typed) {
        Answer a{Shown::Rfc};
        a.rfc = std::move(typed);
        return push(a);
    }
    ScriptedInteraction& expect_directory(QString path) {
        Answer a{Shown::Directory};
        a.path = std::move(path);
        return push(a);
    }
    ScriptedInteraction& expect_save_file(QString path) {
        Answer a{Shown::SaveFile};
        a.path = std::move(path);
        return push(a);
    }
    ScriptedInteraction& expect_open_files(QStringList paths) {
        Answer a{Shown::OpenFiles};
        a.paths = std::move(paths);
        return push(a);
    }

    ScriptedInteraction& expect_open_file(QString path) {
        Answer a{Shown::OpenFile};
        a.path = std::move(path);
        return push(a);
    }

    //! True when every queued answer was used.
    bool done() const { return queue_.empty(); }
    //! Contents of all messages shown, in order.
    QStringList messages() const {
        QStringList out;
        for (const auto& s : shown)
            if (s.kind == Shown::Message) out << s.text;
        return out;
    }
    //! Titles of all messages shown, in order.
    QStringList message_titles() const {
        QStringList out;
        for (const auto& s : shown)
            if (s.kind == Shown::Message) out << s.title;
        return out;
    }

    std::vector<Shown> shown;       //!< every call, in order
    QStringList opened;             //!< targets of open_file
    std::function<void(const QString&)> on_open;

    bool message_pop(const QString& content, bool buttons, const QString& title,
                     const QString& ok, const QString& no) override {
        Shown s{Shown::Message, title, content, buttons, ok, no, {}};
        shown.push_back(s);
        if (!buttons && (queue_.empty() || queue_.front().kind != Shown::Message)) return true;
        return take(Shown::Message, "message_pop: " + content).accept;
    }
    std::optional<QString> dialog_box(const QString& title) override {
        shown.push_back({Shown::Rfc, title, {}, false, {}, {}, {}});
        Answer a = take(Shown::Rfc, "dialog_box: " + title);
        return a.kind == Shown::Rfc ? a.rfc : std::nullopt;
    }
    QString existing_directory(QWidget*, const QString& caption) override {
        shown.push_back({Shown::Directory, caption, {}, false, {}, {}, {}});
        return take(Shown::Directory, "existing_directory: " + caption).path;
    }
    QString save_file_name(QWidget*, const QString& caption, const QString& default_name,
                           const QString& filter) override {
        shown.push_back({Shown::SaveFile, caption, default_name, false, {}, {}, filter});
        return take(Shown::SaveFile, "save_file_name: " + caption).path;
    }
    QStringList open_file_names(QWidget*, const QString& caption, const QString& filter) override {
        shown.push_back({Shown::OpenFiles, caption, {}, false, {}, {}, filter});
        return take(Shown::OpenFiles, "open_file_names: " + caption).paths;
    }
    QString open_file_name(QWidget*, const QString& caption, const QString& filter) override {
        shown.push_back({Shown::OpenFile, caption, {}, false, {}, {}, filter});
        return take(Shown::OpenFile, "open_file_name: " + caption).path;
    }
    void open_file(const QString& target) override {
        shown.push_back({Shown::Open, {}, target, false, {}, {}, {}});
        opened << target;
        if (on_open) on_open(target);
    }

private:
    struct Answer {
        Shown::Kind kind;
        bool accept = false;
        std::optional<QString> rfc;
        QString path;
        QStringList paths;
    };

    ScriptedInteraction& push(Answer a) {
        queue_.push_back(std::move(a));
        return *this;
    }

    Answer take(Shown::Kind kind, const QString& what) {
        if (queue_.empty()) {
            ADD_FAILURE() << "unexpected dialog, nothing queued: " << what.toStdString();
            return Answer{kind};
        }
        Answer a = queue_.front();
        queue_.pop_front();
        if (a.kind != kind) {
            ADD_FAILURE() << "dialog of another kind than queued: " << what.toStdString();
            return Answer{kind};
        }
        return a;
    }

    std::deque<Answer> queue_;
};

//! Runs `act` on the first modal widget that opens within `timeout_ms`
//! (polled from the event loop, so call it just before the code that calls
//! exec()). The action should close the dialog (click, key, reject).
inline void when_modal_opens(std::function<void(QWidget*)> act, int timeout_ms = 5000) {
    auto* timer = new QTimer;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, act, timeout_ms] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(modal);
        } else if (clock->elapsed() > timeout_ms) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal dialog opened";
        }
    });
    timer->start(20);
}

//! Collects log lines while alive (the log has one sink for the process).
class LogCapture {
public:
    LogCapture() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines_store().clear();
        }
        set_log_sink(&LogCapture::sink);
    }
    ~LogCapture() { set_log_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    //! Whole lines as written, line end included.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines_store();
    }
    //! The messages: each line without its time stamp and line end. The stamp
    //! ends at the AM/PM marker, so the message starts after the first blank
    //! that follows the seconds.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (std::string line : lines()) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            out.push_back(strip_stamp(line));
        }
        return out;
    }
    bool contains(const std::string& message) const {
        for (const auto& m : messages())
            if (m == message) return true;
        return false;
    }

    //! "2025 Dec 14, 03:15:42 PM Proceso concluido." -> "Proceso concluido."
    //! Lines without a stamp come back unchanged.
    static std::string strip_stamp(const std::string& line) {
        // A stamp has "hh:mm:ss" after the first ", " and one word after it.
        auto comma = line.find(", ");
        if (comma == std::string::npos || comma + 10 > line.size()) return line;
        const std::string clock = line.substr(comma + 2, 8);
        if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return line;
        auto marker_end = line.find(' ', comma + 11);
        return marker_end == std::string::npos ? std::string() : line.substr(marker_end + 1);
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines_store() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex());
        lines_store().push_back(line);
    }
};

//! Which way the arrow drawn on a widget points, read from a grab of it: the
//! pixels at least `ink` grey form the arrow, and its head is the taller
//! half (the shaft is thin). -1: head on the left, +1: head on the right,
//! 0: no arrow drawn.
inline int arrow_head_side(QWidget* widget, int ink = 150) {
    const QImage shot = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto column = [&](int x) {
        int n = 0;
        for (int y = 0; y < shot.height(); ++y) n += qGray(shot.pixel(x, y)) >= ink;
        return n;
    };
    int first = -1, last = -1;
    for (int x = 0; x < shot.width(); ++x)
        if (column(x) > 0) {
            if (first < 0) first = x;
            last = x;
        }
    if (first < 0 || last - first < 4) return 0;
    const int middle = (first + last) / 2;
    int left = 0, right = 0;
    for (int x = first; x <= last; ++x) {
        int& half = x < middle ? left : right;
        half = std::max(half, column(x));
    }
    return left > right ? -1 : right > left ? 1 : 0;
}

}  // namespace dovrel::test
