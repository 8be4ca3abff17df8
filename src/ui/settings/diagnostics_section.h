#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class DebugLogger;
class QLabel;
class QPushButton;
class SavePanel;
class SettingSwitch;

// The diagnostics block of the About page: the debug-logging switch
// ("debugLoggingEnabled", off by default) with its hint while it is on, and
// two links: Export Logs…, which packs the log folder into
// "Murmela-logs.zip" and saves it where the user chooses, and Clear Logs,
// which deletes the four log files. The logs, their folder and the archive
// are the debug logger's; this section only calls it.
//
// Export, on the main thread (it waits while the logger writes what is
// queued and builds the archive, and while the save panel runs):
// - no archive (no log folder, the folder gone, the archive failed): the
//   folder (or where it was) is shown in the file manager and the reason is
//   told below the links with the way out; no save panel opens;
// - the panel cancelled: nothing more; the archive stays in its temporary
//   folder;
// - a place chosen: the archive is written there as a whole new file that
//   replaces what had that name only once it is complete, so a failed save
//   never destroys an earlier file; the copy is shown in the file manager
//   and "saved as" is told. When it cannot be written (a folder that cannot
//   be written to, a name that is a folder), the temporary archive is shown
//   instead and the reason is told with where the archive is.
//
// Clear queues the removal behind the lines already queued and shows "Logs
// cleared." at once; a file that was there and could not be removed
// replaces that line with the names, the reason and the folder, shown in the
// file manager. Export hides both lines before it starts.
class DiagnosticsSection : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        // The logger whose folder is exported and cleared; none: the shared one.
        DebugLogger* logger = nullptr;
        // Asks where the archive goes; none: the system's save panel.
        std::shared_ptr<SavePanel> savePanel;
        // Shows files or folders in the file manager; none: the desktop's
        // file manager, asked off the main thread.
        std::function<void(const QStringList& paths)> reveal;
    };

    explicit DiagnosticsSection(QWidget* parent = nullptr);
    explicit DiagnosticsSection(Sources sources, QWidget* parent = nullptr);

    SettingSwitch* debugLoggingSwitch() const { return switch_; }
    QLabel* hint() const { return hint_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* clearButton() const { return clear_; }
    // "Logs cleared."
    QLabel* clearedConfirmation() const { return cleared_; }
    // What the last export or clearing has to tell: where the logs were
    // saved, or why it failed and the way out.
    QLabel* status() const { return status_; }

    // A path as the messages show it: a zero-width space after each slash
    // lets a long path break between its folders rather than run past the
    // edge.
    static QString shownPath(const QString& path);

    // What the two links do.
    void exportLogs();
    void clearLogs();

signals:
    // After each export, once its outcome is shown (tests wait on it).
    void exportFinished();
    // Once the files of a clearing are gone or their failure is shown.
    void clearFinished();

private:
    void refreshHint();
    void tell(const QString& text, bool problem);
    void reveal(const QString& path);

    Sources sources_;
    DebugLogger* logger_ = nullptr;
    SettingSwitch* switch_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* cleared_ = nullptr;
    QLabel* status_ = nullptr;
    // Counts the clearings, so that only the latest one's failure is told.
    int clearing_ = 0;
};
