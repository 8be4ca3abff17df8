// The program's floating panels in a process of their own, started in a
// Wayland session with XWayland beside it, as the program starts there: the
// window platform is chosen as the program chooses it (DesktopSession), and
// the panels are the program's own FloatingPanelWindow. Commands on standard
// input, one a line:
//   indicator   shows a panel that never takes the keyboard (the recording
//               indicator's kind); "indicator shown <unmanaged 0|1>" once the
//               compositor shows it
//   hide        hides it again; "indicator hidden"
//   preview     shows a panel that takes the keyboard (the preview's kind)
//               with a text field; "preview focus" once the field has the
//               keyboard, "preview text <base64>" at each change
// It starts with "ready <Qt platform>".

#include "platform/desktop_session.h"
#include "ui/panels/floating_panel_window.h"

#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QByteArray& line) {
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A drawn pill, as an indicator draws one.
class Pill : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(30, 30, 30));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
    }
};

class Field : public QLineEdit {
protected:
    void focusInEvent(QFocusEvent* event) override {
        QLineEdit::focusInEvent(event);
        say("preview focus");
    }
};

// Says `line` once `window` is on screen.
void onceShown(FloatingPanelWindow* window, QByteArray line) {
    auto* timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [window, timer, line] {
        if (!window->windowHandle() || !window->windowHandle()->isExposed()) return;
        timer->deleteLater();
        say(line);
    });
    timer->start(20);
}

}  // namespace

int main(int argc, char** argv) {
    DesktopSession::chooseWindowPlatform();
    QApplication app(argc, argv);
    FloatingPanelWindow* indicator = nullptr;
    FloatingPanelWindow* preview = nullptr;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (got <= 0) {
            app.quit();
            return;
        }
        for (const QByteArray& command : QByteArray(buffer, int(got)).split('\n')) {
            if (command == "indicator") {
                if (!indicator) {
                    indicator = new FloatingPanelWindow(QSize(220, 56));
                    indicator->setContent(new Pill);
                    indicator->move(500, 700);
                }
                indicator->orderFront();
                onceShown(indicator, "indicator shown " + QByteArray(indicator->isUnmanaged() ? "1" : "0"));
            } else if (command == "hide" && indicator) {
                indicator->hide();
                say("indicator hidden");
            } else if (command == "preview") {
                if (!preview) {
                    preview = new FloatingPanelWindow(QSize(420, 120), AnimationClock::steady(),
                                                      FloatingPanelWindow::Focus::takesFocus);
                    auto* card = new QWidget;
                    card->setAutoFillBackground(true);
                    auto* layout = new QVBoxLayout(card);
                    auto* field = new Field;
                    layout->addWidget(field);
                    QObject::connect(field, &QLineEdit::textChanged,
                                     [](const QString& text) { say("preview text " + text.toUtf8().toBase64()); });
                    preview->setContent(card);
                    preview->move(400, 300);
                    field->setFocus();
                }
                preview->makeKeyAndOrderFront();
            }
        }
    });
    say("ready " + QGuiApplication::platformName().toUtf8());
    return app.exec();
}
