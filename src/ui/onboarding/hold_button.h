#pragma once

#include <QAbstractButton>

class QTimer;

// A round record button of the first run that is held, not clicked: a press
// of the left mouse button on it, or Space while it has the focus, starts a
// hold; letting go ends it. Subclasses draw it and say where it takes the
// pointer (hitButton).
//
// A release waits kReleaseGraceMs for a press that follows at once before it
// ends the hold: some X servers report a held key's repeats as a release and
// a press, and some window managers take the first click on a window for
// themselves and hand it on as a press, a release and a press again; without
// the wait one hold would record in pieces. A Space hold ends with the focus
// (its release would go elsewhere and the microphone stay on); a mouse hold
// keeps the pointer's grab and ends with its release. Disabling the button
// ends a hold.
class HoldButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit HoldButton(QWidget* parent = nullptr);
    static constexpr int kReleaseGraceMs = 60;
    bool isHeld() const { return held_; }

signals:
    void holdStarted();
    void holdEnded();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startHold(bool byKey);
    void endHold();

    QTimer* releaseGrace_ = nullptr;
    bool held_ = false;
    bool heldByKey_ = false;  // a Space hold, not the mouse's
};
