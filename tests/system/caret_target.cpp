// A tiny separate program for the caret-context and paste tests: shows a line
// edit with the given text and caret (or selection) in an active window, with
// its accessibility tree on the accessibility bus (the test starts it with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1), and prints "ready" once the line edit
// has the keyboard focus. Runs until it is terminated.
//
//   caret_target <text> <caret> [<selection start> <selection length>]
//
// After every change of a field's text it prints "text <window> <base64 of
// the UTF-8 text>" (window 1, or 2 for the second window), so a test sees
// exactly what arrived where. Commands on standard input, one a line:
// "second" opens a second top-level window with an empty field of its own
// (the same program, the same process), "close" closes the first window.
// Every key pressed in a field other than a modifier key is printed as
// "key <window> <key in portable text>" ("key 1 Esc", "key 1 Alt+Q").

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

class KeyReporter : public QObject {
public:
    explicit KeyReporter(int window, QObject* parent) : QObject(parent), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const int code = key->key();
            const bool isModifierKey = code == Qt::Key_Shift || code == Qt::Key_Control || code == Qt::Key_Alt ||
                                       code == Qt::Key_Meta || code == Qt::Key_Super_L || code == Qt::Key_Super_R ||
                                       code == Qt::Key_AltGr || code == Qt::Key_CapsLock;
            if (!isModifierKey) {
                const QString text = QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText);
                std::printf("key %d %s\n", window_, text.toUtf8().constData());
                std::fflush(stdout);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int window_;
};

void reportChanges(QLineEdit& field, int window) {
    QObject::connect(&field, &QLineEdit::textChanged, [window](const QString& text) {
        std::printf("text %d %s\n", window, text.toUtf8().toBase64().constData());
        std::fflush(stdout);
    });
    field.installEventFilter(new KeyReporter(window, &field));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) return 2;
    QLineEdit field;
    field.setText(arguments.at(1));
    if (arguments.size() >= 5) field.setSelection(arguments.at(3).toInt(), arguments.at(4).toInt());
    else field.setCursorPosition(arguments.at(2).toInt());
    field.resize(400, 40);
    reportChanges(field, 1);
    field.show();
    field.activateWindow();
    field.setFocus();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (field.hasFocus() && field.isActiveWindow()) {
            std::puts("ready");
            std::fflush(stdout);
            poll.stop();
        }
    });
    poll.start(20);

    std::unique_ptr<QLineEdit> second;
    QByteArray input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            commands.setEnabled(false);
            return;
        }
        input.append(buffer, n);
        for (qsizetype end = input.indexOf('\n'); end >= 0; end = input.indexOf('\n')) {
            const QByteArray command = input.left(end).trimmed();
            input.remove(0, end + 1);
            if (command == "second" && !second) {
                second = std::make_unique<QLineEdit>();
                second->resize(400, 40);
                second->move(0, 200);
                reportChanges(*second, 2);
                second->show();
            } else if (command == "close") {
                field.close();
            }
        }
    });
    return app.exec();
}
