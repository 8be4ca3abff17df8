#pragma once

#include <QString>

#include <memory>
#include <optional>

class QWidget;

// A modal "save as" panel: the user picks where a new file goes. The history
// options ask through this interface, so that tests can answer in place of
// the user; the system panel is a QFileDialog.
class SavePanel {
public:
    struct Request {
        // The one file-name extension offered and added when missing ("jsonl").
        QString allowedExtension;
        // A description of that kind of file for the panel's filter.
        QString typeDescription;
        // The file name proposed ("murmela.jsonl").
        QString proposedFileName;
        bool canCreateDirectories = true;
    };

    // Where the panel opens: the folder of a proposed path, the home folder
    // for a bare file name (never the program's working directory).
    static QString startFolder(const Request& request);

    virtual ~SavePanel() = default;
    // Runs the panel modally over `parent` and returns the chosen path (with
    // the extension); none when the user cancelled.
    virtual std::optional<QString> runModal(const Request& request, QWidget* parent) = 0;

    // The QFileDialog panel.
    static std::shared_ptr<SavePanel> system();
};
