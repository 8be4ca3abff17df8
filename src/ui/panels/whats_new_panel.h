#pragma once

#include "ui/indicators/animation_clock.h"
#include "ui/panels/prompt_card_panel.h"
#include "ui/panels/floating_panel_window.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QPushButton;

// The card that presents the announced release's new feature: the sparkles,
// the title, a "new" capsule, the feature's name, what it does and an
// example, then two answers: configure it (the settings' Post-processing
// page) or later. Return chooses configure, Escape later; Tab moves between
// the two. 420 × 460, larger where a larger font needs it.
class WhatsNewView : public PromptCard {
    Q_OBJECT
public:
    WhatsNewView(std::function<void()> onOpenSettings, std::function<void()> onClose, QWidget* parent = nullptr);

    QPushButton* configureButton() const { return configure_; }
    QPushButton* laterButton() const { return later_; }

private:
    std::function<void()> onOpenSettings_;
    std::function<void()> onClose_;
    QPushButton* configure_ = nullptr;
    QPushButton* later_ = nullptr;
};

// Presents WhatsNewView once per announced version, in a window above the
// others that takes the keyboard (the user answers it). The controller
// decides when, after a completed dictation; show() does not ask again.
class WhatsNewPanel : public QObject {
    Q_OBJECT
public:
    static WhatsNewPanel& shared();
    explicit WhatsNewPanel(AnimationClock& clock = AnimationClock::steady(), QObject* parent = nullptr);
    ~WhatsNewPanel() override;

    // The version whose news the panel carries.
    static QString announcedVersion();
    // Due: this build is at least the announced version, and that version
    // has not been shown yet.
    static bool shouldShow();

    // Shows the panel centred on the primary screen, fading in, and records
    // the announced version as seen; a panel already shown only comes to
    // the front (nothing recorded).
    void show();
    // Fades the panel out and closes it; nothing without one.
    void dismiss();

    FloatingPanelWindow* panel() const { return card_.panel(); }
    WhatsNewView* view() const;
    bool isVisible() const { return card_.isVisible(); }

private:
    PromptCardPanel card_;
};
