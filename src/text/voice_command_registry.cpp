/*
 * Holds the built-in and the user's voice commands, merges them into the list used for matching,
 * and keeps the user's part in a JSON file. Ids are derived from the content and dealt out again
 * after a change; disabling and overriding refer to built-in commands by these ids. An edit
 * changes the lists, renews the ids where needed, emits the signals and then saves. A flag
 * remembers that the file on disk holds something the lists do not, and makes the next save or
 * reset copy it aside first.
 */
#include "text/voice_command_registry.h"

#include "core/console.h"
#include "platform/paths.h"
#include "text/text_chars.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace {

const QString kTag = QStringLiteral("[VoiceCommandRegistry] ");

void print(const QString& message) {
    Console::printLine(kTag + message);
}

// One command object as read from either file format.
struct Entry {
    // Kept as text, so an unknown category does not fail the whole decode; the loaders leave out
    // just that entry.
    QString category;
    QStringList phrases;
    QString replacement;
    std::optional<QString> overridesBuiltInId;
};

// Filled while decoding, so after a failure it may hold part of the data. A second attempt needs a
// fresh one.
struct Decoded {
    QList<Entry> entries;
    QStringList disabledIds;
    qint64 version = 0;
};

// JSON numbers arrive as doubles: 1 and 1.0 pass, while 1.5, the string "1" and a missing key do
// not.
bool isInteger(const QJsonValue& value) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number;
}

// Decodes one of the two formats; `withDisabledIds` selects the user format.
// Every key the format lists is required; other keys are ignored.
bool decode(const QByteArray& bytes, bool userFormat, Decoded& decoded, QString& error) {
    // Stops at the first problem and describes it in error, with the index of the command
    // concerned, as in "commands[3]".
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = QStringLiteral("The data isn't valid JSON (%1 at offset %2).")
                    .arg(parseError.errorString())
                    .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        error = QStringLiteral("Expected a JSON object at the top level.");
        return false;
    }
    const QJsonObject root = document.object();
    if (!isInteger(root.value(QStringLiteral("version")))) {
        error = QStringLiteral("The key \"version\" is missing or not an integer.");
        return false;
    }
    // Any whole number is accepted. The value goes into the log line for the built-in commands and
    // selects nothing.
    decoded.version = qint64(root.value(QStringLiteral("version")).toDouble());
    const QJsonValue commands = root.value(QStringLiteral("commands"));
    if (!commands.isArray()) {
        error = QStringLiteral("The key \"commands\" is missing or not an array.");
        return false;
    }
    const QJsonArray array = commands.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue item = array.at(i);
        const QString where = QStringLiteral("commands[%1]").arg(i);
        if (!item.isObject()) {
            error = where + QStringLiteral(" is not an object.");
            return false;
        }
        const QJsonObject object = item.toObject();
        Entry entry;
        if (!object.value(QStringLiteral("category")).isString()) {
            error = where + QStringLiteral(": \"category\" is missing or not a string.");
            return false;
        }
        entry.category = object.value(QStringLiteral("category")).toString();
        if (!object.value(QStringLiteral("phrases")).isArray()) {
            error = where + QStringLiteral(": \"phrases\" is missing or not an array.");
            return false;
        }
        for (const QJsonValue& phrase : object.value(QStringLiteral("phrases")).toArray()) {
            if (!phrase.isString()) {
                error = where + QStringLiteral(": a phrase is not a string.");
                return false;
            }
            entry.phrases.append(phrase.toString());
        }
        if (!object.value(QStringLiteral("replacement")).isString()) {
            error = where + QStringLiteral(": \"replacement\" is missing or not a string.");
            return false;
        }
        entry.replacement = object.value(QStringLiteral("replacement")).toString();
        if (userFormat) {
            // Missing and null both mean that the command overrides nothing; any other value that
            // is not a string rejects the file.
            const QJsonValue overrides = object.value(QStringLiteral("overridesBuiltInId"));
            if (overrides.isString()) {
                entry.overridesBuiltInId = overrides.toString();
            } else if (!overrides.isUndefined() && !overrides.isNull()) {
                error = where + QStringLiteral(": \"overridesBuiltInId\" is not a string.");
                return false;
            }
        }
        decoded.entries.append(entry);
    }
    if (userFormat) {
        // This required key tells the two formats apart: a file without it fails as a user file
        // and can then be tried as the old format.
        const QJsonValue disabled = root.value(QStringLiteral("disabledBuiltInIds"));
        if (!disabled.isArray()) {
            error = QStringLiteral("The key \"disabledBuiltInIds\" is missing or not an array.");
            return false;
        }
        for (const QJsonValue& id : disabled.toArray()) {
            if (!id.isString()) {
                error = QStringLiteral("A member of \"disabledBuiltInIds\" is not a string.");
                return false;
            }
            decoded.disabledIds.append(id.toString());
        }
    }
    return true;
}

