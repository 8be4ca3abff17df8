/*
 * Gives the process a throw-away copy of the user's settings. `enter` makes the private folder,
 * then the copy, and installs the defaults last, so a failure on the way leaves the standard
 * defaults untouched and the half-made scope removes its folder.
 */
#include "tools/bench_settings_scope.h"

#include "platform/paths.h"
#include "platform/user_defaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

std::unique_ptr<BenchSettingsScope> BenchSettingsScope::enter(const QString& userSettingsPath, QString* error) {
    std::unique_ptr<BenchSettingsScope> scope(new BenchSettingsScope());
    scope->folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/murmela-bench-XXXXXX"));
    if (!scope->folder_->isValid()) {
        if (error) *error = QStringLiteral("cannot make a private settings folder: ") + scope->folder_->errorString();
        return nullptr;
    }
    SystemPaths::makePrivateDirectory(scope->folder_->path());

    const QString copyPath = scope->settingsFilePath();
    // A missing settings file is no error: the defaults then start on a path without a file, and
    // `copied_` stays false.
    if (QFileInfo(userSettingsPath).isFile()) {
        QFile source(userSettingsPath);
        if (!source.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read the settings %1: %2").arg(userSettingsPath, source.errorString());
            return nullptr;
        }
        const QByteArray bytes = source.readAll();
        if (!SystemPaths::makePrivateFile(copyPath, bytes)) {
            if (error) *error = QStringLiteral("cannot copy the settings to %1").arg(copyPath);
            return nullptr;
        }
        scope->copied_ = true;
    }
    scope->defaults_ = std::make_shared<UserDefaults>(copyPath);
    UserDefaults::setStandard(scope->defaults_);
    return scope;
}

// `defaults_` is null when `enter` gave up early. This body runs before the members are destroyed,
// so the folder still exists while the defaults are synchronized.
BenchSettingsScope::~BenchSettingsScope() {
    // The copy stays the standard defaults: whatever still reads them later
    // must never fall back to the user's own file.
    if (defaults_) defaults_->synchronize();
}

QString BenchSettingsScope::settingsFilePath() const { return folder_->path() + QStringLiteral("/settings.json"); }
