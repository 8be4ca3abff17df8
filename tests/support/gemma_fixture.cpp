/*
 * Builds paths under the fixture directory fixed at compile time, and copies the model folder file
 * by file from the same sorted relative listing that callers get.
 */
#include "support/gemma_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace gemma_fixture {

namespace {

QString fixtures() { return QStringLiteral(MURMELA_GEMMA_FIXTURE_DIR); }

}  // namespace

QString modelFolder() { return fixtures() + QStringLiteral("/gemma_model"); }

QStringList modelFiles() {
    QStringList files;
    const QDir root(modelFolder());
    QDirIterator it(modelFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << root.relativeFilePath(it.next());
    // Directory iteration has no guaranteed order; sorting keeps the list the same on every file
    // system.
    files.sort();
    return files;
}

QString variantPath(const QString& name) { return fixtures() + QStringLiteral("/gemma_variants/") + name; }

QString tokenizerFolder() { return fixtures() + QStringLiteral("/gemma_tokenizer"); }

bool copyModelFolder(const QString& destination) {
    const QDir root(modelFolder());
    for (const QString& file : modelFiles()) {
        const QString target = destination + QLatin1Char('/') + file;
        if (!QDir().mkpath(QFileInfo(target).path())) return false;
        // QFile::copy refuses to overwrite, so a file left by an earlier copy must go first.
        QFile::remove(target);
        if (!QFile::copy(root.filePath(file), target)) return false;
        // The copy inherits the source's permissions; this keeps it writable even from a read-only
        // source tree.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    return true;
}

}  // namespace gemma_fixture