// User commands made from decoded entries; false in `complete` when an entry
// had a category this version does not know (it is left out).
QList<VoiceCommand> userCommandsFrom(const QList<Entry>& entries, bool& complete) {
    QList<VoiceCommand> commands;
    complete = true;
    for (const Entry& entry : entries) {
        const auto category = VoiceCommandCategories::fromStoredValue(entry.category);
        if (!category) {
            complete = false;
            continue;
        }
        // The id stays empty here; assignIds() fills it once the command is in the list.
        commands.append({QString(), *category, entry.phrases, entry.replacement, false, entry.overridesBuiltInId});
    }
    return commands;
}

// Three commands with the base "emoji_heart" become "emoji_heart", "emoji_heart#2" and
// "emoji_heart#3" in the order they are passed, so the order of the calls decides who gets which
// id.
QString uniqueId(const QString& base, QSet<QString>& used) {
    QString id = base;
    for (int n = 2; used.contains(id); ++n) id = base + QStringLiteral("#") + QString::number(n);
    used.insert(id);
    return id;
}

}  // namespace

VoiceCommandRegistry& VoiceCommandRegistry::shared() {
    // Created on first use and not deleted, so its destructor does not run among the other static
    // objects at exit.
    static VoiceCommandRegistry* registry = new VoiceCommandRegistry(defaultBuiltInFilePath(), userCommandsFileURL());
    return *registry;
}

QString VoiceCommandRegistry::defaultBuiltInFilePath() {
    // The ":/" prefix is a Qt resource path, so the built-in commands come with the program and
    // not from the user's disk.
    return QStringLiteral(":/data/VoiceCommands.json");
}

QString VoiceCommandRegistry::userCommandsFileURL() {
    return SystemPaths::applicationSupportRoot() + QStringLiteral("/Murmela/UserVoiceCommands.json");
}

VoiceCommandRegistry::VoiceCommandRegistry(QString builtInFilePath, QString userFilePath, QObject* parent)
    : QObject(parent), builtInFilePath_(std::move(builtInFilePath)), userFilePath_(std::move(userFilePath)) {
    // Signals emitted during construction reach no listener, as nobody can have connected yet. A
    // user interface has to read the lists and any file problem once at the start.
    loadBuiltInCommands();
    loadUserCommands();
}

void VoiceCommandRegistry::setUserFileProblem(std::optional<FileProblem> problem) {
    // Loads and saves report their outcome here each time, so an unchanged state must not emit
    // again.
    if (problem == userFileProblem_) return;
    userFileProblem_ = std::move(problem);
    emit userFileProblemChanged();
}

// Changes the set in memory only; it reaches the file with the next saveUserCommands().
void VoiceCommandRegistry::setDisabledBuiltInIds(const QSet<QString>& ids) {
    if (ids == disabledBuiltInIds_) return;
    disabledBuiltInIds_ = ids;
    emit disabledBuiltInIdsChanged();
}

// Built-in commands go first, so their ids do not depend on what the user has added, and stored
// references to them stay valid. A user command with the same category and first phrase gets the
// "#2" form. User ids can shift: when the first of two twins is deleted, the second takes over its
// id, so an id should not be held across a change.
void VoiceCommandRegistry::assignIds() {
    QSet<QString> used;
    for (VoiceCommand& command : builtInCommands_)
        command.id = uniqueId(VoiceCommand::baseId(command.category, command.phrases, command.replacement), used);
    for (VoiceCommand& command : userCommands_)
        command.id = uniqueId(VoiceCommand::baseId(command.category, command.phrases, command.replacement), used);
}

