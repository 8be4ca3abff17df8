#pragma once

#include <QWidget>

#include <functional>

class QBoxLayout;
class QPushButton;

// The tray panel's suggestion of a better speech engine: a small card tinted
// blue with a title, a line of explanation and two answers, "open the engine
// settings" and "later". The panel decides when the card shows and what
// each answer does (both put the hint away for good); the card only calls
// the action of the button pressed. Main thread.
class EngineHintRow : public QWidget {
    Q_OBJECT
public:
    EngineHintRow(std::function<void()> onOpenSettings, std::function<void()> onDismiss, QWidget* parent = nullptr);

    QPushButton* openButton() const { return open_; }
    QPushButton* laterButton() const { return later_; }
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Side by side where both fit, one below the other where not (a larger
    // font); no button is ever narrower than its title.
    void arrangeButtons(int width);
    QBoxLayout* buttons_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* later_ = nullptr;
};
