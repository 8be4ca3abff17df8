#pragma once

// The question when proofreading would run twice: auto-correction in the
// settings and the profiles' default action "proofread" are both on. Its
// answers, in this order everywhere: keep proofreading in the settings (the
// profiles' default action goes back) or in the profiles (auto-correction
// goes off). Return keeps what the user has just switched on; Escape and the
// window's close take it back. The buttons are named "conflictKeepInSettings"
// and "conflictKeepInProfiles". Main thread.

class QMessageBox;
class QPushButton;
class QWidget;

enum class ProofreadSwitchedOn { autoCorrection, profiles };

struct ProofreadConflict {
    QMessageBox* box = nullptr;  // window-modal, not yet shown
    QPushButton* keepInSettings = nullptr;
    QPushButton* keepInProfiles = nullptr;
};

ProofreadConflict makeProofreadConflict(QWidget* parent, ProofreadSwitchedOn justSwitchedOn);
