#pragma once

#include "ui/indicators/animation_clock.h"
#include "ui/panels/floating_panel_window.h"

#include <QObject>
#include <QPointer>
#include <QSize>

#include <functional>

class QPushButton;

// The body of a prompt card: a rounded card of the window colour (radius
// 16). Return presses the focused answer, else the main one; Escape presses
// the one that puts the card away for now.
class PromptCard : public QWidget {
    Q_OBJECT
public:
    explicit PromptCard(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void setAnswers(QPushButton* main, QPushButton* escape);
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* main_ = nullptr;
    QPushButton* escape_ = nullptr;
};

// The floating window of a prompt card (the what's-new panel, the review
// prompt): one at a time, above the other windows, centred on the primary
// screen at the card's size (or larger where a larger font needs it; no
// taller than the screen, the card then scrolling),
// faded in on the next turn of the event loop (0.2 s) and out when answered
// (0.15 s), then closed. Main thread.
class PromptCardPanel : public QObject {
    Q_OBJECT
public:
    enum class Activation {
        activate,      // the card takes the keyboard as it shows
        staysBehind,   // shown without taking the keyboard; a click gives it
    };
    PromptCardPanel(QSize size, Activation activation, AnimationClock& clock, QObject* parent = nullptr);
    ~PromptCardPanel() override;

    // Shows a card that `makeContent` builds, unless one is shown already,
    // which only comes to the front. True when a new card was shown.
    bool show(const std::function<QWidget*()>& makeContent, const QString& title);
    // Fades the card out and closes it; nothing without one.
    void dismiss();

    FloatingPanelWindow* panel() const { return panel_; }
    QWidget* content() const;
    bool isVisible() const;

private:
    QSize size_;
    Activation activation_;
    AnimationClock& clock_;
    QPointer<FloatingPanelWindow> panel_;
    // The card in the panel (in a scroll area where the screen is shorter).
    QPointer<QWidget> card_;
    // Between an answer and the end of the fade-out.
    bool dismissing_ = false;
};
