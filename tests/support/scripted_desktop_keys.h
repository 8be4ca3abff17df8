#pragma once

// A desktop's answer on the program's keys, for tests and screenshots: it
// gives them (bound) or gives none (with a reason), and may change its answer
// later, as a portal that answers after the windows were made.

#include "platform/desktop_shortcuts.h"

#include <map>

class ScriptedDesktopKeys : public DesktopShortcuts {
public:
    explicit ScriptedDesktopKeys(bool gives) : gives_(gives) {}
    void bind(const std::vector<Shortcut>&) override {}
    void setActivationHandler(ActivationHandler) override {}
    void setUnavailableHandler(UnavailableHandler) override {}
    void setStateHandler(StateHandler handler) override { state_ = std::move(handler); }
    bool isBound() const override { return gives_; }
    QString unavailableReason() const override {
        return gives_ ? QString() : QStringLiteral("The desktop offers no shortcut portal.");
    }
    std::map<QString, QString> triggerDescriptions() const override { return {}; }
    // The desktop answers later than the windows were made.
    void answer(bool gives) {
        gives_ = gives;
        if (state_) state_();
    }

private:
    bool gives_;
    StateHandler state_;
};

