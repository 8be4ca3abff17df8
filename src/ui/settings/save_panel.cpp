/*
 * Asks for a save path with a QFileDialog built afresh for each request, so nothing carries over
 * in the panel object from one call to the next. SavePanel::startFolder() picks the opening
 * folder, and the chosen path gets the allowed extension if it lacks it.
 */
#include "ui/settings/save_panel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {

class FileDialogSavePanel final : public SavePanel {
public:
    std::optional<QString> runModal(const Request& request, QWidget* parent) override {
        QFileDialog dialog(parent);
        dialog.setObjectName(QStringLiteral("savePanel"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (!request.allowedExtension.isEmpty()) {
            dialog.setNameFilter(QStringLiteral("%1 (*.%2)").arg(request.typeDescription, request.allowedExtension));
            dialog.setDefaultSuffix(request.allowedExtension);
        }
        dialog.setOption(QFileDialog::ReadOnly, !request.canCreateDirectories);
        dialog.setDirectory(SavePanel::startFolder(request));
        // Only the bare name is passed, so the folder set just before stays in force.
        if (!request.proposedFileName.isEmpty()) dialog.selectFile(QFileInfo(request.proposedFileName).fileName());
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty() || chosen.constFirst().isEmpty()) return std::nullopt;
        // The default suffix helps only names without one. With "jsonl" allowed, "notes.txt"
        // becomes "notes.txt.jsonl", while "notes.JSONL" stays as it is.
        QString path = chosen.constFirst();
        // The one allowed kind: a name typed without the extension gets it.
        if (!request.allowedExtension.isEmpty() &&
            QFileInfo(path).suffix().compare(request.allowedExtension, Qt::CaseInsensitive) != 0)
            path += QLatin1Char('.') + request.allowedExtension;
        return path;
    }
};

}  // namespace

// "/data/out/a.jsonl" opens "/data/out"; a relative "out/a.jsonl" opens the home folder.
QString SavePanel::startFolder(const Request& request) {
    const QFileInfo proposed(request.proposedFileName);
    if (!request.proposedFileName.isEmpty() && proposed.isAbsolute()) return proposed.absolutePath();
    return QDir::homePath();
}

std::shared_ptr<SavePanel> SavePanel::system() {
    static const std::shared_ptr<SavePanel> panel = std::make_shared<FileDialogSavePanel>();
    return panel;
}
