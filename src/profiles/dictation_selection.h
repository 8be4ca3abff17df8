#pragma once

#include <QObject>
#include <QString>

#include <optional>

// The two choices the recording indicator offers for the dictation being
// recorded: a rewrite tone for this one dictation, and whether the
// per-application profiles apply to it. The indicator's controls write them,
// the controller reads them when it chooses the dictation's post-processing
// and puts them back (profiles on, tone automatic) when a recording starts
// and when a dictation is cancelled. Not persisted. Main thread only; every
// write notifies, also when the value does not change.

class DictationToneSelection : public QObject {
    Q_OBJECT
public:
    static DictationToneSelection& shared();

    // The id of the tone chosen for this dictation; none: automatic (the
    // application's profile decides).
    const std::optional<QString>& selectedToneId() const { return selectedToneId_; }
    void setSelectedToneId(std::optional<QString> id);

signals:
    void selectedToneIdChanged();

private:
    DictationToneSelection() = default;
    std::optional<QString> selectedToneId_;
};

class DictationProfileSelection : public QObject {
    Q_OBJECT
public:
    static DictationProfileSelection& shared();

    // False: the per-application profiles are skipped for this dictation.
    bool profilesEnabledForCurrentDictation() const { return enabled_; }
    void setProfilesEnabledForCurrentDictation(bool enabled);

signals:
    void profilesEnabledForCurrentDictationChanged(bool enabled);

private:
    DictationProfileSelection() = default;
    bool enabled_ = true;
};