void VoiceCommandRegistry::loadBuiltInCommands() {
    QFile file(builtInFilePath_);
    if (!file.open(QIODevice::ReadOnly)) {
        // The list stays as it was, so a failure at startup leaves no built-in commands while the
        // user's own still load.
        print(QStringLiteral("Failed to load VoiceCommands.json from bundle"));
        return;
    }
    const QByteArray bytes = file.readAll();
    Decoded decoded;
    QString error;
    if (!decode(bytes, false, decoded, error)) {
        print(QStringLiteral("Failed to decode VoiceCommands.json: ") + error);
        return;
    }
    // Collected separately, so the member changes only after the whole file has been decoded.
    QList<VoiceCommand> commands;
    for (const Entry& entry : decoded.entries) {
        const auto category = VoiceCommandCategories::fromStoredValue(entry.category);
        if (!category) {
            print(QStringLiteral("Unknown category: ") + entry.category);
            continue;
        }
        commands.append({QString(), *category, entry.phrases, entry.replacement, true, std::nullopt});
    }
    builtInCommands_ = commands;
    assignIds();
    emit builtInCommandsChanged();
    emit userCommandsChanged();  // user ids are assigned after the built-in ones
    print(QStringLiteral("Loaded %1 built-in commands (v%2)").arg(builtInCommands_.size()).arg(decoded.version));
}

// Tries the user format, then the old one, and otherwise ends with empty lists and a reported
// problem. A missing file is the normal first start and no problem.
void VoiceCommandRegistry::loadUserCommands() {
    userFileHoldsUnloadedData_ = false;
    if (!QFileInfo::exists(userFilePath_)) {
        userCommands_.clear();
        disabledBuiltInIds_.clear();
        emit userCommandsChanged();
        emit disabledBuiltInIdsChanged();
        setUserFileProblem(std::nullopt);
        return;
    }
    QString readError;
    QByteArray bytes;
    bool readable = false;
    {
        // The inner scope closes the file before a migration below copies or replaces it.
        QFile file(userFilePath_);
        if (file.open(QIODevice::ReadOnly)) {
            bytes = file.readAll();
            // readAll() returns whatever it got, so a read that broke off shows only in the error
            // state.
            readable = file.error() == QFileDevice::NoError;
        }
        if (!readable) readError = file.errorString();
    }
    Decoded decoded;
    QString decodeError;
    // The user format must come first. The old format ignores keys it does not list, so it would
    // accept a user file as well and lose the disabled ids and the overrides.
    if (readable && decode(bytes, true, decoded, decodeError)) {
        bool complete = true;
        userCommands_ = userCommandsFrom(decoded.entries, complete);
        disabledBuiltInIds_ = QSet<QString>(decoded.disabledIds.begin(), decoded.disabledIds.end());
        // An entry with an unknown category is absent from the list and would be missing from the
        // next file written, so the file counts as not fully loaded.
        userFileHoldsUnloadedData_ = !complete;
        assignIds();
        emit userCommandsChanged();
        emit disabledBuiltInIdsChanged();
        print(QStringLiteral("Loaded %1 user commands, %2 disabled").arg(userCommands_.size()).arg(disabledBuiltInIds_.size()));
        setUserFileProblem(std::nullopt);
        return;
    }
    // If both formats fail, the message for the user format is the one reported.
    const QString firstError = readable ? decodeError : readError;
    Decoded old;
    QString oldError;
    if (readable && decode(bytes, false, old, oldError)) {
        bool complete = true;
        userCommands_ = userCommandsFrom(old.entries, complete);
        for (VoiceCommand& command : userCommands_) command.overridesBuiltInId.reset();
        disabledBuiltInIds_.clear();
        userFileHoldsUnloadedData_ = !complete;
        assignIds();
        emit userCommandsChanged();
        emit disabledBuiltInIdsChanged();
        print(QStringLiteral("Migrated %1 user commands from old format").arg(userCommands_.size()));
        setUserFileProblem(std::nullopt);
        // Rewrites the file in the user format at once. It comes after the problem is cleared,
        // because a failed save sets its own problem, which must remain.
        saveUserCommands();
        return;
    }
    print(QStringLiteral("Failed to load user data: ") + firstError);
    userCommands_.clear();
    disabledBuiltInIds_.clear();
    // The lists are now empty while the file may still hold the user's commands, so the next save
    // has to copy it before writing.
    userFileHoldsUnloadedData_ = true;
    emit userCommandsChanged();
    emit disabledBuiltInIdsChanged();
    setUserFileProblem(FileProblem{FileProblem::Kind::unreadable, firstError});
}

