/*
 * Turns left-button and Space events into pairs of holdStarted and holdEnded. Only startHold and
 * endHold change held_, and both leave it alone when it already has the wanted value, so the two
 * signals strictly alternate. A release merely starts the grace timer: a press before it runs out
 * stops it, otherwise its timeout calls endHold. Losing the focus or being disabled can end the
 * hold without that wait.
 */
#include "ui/onboarding/hold_button.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

HoldButton::HoldButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    releaseGrace_ = new QTimer(this);
    releaseGrace_->setSingleShot(true);
    releaseGrace_->setInterval(kReleaseGraceMs);
    connect(releaseGrace_, &QTimer::timeout, this, &HoldButton::endHold);
}

void HoldButton::startHold(bool byKey) {
    if (held_) return;
    held_ = true;
    heldByKey_ = byKey;
    setDown(true);
    emit holdStarted();
}

void HoldButton::endHold() {
    // A timer left running after an early end would make the next press pass for a continuation
    // and start nothing.
    releaseGrace_->stop();
    if (!held_) return;
    held_ = false;
    setDown(false);
    emit holdEnded();
}

void HoldButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The press that follows a release at once: the hold goes on.
    if (releaseGrace_->isActive()) {
        releaseGrace_->stop();
        return;
    }
    // Checked only for a new hold; a press that continues one counts wherever it lands.
    if (!hitButton(event->position().toPoint())) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    startHold(false);
}

// The hold goes on wherever the pointer moves until the button comes up.
void HoldButton::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void HoldButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && held_) releaseGrace_->start();
}

void HoldButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Space) {
        QAbstractButton::keyPressEvent(event);
        return;
    }
    event->accept();
    // The press that follows a repeat's release: the hold goes on.
    if (releaseGrace_->isActive()) {
        releaseGrace_->stop();
        return;
    }
    // A repeat starts nothing, so a Space still down after its hold was ended cannot begin
    // another.
    if (!event->isAutoRepeat()) startHold(true);
}

void HoldButton::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Space) {
        QAbstractButton::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (!event->isAutoRepeat() && held_) releaseGrace_->start();
}

void HoldButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    // A mouse hold survives this while the left button is down; if it is already up, the rest of
    // the grace time is skipped.
    if (held_ && (heldByKey_ || !(QApplication::mouseButtons() & Qt::LeftButton))) endHold();
    update();
}

void HoldButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange && !isEnabled()) endHold();
}
