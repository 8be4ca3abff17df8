#pragma once

#include <QWidget>

#include <functional>

class QPushButton;

// The content of the "intel-arch-warning" window, offered once on a machine
// whose processor the program is not built for: a short explanation and an
// acknowledge button, which records "intelArchWarningShown" so the warning
// is not offered again, and closes the window.
class IntelArchWarningView : public QWidget {
    Q_OBJECT
public:
    explicit IntelArchWarningView(std::function<void()> dismiss, QWidget* parent = nullptr);

    // "intelArchWarningShown" (default false).
    static bool warningShown();
    // What the acknowledge button does.
    void acknowledge();

private:
    std::function<void()> dismiss_;
    QPushButton* acknowledgeButton_ = nullptr;
};