// Returns true when the file may be overwritten or removed: nothing in it is unloaded, it no
// longer exists, or a copy has just been made. error is set only on failure.
bool VoiceCommandRegistry::keepCopyOfUnloadedData(QString& error) {
    if (!userFileHoldsUnloadedData_) return true;
    if (!QFileInfo::exists(userFilePath_)) {
        userFileHoldsUnloadedData_ = false;
        return true;
    }
    const QFileInfo info(userFilePath_);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = info.dir().filePath(info.completeBaseName() + QStringLiteral(".backup-") + stamp);
    QString backup = base + QStringLiteral(".json");
    // A second copy within the same second gets "-2" before the extension, the next one "-3".
    // QFile::copy() does not overwrite an existing file, so a free name is needed.
    for (int n = 2; QFileInfo::exists(backup); ++n) backup = base + QStringLiteral("-%1.json").arg(n);
    QFile source(userFilePath_);
    if (!source.copy(backup)) {
        error = QStringLiteral("could not keep a copy of the earlier file at %1: %2").arg(backup, source.errorString());
        return false;
    }
    print(QStringLiteral("Kept a copy of the earlier user file at ") + backup);
    // Cleared only after the copy succeeded: a failed copy is tried again at the next save, and a
    // successful one is not repeated.
    userFileHoldsUnloadedData_ = false;
    return true;
}

// The order matters: the folder first, then the copy of unloaded data, then the write. A failure
// at any step leaves the existing file in place and is reported as not saved; the lists in memory
// keep the change.
void VoiceCommandRegistry::saveUserCommands() {
    const QFileInfo info(userFilePath_);
    if (!QDir().mkpath(info.absolutePath())) {
        print(QStringLiteral("Failed to save user data: could not create the folder ") + info.absolutePath());
        setUserFileProblem(FileProblem{FileProblem::Kind::notSaved,
                                       QStringLiteral("could not create the folder ") + info.absolutePath()});
        return;
    }
    QString error;
    if (!keepCopyOfUnloadedData(error)) {
        print(QStringLiteral("Failed to save user data: ") + error);
        setUserFileProblem(FileProblem{FileProblem::Kind::notSaved, error});
        return;
    }
    QJsonArray commands;
    for (const VoiceCommand& command : userCommands_) {
        QJsonObject object;
        object.insert(QStringLiteral("category"), VoiceCommandCategories::storedValue(command.category));
        if (command.overridesBuiltInId) object.insert(QStringLiteral("overridesBuiltInId"), *command.overridesBuiltInId);
        object.insert(QStringLiteral("phrases"), QJsonArray::fromStringList(command.phrases));
        object.insert(QStringLiteral("replacement"), command.replacement);
        commands.append(object);
    }
    QStringList disabled(disabledBuiltInIds_.begin(), disabledBuiltInIds_.end());
    // A QSet has no fixed order; sorting gives the same bytes for the same content.
    disabled.sort();
    QJsonObject root;  // QJsonObject keeps its keys in lexicographic order
    root.insert(QStringLiteral("commands"), commands);
    root.insert(QStringLiteral("disabledBuiltInIds"), QJsonArray::fromStringList(disabled));
    root.insert(QStringLiteral("version"), 1);
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);

    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed or
    // short write does not damage the earlier file.
    QSaveFile file(userFilePath_);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        print(QStringLiteral("Failed to save user data: ") + file.errorString());
        setUserFileProblem(FileProblem{FileProblem::Kind::notSaved, file.errorString()});
        return;
    }
    print(QStringLiteral("Saved %1 user commands, %2 disabled").arg(userCommands_.size()).arg(disabledBuiltInIds_.size()));
    setUserFileProblem(std::nullopt);
}

// A built-in command drops out when it is disabled or when a user command names its id as
// overridden. An override whose id matches no built-in command hides nothing and still counts as a
// user command.
QList<VoiceCommand> VoiceCommandRegistry::effectiveCommands() const {
    QSet<QString> excluded = disabledBuiltInIds_;
    for (const VoiceCommand& command : userCommands_)
        if (command.overridesBuiltInId) excluded.insert(*command.overridesBuiltInId);
    QList<VoiceCommand> result;
    for (const VoiceCommand& command : builtInCommands_)
        if (!excluded.contains(command.id)) result.append(command);
    result += userCommands_;
    return result;
}

