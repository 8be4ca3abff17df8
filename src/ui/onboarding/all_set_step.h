#pragma once

#include <QWidget>

class OnboardingFlowState;
class QLabel;
class QPushButton;
class UserDefaults;

// The last page of the first-run flow: setup is done; how to dictate with
// the chosen key, where the settings and the profiles are, and where the
// program lives on the desktop. Its start button ("onboardingStart") ends
// the flow: it reports didFinishAllSet, once (a second press changes
// nothing). The flow shows no close button and no right-hand button here.
class AllSetStep : public QWidget {
    Q_OBJECT
public:
    explicit AllSetStep(OnboardingFlowState* state, QWidget* parent = nullptr);

    // How to dictate with the stored key and mode: "Press <key>, hold to
    // record, release to paste." or, when "recordingModeHold" holds false,
    // "Tap <key> to start recording, tap again to paste.". Always the
    // modifier key's name, also while a custom shortcut is in use.
    static QString hotkeyHint(const UserDefaults& defaults);

protected:
    void showEvent(QShowEvent* event) override;

private:
    OnboardingFlowState* state_;
    QLabel* hint_ = nullptr;
    QPushButton* start_ = nullptr;
};
