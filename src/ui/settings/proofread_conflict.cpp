/*
 * Builds the two-answer question box and hands it back with its buttons sorted by meaning, so the
 * caller need not know which one confirms.
 */
#include "ui/settings/proofread_conflict.h"

#include "core/l10n.h"
#include "ui/kit/confirmation.h"

#include <QMessageBox>
#include <QPushButton>

ProofreadConflict makeProofreadConflict(QWidget* parent, ProofreadSwitchedOn justSwitchedOn) {
    const bool profiles = justSwitchedOn == ProofreadSwitchedOn::profiles;
    QMessageBox* box = kit::makeChoice(
        parent, {L10n::string("profiles.rules.proofread_conflict.title"),
                 L10n::string("profiles.rules.proofread_conflict.message"),
                 L10n::string("profiles.rules.proofread_conflict.keep_in_settings"),
                 L10n::string("profiles.rules.proofread_conflict.keep_in_profiles"), profiles});
    ProofreadConflict conflict;
    conflict.box = box;
    // After switching on profiles, confirming keeps proofreading there and cancelling keeps it in
    // the settings; after auto-correction the roles swap. Both lines must agree with the flag
    // passed last to makeChoice().
    conflict.keepInSettings = profiles ? kit::cancelButton(box) : kit::confirmButton(box);
    conflict.keepInProfiles = profiles ? kit::confirmButton(box) : kit::cancelButton(box);
    conflict.keepInSettings->setObjectName(QStringLiteral("conflictKeepInSettings"));
    conflict.keepInProfiles->setObjectName(QStringLiteral("conflictKeepInProfiles"));
    return conflict;
}
