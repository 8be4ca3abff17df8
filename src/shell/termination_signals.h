#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// The signals with which the desktop ends a program (SIGTERM at a logout or
// a shutdown, SIGHUP when the session goes away, SIGINT from a terminal)
// become an ordinary end of the event loop: the handler only writes the
// signal's number into a pipe (async-signal-safe), and the notifier on the
// pipe's other end, on the main thread, emits received(). The program then
// ends as after Quit, so what is under way is kept (see
// AppViewModel::applicationWillTerminate()).
//
// One instance per process at a time; the signals' earlier handlers are put
// back when it is destroyed. Main thread only.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Whether the handlers are in place (false when the pipe could not be made).
    bool isInstalled() const { return installed_; }

signals:
    // On the main thread, once per signal that arrived.
    void received(int signalNumber);

private:
    void drain();

    bool installed_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
};
