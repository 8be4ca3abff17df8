#pragma once

#include "profiles/rewrite_tone.h"
#include "ui/indicators/animation.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

class DictationProfileSelection;
class DictationToneSelection;
class QMenu;
class QPainter;
class QWidget;
class TonesRegistry;

// The two small controls of the integrated indicator bar with which the user
// steers the dictation being recorded. Neither decides anything: each writes
// one of the per-dictation choices, which the controller reads when it
// post-processes the text. They are drawn by the bar, in white on its dark
// capsule, at the bar's size factor (`scale`: a length of n × s below is
// n × scale); the bar hands them its clicks and redraws them when the
// choices or the tones change. Main thread.

// A switch that turns the per-application profiles on or off for this one
// dictation: a capsule track 26 × 15 (× s) with an 11 × s knob, on the
// right when on. A click inverts the choice and slides the knob (about
// 0.2 s); a change made elsewhere (the controller's reset) jumps.
class PulseBadgeProfilesToggle {
public:
    PulseBadgeProfilesToggle(DictationProfileSelection& selection, double scale);

    QSizeF size() const;
    bool isOn() const;

    // What is drawn at `now`: the knob's place from 0 (left) to 1 (right),
    // the track's white opacity (0.18 off ... 0.9 on) and the knob's fill
    // (white off ... grey 0.12 on).
    struct Look {
        double knobPosition;
        double trackOpacity;
        QColor knob;
    };
    Look look(double now) const;
    bool isAnimating(double now) const { return knob_.isAnimating(now); }

    // The click: inverts the choice, animated.
    void activate(double now);
    // The choice changed outside a click: the knob goes there at once.
    void follow();

    void paint(QPainter& painter, const QPointF& origin, double now) const;

private:
    DictationProfileSelection& selection_;
    double scale_;
    AnimatedValue knob_;
};

// A compact pop-up menu that picks the rewrite tone for this one dictation,
// or leaves the choice to the application's profile ("Auto"). Its label
// shows the current tone (its symbol and name), or the wand and the
// localised "Auto" when there is none: no choice, or an id that no tone has
// any more (the id itself is left alone). The menu offers "Auto (app rule)",
// a divider, then the tones of the bar in the registry's order; no item is
// checked.
class PulseBadgeToneSelector {
public:
    PulseBadgeToneSelector(DictationToneSelection& selection, TonesRegistry& registry, double scale);

    // The tone the label shows: the chosen id looked up among all tones
    // (those hidden from the bar too); none for the automatic look.
    std::optional<RewriteTone> currentTone() const;
    QString labelIcon() const;   // the tone's symbol, or "wand.and.stars"
    QString labelTitle() const;  // the tone's name verbatim, or "tone_selector.auto" ("Auto")

    struct MenuEntry {
        enum class Kind { automatic, divider, tone };
        Kind kind;
        QString id;  // the tone's id (tone entries)
        QString title;
        QString icon;
        bool operator==(const MenuEntry&) const = default;
    };
    QList<MenuEntry> menuEntries() const;
    // A menu of those entries whose actions write the choice (none for the
    // automatic row, the tone's id for a tone); owned by `parent`.
    QMenu* makeMenu(QWidget* parent) const;
    // What a menu row does.
    void choose(const std::optional<QString>& toneId) const;

    QSizeF size() const;
    void paint(QPainter& painter, const QPointF& origin) const;

private:
    DictationToneSelection& selection_;
    TonesRegistry& registry_;
    double scale_;
};
