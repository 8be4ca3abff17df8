/*
 * Creates the two process-wide selection objects on the first call of shared() and stores what
 * their setters receive. Each setter writes its field before it emits, so a directly connected
 * slot already reads the new value.
 */
#include "profiles/dictation_selection.h"

DictationToneSelection& DictationToneSelection::shared() {
    static DictationToneSelection* selection = new DictationToneSelection;  // lives as long as the process
    return *selection;
}

void DictationToneSelection::setSelectedToneId(std::optional<QString> id) {
    selectedToneId_ = std::move(id);
    emit selectedToneIdChanged();
}

DictationProfileSelection& DictationProfileSelection::shared() {
    static DictationProfileSelection* selection = new DictationProfileSelection;  // lives as long as the process
    return *selection;
}

void DictationProfileSelection::setProfilesEnabledForCurrentDictation(bool enabled) {
    enabled_ = enabled;
    emit profilesEnabledForCurrentDictationChanged(enabled);
}
