#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Shows files or folders in the desktop's file manager, selected in their
// folder ("reveal"). Where no file manager answers for that, the folder that
// holds the item is opened with the desktop's handler instead.
//
// Blocking: the call waits for the file manager's answer (up to the call's
// limit) and for the handler to be started. Call it from a worker (for
// example through async::onWorkerPool), never from the main thread.
namespace FileManager {

enum class RevealOutcome {
    shownSelected,  // the file manager shows the items selected
    openedFolder,   // the folder of the first item was opened instead
    failed,         // neither worked (or there was nothing to show)
};

struct RevealOptions {
    // The session bus to ask (none: the session bus of the environment).
    std::optional<QString> busAddress;
    // The limit of the file manager's answer, in milliseconds.
    int callTimeoutMs = 2000;
    // The desktop's handler for opening a folder.
    QString folderOpener = QStringLiteral("xdg-open");
};

// Linux: org.freedesktop.FileManager1.ShowItems with the items' file URLs
// (never starting a file manager that is not running); otherwise the
// handler opens the folder of the first item (the item itself when it is a
// folder).
RevealOutcome revealItems(const QStringList& paths, const RevealOptions& options = {});

}  // namespace FileManager
