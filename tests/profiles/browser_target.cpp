// A small stand-in for a web browser, for the profile tests: a main window
// whose windows carry the WM_CLASS class given on the command line (as a
// browser's do), with an address bar in its toolbar and a page area below.
// Started with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, it shows its widgets on
// the accessibility bus as a browser shows its address bar. It prints
// "ready" once its window is active. Runs until it is terminated.
//
//   browser_target <window class> <address bar text>
//
// Commands on standard input, one a line: "address <text>" puts another
// text in the address bar; "raise" asks for the window to be activated.

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) return 2;
    // The window class is the application name, read when the first window is made.
    QCoreApplication::setApplicationName(arguments.at(1));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Page - ") + arguments.at(1));
    auto* toolbar = window.addToolBar(QStringLiteral("Navigation"));
    auto* address = new QLineEdit(arguments.at(2));
    address->setAccessibleName(QStringLiteral("Address"));
    toolbar->addWidget(address);
    auto* page = new QTextEdit;
    page->setAccessibleName(QStringLiteral("Page"));
    window.setCentralWidget(page);
    window.resize(640, 400);
    window.show();
    window.activateWindow();
    page->setFocus();

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (window.isActiveWindow()) {
            std::puts("ready");
            std::fflush(stdout);
            poll.stop();
        }
    });
    poll.start(20);

    QByteArray input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            commands.setEnabled(false);
            return;
        }
        input.append(buffer, n);
        for (qsizetype end = input.indexOf('\n'); end >= 0; end = input.indexOf('\n')) {
            const QByteArray command = input.left(end).trimmed();
            input.remove(0, end + 1);
            if (command.startsWith("address ")) {
                address->setText(QString::fromUtf8(command.mid(8)));
                std::puts("changed");
                std::fflush(stdout);
            } else if (command == "raise") {
                window.raise();
                window.activateWindow();
            }
        }
    });
    return app.exec();
}
