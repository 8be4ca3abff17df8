// The application a dictation types into, as a separate program: one text
// field in an active window (its accessibility tree on the accessibility bus
// when started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1). It prints "ready"
// once the field has the keyboard focus, "text <base64 of the UTF-8
// text>" after every change of its text, so the test sees exactly what
// arrived, and "active" or "inactive" whenever its window gains or loses the
// keyboard. Runs until it is terminated. With --read-only the field takes
// no paste: it never reads the clipboard.

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWindow>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit field;
    field.setReadOnly(app.arguments().contains(QStringLiteral("--read-only")));
    field.resize(600, 40);
    field.show();
    field.activateWindow();
    field.setFocus();
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text %s\n", text.toUtf8().toBase64().constData());
        std::fflush(stdout);
    });
    QObject::connect(&app, &QApplication::focusWindowChanged, [](QWindow* window) {
        std::puts(window ? "active" : "inactive");
        std::fflush(stdout);
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (field.hasFocus() && field.isActiveWindow()) {
            std::puts("ready");
            std::fflush(stdout);
            poll.stop();
        }
    });
    poll.start(20);
    return app.exec();
}
