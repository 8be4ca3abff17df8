#pragma once

#include "history/untranscribed_recordings.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class AppViewModel;
class QLabel;
class QPushButton;

// One dictation of the history that was recorded but never transcribed (the
// engine gave no text, or the program ended during it): marked "Not
// transcribed", with when it was recorded and how long it lasts, a
// "Transcribe" button that has the controller transcribe it with the current
// engine (the entry then becomes an ordinary one) and a delete button. While
// it is being transcribed the row says so and its buttons wait; a failure is
// shown in the row, in plain words, and the recording stays.
//
// Tab reaches both buttons; Return or Space presses the focused one.
// Main thread only.
class UntranscribedRowView : public QWidget {
    Q_OBJECT
public:
    UntranscribedRowView(UntranscribedRecordings::Entry entry, AppViewModel* viewModel, QWidget* parent = nullptr);

    const UntranscribedRecordings::Entry& entry() const { return entry_; }
    // Asks the controller to transcribe the recording.
    void transcribe();
    void deleteRecording();

    // What the row shows (tests look inside).
    QLabel* markLabel() const { return mark_; }
    QLabel* timeLabel() const { return time_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* transcribeButton() const { return transcribe_; }
    QPushButton* deleteButton() const { return delete_; }

private:
    // Follows the controller: buttons usable while nothing else is transcribed.
    void refresh();

    UntranscribedRecordings::Entry entry_;
    QPointer<AppViewModel> viewModel_;
    QString failure_;
    QLabel* mark_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* transcribe_ = nullptr;
    QPushButton* delete_ = nullptr;
};
