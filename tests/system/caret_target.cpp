// A tiny separate program for the caret-context tests: shows a line edit
// with the given text and caret (or selection) in an active window, with
// its accessibility tree on the accessibility bus (the test starts it with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1), and prints "ready" once
// the line edit has the keyboard focus. Runs until it is terminated.
//
//   caret_target <text> <caret> [<selection start> <selection length>]

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) return 2;
    QLineEdit field;
    field.setText(arguments.at(1));
    if (arguments.size() >= 5) field.setSelection(arguments.at(3).toInt(), arguments.at(4).toInt());
    else field.setCursorPosition(arguments.at(2).toInt());
    field.resize(400, 40);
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
    return app.exec();
}