// Flattens the commands into one entry per phrase. Position is priority: category first, then the
// user's commands before built-in ones, then longer phrases before shorter ones within a command.
QList<ActiveVoiceCommand> VoiceCommandRegistry::activeCommands() const {
    const QList<VoiceCommand> effective = effectiveCommands();
    QList<ActiveVoiceCommand> active;
    for (VoiceCommandCategory category : VoiceCommandCategories::matchingOrder()) {
        QList<VoiceCommand> ofCategory;
        for (const VoiceCommand& command : effective)
            if (command.category == category) ofCategory.append(command);
        // The stable sort keeps the earlier order among the user's commands and among the built-in
        // ones.
        std::stable_sort(ofCategory.begin(), ofCategory.end(), [](const VoiceCommand& a, const VoiceCommand& b) {
            return !a.isBuiltIn && b.isBuiltIn;
        });
        for (const VoiceCommand& command : ofCategory) {
            QStringList phrases = command.phrases;
            // This sorts within one command, not across the category: a short phrase of one
            // command can precede a longer phrase of the next.
            std::stable_sort(phrases.begin(), phrases.end(), [](const QString& a, const QString& b) {
                return TextChars::length(a) > TextChars::length(b);
            });
            for (const QString& phrase : phrases) active.append({phrase, command.replacement, category});
            if (category == VoiceCommandCategory::emoji) {
                // Emoji phrases are also offered without their spaces, after the written forms:
                // "smiley face" and "grin" give "smiley face", "grin", "smileyface". A phrase
                // without a space adds nothing.
                for (const QString& phrase : phrases) {
                    QString joined = phrase;
                    joined.remove(QLatin1Char(' '));
                    if (joined != phrase) active.append({joined, command.replacement, category});
                }
            }
        }
    }
    return active;
}

void VoiceCommandRegistry::addUserCommand(const VoiceCommand& command) {
    // The caller's id and built-in flag are not taken over; the id is computed from the content.
    userCommands_.append({QString(), command.category, command.phrases, command.replacement, false,
                          command.overridesBuiltInId});
    assignIds();
    emit userCommandsChanged();
    saveUserCommands();
}

void VoiceCommandRegistry::updateUserCommand(const VoiceCommand& original, const VoiceCommand& edited) {
    const auto it = std::find_if(userCommands_.begin(), userCommands_.end(),
                                 [&](const VoiceCommand& command) { return command.id == original.id; });
    // An id that is no longer in the list ends the call without a signal or a save. After an edit
    // the id can differ, because it follows the first phrase and the category, and the override
    // link comes from original so that the built-in command stays hidden.
    if (it == userCommands_.end()) return;
    *it = {QString(), edited.category, edited.phrases, edited.replacement, false, original.overridesBuiltInId};
    assignIds();
    emit userCommandsChanged();
    saveUserCommands();
}

void VoiceCommandRegistry::overrideBuiltInCommand(const VoiceCommand& builtIn, const VoiceCommand& edited) {
    // Removes an earlier override of the same command, so editing a built-in command twice leaves
    // one replacement and not two. Commands that override nothing have no value here and do not
    // match.
    userCommands_.removeIf([&](const VoiceCommand& command) { return command.overridesBuiltInId == builtIn.id; });
    userCommands_.append({QString(), edited.category, edited.phrases, edited.replacement, false, builtIn.id});
    assignIds();
    emit userCommandsChanged();
    saveUserCommands();
}

// Deleting an override brings the built-in command back, unless its id is also disabled.
void VoiceCommandRegistry::deleteUserCommand(const QString& id) {
    userCommands_.removeIf([&](const VoiceCommand& command) { return command.id == id; });
    assignIds();
    emit userCommandsChanged();
    saveUserCommands();
}

void VoiceCommandRegistry::disableBuiltInCommand(const QString& id) {
    disabledBuiltInIds_.insert(id);
    // The override goes too; otherwise the user's replacement would stay active although the
    // command is disabled.
    userCommands_.removeIf([&](const VoiceCommand& command) { return command.overridesBuiltInId == id; });
    assignIds();
    emit disabledBuiltInIdsChanged();
    emit userCommandsChanged();
    saveUserCommands();
}

// Empties both lists and removes the file, so the next start finds none and begins with the
// built-in commands alone. Their ids need no renewal, since they are dealt out before those of
// user commands.
void VoiceCommandRegistry::resetAll() {
    userCommands_.clear();
    disabledBuiltInIds_.clear();
    // Stays empty as long as nothing has failed; the end of the method reads it to choose between
    // clearing and reporting a problem.
    QString error;
    // A file this version could not read is kept aside rather than deleted.
    if (keepCopyOfUnloadedData(error)) {
        QFile file(userFilePath_);
        // The lists are empty either way; a file left behind would bring the
        // old commands back at the next start, so that is told.
        if (file.exists() && !file.remove()) error = file.errorString();
    }
    // When no copy could be made the file stays unread and unreplaced, and
    // the next save tries the copy again before it writes.
    print(QStringLiteral("Reset all user customizations"));
    // Emitted even when the file could not be removed, because the lists in memory are empty in
    // either case.
    emit userCommandsChanged();
    emit disabledBuiltInIdsChanged();
    if (error.isEmpty()) setUserFileProblem(std::nullopt);
    else setUserFileProblem(FileProblem{FileProblem::Kind::notSaved, error});
}
