/*
 * Exercises the registry that merges built-in voice commands, read from a JSON file, with the
 * user's own commands, overrides and disabled ids, kept in a second JSON file. Each test works in
 * a temporary folder; building another registry on the same two paths stands for a restart, so
 * whatever survives must have come from disk. Most tests change a registry, then look at its
 * lists, at the user file and its backups, and at the captured console lines. A recurring rule is
 * that content the registry could not read is copied aside before anything overwrites or removes
 * it.
 */
#include "text/printers.h"
#include "text/voice_command_registry.h"

#include "core/l10n.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// In the raw string the backslashes reach the JSON parser untouched, which turns \n into a line
// break and the surrogate pair into the thumbs-up emoji. Tests depend on the order and the count
// of six: index 1 is the line break, and the last entry, with no phrase, is found through last().
const QByteArray kBuiltIn = R"({
  "version": 3,
  "commands": [
    {"category": "paragraphBreak", "phrases": ["new paragraph"], "replacement": "\n\n"},
    {"category": "lineBreak", "phrases": ["new line", "next line"], "replacement": "\n"},
    {"category": "punctuation", "phrases": ["comma"], "replacement": ", "},
    {"category": "emoji", "phrases": ["thumbs up", "like"], "replacement": "\ud83d\udc4d"},
    {"category": "word", "phrases": ["my mail", "mail"], "replacement": "me@example.org"},
    {"category": "word", "phrases": [], "replacement": "no phrase"}
  ]
})";

// Fills only the three fields a user would enter. The id is left unset, as the registry assigns
// one on adding, and so is overridesBuiltInId, which a test sets by hand where it needs it.
VoiceCommand command(VoiceCommandCategory category, QStringList phrases, QString replacement) {
    VoiceCommand c;
    c.category = category;
    c.phrases = std::move(phrases);
    c.replacement = std::move(replacement);
    return c;
}

// The built-in file exists before each test, but the user file and its folder do not, so the first
// save also has to create the folder.
class RegistryTest : public ::testing::Test {
protected:
    // A fatal assertion here makes the framework skip the test body, so no test runs without its
    // built-in file.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        builtInPath = dir.filePath(QStringLiteral("VoiceCommands.json"));
        ASSERT_TRUE(writeFileBytes(builtInPath, kBuiltIn));
        userPath = dir.filePath(QStringLiteral("support/Murmela/UserVoiceCommands.json"));
    }
    // Loading happens in the constructor, so a ConsoleCapture must be created before this call to
    // see the load messages.
    std::unique_ptr<VoiceCommandRegistry> make() {
        return std::make_unique<VoiceCommandRegistry>(builtInPath, userPath);
    }
    // Must run before make(), since the registry reads the file when it is built. The assertion
    // inside leaves only this helper, not the calling test.
    void writeUserFile(const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(userPath).absolutePath());
        ASSERT_TRUE(writeFileBytes(userPath, bytes));
    }
    // Parses what is on disk now, apart from any registry. Unreadable JSON gives an empty object,
    // so lookups then yield defaults instead of failing.
    QJsonObject userFile() const {
        return QJsonDocument::fromJson(readFileBytes(userPath)).object();
    }
    // Matches by name pattern, since the middle part of a backup name is not fixed. A folder that
    // does not exist gives an empty list.
    QStringList backups() const {
        return QDir(QFileInfo(userPath).absolutePath())
            .entryList({QStringLiteral("UserVoiceCommands.backup-*.json")}, QDir::Files);
    }
    // Looks up by id so that tests do not depend on positions. A miss records a failure but does
    // not stop the test, so the first command is returned to keep the reference valid; that needs
    // a non-empty list.
    const VoiceCommand& builtIn(const VoiceCommandRegistry& registry, const QString& id) {
        for (const VoiceCommand& c : registry.builtInCommands())
            if (c.id == id) return c;
        ADD_FAILURE() << "no built-in " << id.toStdString();
        return registry.builtInCommands().first();
    }

    // Deletes the folder and its contents when the fixture is destroyed, so nothing carries over
    // to the next test.
    QTemporaryDir dir;
    QString builtInPath;
    QString userPath;
};

QStringList ids(const QList<VoiceCommand>& commands) {
    QStringList result;
    for (const VoiceCommand& c : commands) result.append(c.id);
    return result;
}

}  // namespace

TEST_F(RegistryTest, LoadsBuiltInsWithoutAUserFileAndWritesNothing) {
    ConsoleCapture console;
    auto registry = make();
    // The count is six because the command without a phrase is loaded as well. Comparing the whole
    // list also proves that no message about a missing user file is printed.
    EXPECT_EQ(console.lines(), QStringList{QStringLiteral("[VoiceCommandRegistry] Loaded 6 built-in commands (v3)")});
    EXPECT_TRUE(registry->userCommands().isEmpty());
    EXPECT_TRUE(registry->disabledBuiltInIds().isEmpty());
    EXPECT_FALSE(QFile::exists(userPath));
    const QList<VoiceCommand>& builtIns = registry->builtInCommands();
    ASSERT_EQ(builtIns.size(), 6);
    // An id is the category, an underscore and the first phrase; further phrases such as "next
    // line" do not enter it.
    EXPECT_EQ(builtIns.at(0).id, QStringLiteral("paragraphBreak_new paragraph"));
    EXPECT_EQ(builtIns.at(0).replacement, QStringLiteral("\n\n"));
    EXPECT_TRUE(builtIns.at(0).isBuiltIn);
    EXPECT_EQ(builtIns.at(1).id, QStringLiteral("lineBreak_new line"));
    // With no phrase to use, the id has "#" and a further part in its place; only the beginning is
    // checked here.
    EXPECT_TRUE(builtIns.at(5).id.startsWith(QStringLiteral("word_#")));
    EXPECT_EQ(registry->effectiveCommands(), builtIns);
}

// Two kinds of damage are told apart. Broken syntax, a missing version or a missing replacement
// rejects the whole file and loads nothing. An unknown category costs only its own entry, and an
// extra key is ignored, so the last case still loads one command.
TEST_F(RegistryTest, BuiltInFileFailures) {
    struct Case {
        QByteArray bytes;
        bool present;
        // Compared as a prefix, because the decoding message goes on with details that are not
        // pinned here.
        QString line;
        int loaded;
    };
    const QList<Case> cases{
        {QByteArray(), false, QStringLiteral("[VoiceCommandRegistry] Failed to load VoiceCommands.json from bundle"), 0},
        {"{not json", true, QStringLiteral("[VoiceCommandRegistry] Failed to decode VoiceCommands.json: "), 0},
        {R"({"commands": []})", true, QStringLiteral("[VoiceCommandRegistry] Failed to decode VoiceCommands.json: "), 0},
        {R"({"version": 1, "commands": [{"category": "word", "phrases": ["x"]}]})", true,
         QStringLiteral("[VoiceCommandRegistry] Failed to decode VoiceCommands.json: "), 0},
        {R"({"version": 1, "commands": [{"category": "bogus", "phrases": ["x"], "replacement": "y"},
                                          {"category": "word", "phrases": ["a"], "replacement": "b", "extra": 1}]})",
         true, QStringLiteral("[VoiceCommandRegistry] Unknown category: bogus"), 1},
    };
    for (const Case& c : cases) {
        // Clears the file of the round before, including the one from SetUp, so that the first
        // case really has no file.
        QFile::remove(builtInPath);
        if (c.present) {
            ASSERT_TRUE(writeFileBytes(builtInPath, c.bytes));
        }
        ConsoleCapture console;
        auto registry = make();
        ASSERT_FALSE(console.lines().isEmpty());
        EXPECT_TRUE(console.lines().first().startsWith(c.line)) << console.lines().first().toStdString();
        EXPECT_EQ(registry->builtInCommands().size(), c.loaded) << c.bytes.toStdString();
    }
}

// Reads the real command file through defaultBuiltInFilePath(), so a mistake made while editing
// that file shows up here: a duplicate id, a command without phrases, or a missing break.
TEST_F(RegistryTest, TheShippedCommandsLoadAndCarryTheBreaks) {
    ConsoleCapture console;
    VoiceCommandRegistry registry(VoiceCommandRegistry::defaultBuiltInFilePath(), userPath);
    ASSERT_FALSE(registry.builtInCommands().isEmpty());
    EXPECT_TRUE(console.lines().first().startsWith(QStringLiteral("[VoiceCommandRegistry] Loaded ")));
    QSet<QString> seen;
    bool paragraph = false;
    bool line = false;
    for (const VoiceCommand& c : registry.builtInCommands()) {
        EXPECT_FALSE(seen.contains(c.id)) << c.id.toStdString();
        seen.insert(c.id);
        EXPECT_FALSE(c.phrases.isEmpty());
        // Other replacements are allowed in this category; it is enough that one command inserts
        // the blank line.
        if (c.category == VoiceCommandCategory::paragraphBreak) paragraph = paragraph || c.replacement == "\n\n";
        if (c.category == VoiceCommandCategory::lineBreak) line = line || c.replacement == "\n";
    }
    EXPECT_TRUE(paragraph);
    EXPECT_TRUE(line);
}

// What marks the old format is the missing "disabledBuiltInIds" key and not the version, which is
// 1 before and after. Loading alone rewrites the file, without any change by the user.
TEST_F(RegistryTest, OldFormatIsMigratedAndRewrittenSorted) {
    writeUserFile(R"({"version": 1, "commands": [
        {"category": "word", "phrases": ["sig"], "replacement": "Best, Ann"},
        {"category": "nope", "phrases": ["x"], "replacement": "y"}]})");
    ConsoleCapture console;
    auto registry = make();
    EXPECT_TRUE(console.contains(QStringLiteral("[VoiceCommandRegistry] Migrated 1 user commands from old format")));
    EXPECT_TRUE(console.contains(QStringLiteral("[VoiceCommandRegistry] Saved 1 user commands, 0 disabled")));
    ASSERT_EQ(registry->userCommands().size(), 1);
    EXPECT_FALSE(registry->userCommands().first().isBuiltIn);
    EXPECT_FALSE(registry->userCommands().first().overridesBuiltInId.has_value());
    const QByteArray bytes = readFileBytes(userPath);
    const QString text = QString::fromUtf8(bytes);
    // Position checks stand in for key order: the members are written alphabetically, at the top
    // level and inside a command.
    EXPECT_LT(text.indexOf(QStringLiteral("\"commands\"")), text.indexOf(QStringLiteral("\"disabledBuiltInIds\"")));
    EXPECT_LT(text.indexOf(QStringLiteral("\"disabledBuiltInIds\"")), text.indexOf(QStringLiteral("\"version\"")));
    EXPECT_LT(text.indexOf(QStringLiteral("\"category\"")), text.indexOf(QStringLiteral("\"phrases\"")));
    EXPECT_LT(text.indexOf(QStringLiteral("\"phrases\"")), text.indexOf(QStringLiteral("\"replacement\"")));
    // The override key is written only for an override, and the id never, since it is worked out
    // again at each load.
    EXPECT_FALSE(text.contains(QStringLiteral("overridesBuiltInId")));
    EXPECT_FALSE(text.contains(QStringLiteral("\"id\"")));
    EXPECT_GT(bytes.count('\n'), 5);  // one member per line
    const QJsonObject root = userFile();
    EXPECT_EQ(root.value(QStringLiteral("version")).toInt(), 1);
    EXPECT_EQ(root.value(QStringLiteral("disabledBuiltInIds")).toArray().size(), 0);
    // The object of the unknown category was not in memory: the file it came from is kept.
    ASSERT_EQ(backups().size(), 1);
    EXPECT_TRUE(readFileBytes(QFileInfo(userPath).absolutePath() + QLatin1Char('/') + backups().first()).contains("nope"));
    // Temporary files of the atomic write do not linger.
    EXPECT_EQ(QDir(QFileInfo(userPath).absolutePath()).entryList(QDir::Files).size(), 2);
}

// Loading must not touch a file it cannot parse, as it may hold work worth rescuing. The copy is
// made only when a save is about to replace it.
TEST_F(RegistryTest, UnreadableFileIsKeptBesideItsBackupBeforeASave) {
    const QByteArray garbage = "{\"version\": \"one\", \"commands\": 5}  <- hand-edited";
    writeUserFile(garbage);
    ConsoleCapture console;
    auto registry = make();
    // The first line reports the built-in commands, so the failure is the second.
    ASSERT_EQ(console.lines().size(), 2);
    EXPECT_TRUE(console.lines().at(1).startsWith(QStringLiteral("[VoiceCommandRegistry] Failed to load user data: ")));
    EXPECT_TRUE(registry->userCommands().isEmpty());
    EXPECT_EQ(readFileBytes(userPath), garbage);  // loading leaves it alone
    EXPECT_TRUE(backups().isEmpty());

    registry->addUserCommand(command(VoiceCommandCategory::word, {QStringLiteral("sig")}, QStringLiteral("Ann")));
    ASSERT_EQ(backups().size(), 1);
    const QString backup = QFileInfo(userPath).absolutePath() + QLatin1Char('/') + backups().first();
    EXPECT_EQ(readFileBytes(backup), garbage);
    EXPECT_TRUE(console.contains(QStringLiteral("[VoiceCommandRegistry] Kept a copy of the earlier user file at ") + backup));
    EXPECT_EQ(userFile().value(QStringLiteral("commands")).toArray().size(), 1);

    // Later saves have nothing more to keep.
    registry->addUserCommand(command(VoiceCommandCategory::word, {QStringLiteral("sig2")}, QStringLiteral("Bob")));
    EXPECT_EQ(backups().size(), 1);
    EXPECT_EQ(readFileBytes(backup), garbage);
}

// A reset deletes the user file, which would destroy unread content for good; the copy therefore
// has to be made first here too.
TEST_F(RegistryTest, ResetKeepsAnUnreadableFileAside) {
    const QByteArray garbage = "not json at all";
    writeUserFile(garbage);
    auto registry = make();
    ConsoleCapture console;
    registry->resetAll();
    EXPECT_TRUE(console.contains(QStringLiteral("[VoiceCommandRegistry] Reset all user customizations")));
    EXPECT_FALSE(QFile::exists(userPath));
    ASSERT_EQ(backups().size(), 1);
    EXPECT_EQ(readFileBytes(QFileInfo(userPath).absolutePath() + QLatin1Char('/') + backups().first()), garbage);
}

// The inner block destroys the first registry before the second is built, so everything checked
// afterwards was read from the file.
TEST_F(RegistryTest, RoundTripsUserCommandsOverridesAndDisabledIds) {
    {
        auto registry = make();
        registry->addUserCommand(command(VoiceCommandCategory::emoji, {QStringLiteral("party")}, QStringLiteral("🎉")));
        registry->overrideBuiltInCommand(builtIn(*registry, QStringLiteral("punctuation_comma")),
                                         command(VoiceCommandCategory::punctuation, {QStringLiteral("komma")},
                                                 QStringLiteral(", ")));
        registry->disableBuiltInCommand(QStringLiteral("lineBreak_new line"));
    }
    ConsoleCapture console;
    auto reloaded = make();
    EXPECT_TRUE(console.contains(QStringLiteral("[VoiceCommandRegistry] Loaded 2 user commands, 1 disabled")));
    ASSERT_EQ(reloaded->userCommands().size(), 2);
    EXPECT_EQ(reloaded->userCommands().at(0).id, QStringLiteral("emoji_party"));
    // The link to the built-in command is stored under its id, so that id must be the same at the
    // next start for the override to take effect.
    EXPECT_EQ(reloaded->userCommands().at(1).overridesBuiltInId, QStringLiteral("punctuation_comma"));
    EXPECT_EQ(reloaded->disabledBuiltInIds(), QSet<QString>{QStringLiteral("lineBreak_new line")});
    const QStringList effective = ids(reloaded->effectiveCommands());
    // An overridden command and a disabled one both drop out of the effective list, while the
    // override appears there under an id made from its own phrase.
    EXPECT_FALSE(effective.contains(QStringLiteral("punctuation_comma")));
    EXPECT_FALSE(effective.contains(QStringLiteral("lineBreak_new line")));
    EXPECT_TRUE(effective.contains(QStringLiteral("punctuation_komma")));
    // Only the override carries the key.
    const QJsonArray commands = userFile().value(QStringLiteral("commands")).toArray();
    EXPECT_FALSE(commands.at(0).toObject().contains(QStringLiteral("overridesBuiltInId")));
    EXPECT_TRUE(commands.at(1).toObject().contains(QStringLiteral("overridesBuiltInId")));
}

TEST_F(RegistryTest, AnyIntegerVersionLoads) {
    // The repeated id collapses because disabled ids form a set. It matches no built-in command,
    // whose id is "word_my mail", and is kept all the same.
    writeUserFile(R"({"version": 7, "commands": [], "disabledBuiltInIds": ["word_mail", "word_mail"]})");
    auto registry = make();
    EXPECT_EQ(registry->disabledBuiltInIds(), QSet<QString>{QStringLiteral("word_mail")});
}

// Ids are not saved, so two loads of the same file must work out the same ones. A clash gets a
// number: the second "sig" becomes "word_sig#2". Built-in ids count as taken as well, so a user's
// "my mail" becomes "word_my mail#2".
TEST_F(RegistryTest, IdsAreUniqueAndStableSoEditsTouchOneCommand) {
    {
        auto registry = make();
        registry->addUserCommand(command(VoiceCommandCategory::word, {QStringLiteral("sig")}, QStringLiteral("Ann")));
        registry->addUserCommand(command(VoiceCommandCategory::word, {QStringLiteral("sig")}, QStringLiteral("Bob")));
        registry->addUserCommand(command(VoiceCommandCategory::word, {}, QStringLiteral("phraseless")));
        // Same category and first phrase as a built-in command.
        registry->addUserCommand(command(VoiceCommandCategory::word, {QStringLiteral("my mail")}, QStringLiteral("x@y")));
        // Only the first two ids are compared, as the form of the phraseless one is not fixed
        // here.
        EXPECT_EQ(ids(registry->userCommands()).mid(0, 2), (QStringList{"word_sig", "word_sig#2"}));
    }
    auto first = make();
    auto second = make();
    EXPECT_EQ(ids(first->userCommands()), ids(second->userCommands()));
    EXPECT_EQ(ids(first->builtInCommands()), ids(second->builtInCommands()));
    QSet<QString> all;
    for (const VoiceCommand& c : first->builtInCommands() + first->userCommands()) all.insert(c.id);
    // A set drops repeats, so equal sizes mean that no id occurs twice across both lists.
    EXPECT_EQ(all.size(), first->builtInCommands().size() + first->userCommands().size());
    const QString mailId = first->userCommands().at(3).id;
    EXPECT_EQ(mailId, QStringLiteral("word_my mail#2"));

    // Editing the second "sig" leaves the first alone.
    const VoiceCommand bob = first->userCommands().at(1);
    first->updateUserCommand(bob, command(VoiceCommandCategory::word, {QStringLiteral("sig")}, QStringLiteral("Robert")));
    EXPECT_EQ(first->userCommands().at(0).replacement, QStringLiteral("Ann"));
    EXPECT_EQ(first->userCommands().at(1).replacement, QStringLiteral("Robert"));
    // Deleting one removes just that one.
    first->deleteUserCommand(QStringLiteral("word_sig"));
    ASSERT_EQ(first->userCommands().size(), 3);
    // The list closes up after the removal, so the former second command is now first.
    EXPECT_EQ(first->userCommands().at(0).replacement, QStringLiteral("Robert"));
    // Disabling the built-in "my mail" does not touch the user's command with the same phrase.
    first->disableBuiltInCommand(QStringLiteral("word_my mail"));
    EXPECT_EQ(first->userCommands().size(), 3);
    // Only the built-in id leaves the effective list; the user's command differs by its "#2"
    // suffix and stays.
    EXPECT_FALSE(ids(first->effectiveCommands()).contains(QStringLiteral("word_my mail")));
    EXPECT_TRUE(ids(first->effectiveCommands()).contains(mailId));
}

// Disabling is remembered by id alone. If the id of a phraseless command varied between loads, the
// stored one would match nothing and the command would come back.
TEST_F(RegistryTest, PhraselessBuiltInStaysDisabledAcrossLaunches) {
    QString phraseless;
    {
        auto registry = make();
        // The phraseless command is the last entry of kBuiltIn.
        phraseless = registry->builtInCommands().last().id;
        registry->disableBuiltInCommand(phraseless);
    }
    auto reloaded = make();
    EXPECT_EQ(reloaded->builtInCommands().last().id, phraseless);
    EXPECT_FALSE(ids(reloaded->effectiveCommands()).contains(phraseless));
}

// Follows one built-in command through its life: overridden twice, edited, restored, disabled and
// enabled again. Each step relies on the state left by the one before, so the order matters.
TEST_F(RegistryTest, OverridesDisablesAndDeletes) {
    auto registry = make();
    const VoiceCommand comma = builtIn(*registry, QStringLiteral("punctuation_comma"));
    registry->overrideBuiltInCommand(comma, command(VoiceCommandCategory::punctuation, {"komma"}, ", "));
    // A second override of the same built-in command replaces the first, so one user command
    // remains and not two.
    registry->overrideBuiltInCommand(comma, command(VoiceCommandCategory::punctuation, {"virgule"}, ", "));
    ASSERT_EQ(registry->userCommands().size(), 1);
    EXPECT_EQ(registry->userCommands().first().phrases, QStringList{QStringLiteral("virgule")});
    // An edited override keeps overriding the same built-in.
    registry->updateUserCommand(registry->userCommands().first(),
                                command(VoiceCommandCategory::punctuation, {"coma"}, ", "));
    EXPECT_EQ(registry->userCommands().first().overridesBuiltInId, QStringLiteral("punctuation_comma"));
    // The id follows the new phrase, which is why the deletion below has to use
    // "punctuation_coma".
    EXPECT_EQ(registry->userCommands().first().id, QStringLiteral("punctuation_coma"));
    // Deleting the override brings the built-in back.
    registry->deleteUserCommand(QStringLiteral("punctuation_coma"));
    EXPECT_TRUE(ids(registry->effectiveCommands()).contains(QStringLiteral("punctuation_comma")));
    // Disabling removes the override too.
    registry->overrideBuiltInCommand(comma, command(VoiceCommandCategory::punctuation, {"komma"}, ", "));
    registry->disableBuiltInCommand(comma.id);
    EXPECT_TRUE(registry->userCommands().isEmpty());
    EXPECT_FALSE(ids(registry->effectiveCommands()).contains(QStringLiteral("punctuation_comma")));
    // Re-enabling is the settings page's own change plus a save.
    registry->setDisabledBuiltInIds({});
    registry->saveUserCommands();
    // A freshly built registry shows that the empty set reached the file and did not just change
    // in memory.
    EXPECT_TRUE(make()->disabledBuiltInIds().isEmpty());
    // An override of nothing hides nothing and stays.
    VoiceCommand orphan = command(VoiceCommandCategory::word, {"orphan"}, "o");
    orphan.overridesBuiltInId = QStringLiteral("word_gone");
    registry->addUserCommand(orphan);
    // All built-in commands are enabled again at this point, so the total is exactly their number
    // plus the orphan.
    EXPECT_EQ(registry->effectiveCommands().size(), registry->builtInCommands().size() + 1);
    // Updating a command that is not there changes and saves nothing.
    const QByteArray before = readFileBytes(userPath);
    ConsoleCapture console;
    registry->updateUserCommand(command(VoiceCommandCategory::word, {"absent"}, "a"),
                                command(VoiceCommandCategory::word, {"b"}, "b"));
    // Silence here means no save was attempted, since a save prints a line; the unchanged bytes
    // confirm it.
    EXPECT_TRUE(console.lines().isEmpty());
    EXPECT_EQ(readFileBytes(userPath), before);
}

// Each phrase becomes an entry of its own. "zz", a word from the user, leads; then come the
// built-in words, paragraph break, line breaks, punctuation and emoji. Longer phrases precede
// shorter ones within a command, so "my mail" is tried before "mail" and "next line" before "new
// line". The joined "thumbsup" is generated from "thumbs up" and goes to the very end; "new line"
// and "my mail" get no such form. The command without phrases adds nothing.
TEST_F(RegistryTest, ActiveListOrder) {
    auto registry = make();
    registry->addUserCommand(command(VoiceCommandCategory::word, {QStringLiteral("zz")}, QStringLiteral("user word")));
    const QList<ActiveVoiceCommand> active = registry->activeCommands();
    QStringList phrases;
    for (const ActiveVoiceCommand& a : active) phrases.append(a.phrase);
    EXPECT_EQ(phrases, (QStringList{"zz", "my mail", "mail", "new paragraph", "next line", "new line", "comma",
                                    "thumbs up", "like", "thumbsup"}));
    EXPECT_EQ(active.first().category, VoiceCommandCategory::word);
    EXPECT_EQ(active.last().replacement, QStringLiteral("👍"));
    EXPECT_EQ(active.last().category, VoiceCommandCategory::emoji);
}

TEST_F(RegistryTest, ChangesAreAnnounced) {
    auto registry = make();
    QSignalSpy users(registry.get(), &VoiceCommandRegistry::userCommandsChanged);
    QSignalSpy disabled(registry.get(), &VoiceCommandRegistry::disabledBuiltInIdsChanged);
    registry->addUserCommand(command(VoiceCommandCategory::word, {"a1"}, "b"));
    registry->disableBuiltInCommand(QStringLiteral("word_my mail"));
    // A lower bound, because adding and disabling each announce the user commands but further
    // signals are not ruled out; the disabled ids must be announced exactly once.
    EXPECT_GE(users.count(), 2);
    EXPECT_EQ(disabled.count(), 1);
}

// A failed write must not undo the change: the command stays usable in this session and the
// console tells why it was not stored.
TEST_F(RegistryTest, FailedSaveLeavesMemoryAndReportsIt) {
    // The folder of the user file cannot be made: its parent is a file.
    ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("blocker")), "x"));
    VoiceCommandRegistry registry(builtInPath, dir.filePath(QStringLiteral("blocker/Murmela/UserVoiceCommands.json")));
    // Created after the registry, so the built-in load message is not captured and the save
    // failure is the only line.
    ConsoleCapture console;
    registry.addUserCommand(command(VoiceCommandCategory::word, {"kept"}, "in memory"));
    EXPECT_EQ(registry.userCommands().size(), 1);
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines().first().startsWith(QStringLiteral("[VoiceCommandRegistry] Failed to save user data: ")));
}

// A problem stays visible until a save succeeds. Two causes are covered, a file that could not be
// read and one that could not be written, and they are told apart by the kind.
TEST_F(RegistryTest, FileProblemsArePublishedUntilTheFileWorksAgain) {
    using Kind = VoiceCommandRegistry::FileProblem::Kind;
    writeUserFile("{ not json");
    auto registry = make();
    ASSERT_TRUE(registry->userFileProblem().has_value());
    EXPECT_EQ(registry->userFileProblem()->kind, Kind::unreadable);
    EXPECT_FALSE(registry->userFileProblem()->detail.isEmpty());
    // The first save keeps the unread file aside and clears the problem.
    QSignalSpy changes(registry.get(), &VoiceCommandRegistry::userFileProblemChanged);
    registry->addUserCommand(command(VoiceCommandCategory::word, {"sig"}, "Ann"));
    EXPECT_FALSE(registry->userFileProblem().has_value());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(backups().size(), 1);

    // A save that fails is published, and the next one that works clears it.
    ASSERT_TRUE(writeFileBytes(dir.filePath(QStringLiteral("blocker")), "x"));
    VoiceCommandRegistry blocked(builtInPath, dir.filePath(QStringLiteral("blocker/Murmela/UserVoiceCommands.json")));
    // A user file that is merely absent is no problem; the blocked folder is noticed only at the
    // first save.
    EXPECT_FALSE(blocked.userFileProblem().has_value());
    blocked.disableBuiltInCommand(QStringLiteral("word_my mail"));
    ASSERT_TRUE(blocked.userFileProblem().has_value());
    EXPECT_EQ(blocked.userFileProblem()->kind, Kind::notSaved);
    EXPECT_TRUE(blocked.userFileProblem()->detail.contains(QStringLiteral("could not create the folder")));
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("blocker"))));
    // With the blocking file gone the folder can be created, so a plain save with no new change is
    // enough to clear the problem.
    blocked.saveUserCommands();
    EXPECT_FALSE(blocked.userFileProblem().has_value());
}

// Memory is cleared even though the file cannot be. The kind changes from unreadable to notSaved,
// because the reset is now what failed.
TEST_F(RegistryTest, AResetThatCannotKeepTheUnreadFileLeavesItAndSaysSo) {
    // A folder stands where the user file should be: it can be neither read nor copied.
    ASSERT_TRUE(QDir().mkpath(userPath));
    auto registry = make();
    ASSERT_TRUE(registry->userFileProblem().has_value());
    registry->resetAll();
    EXPECT_TRUE(registry->userCommands().isEmpty());
    EXPECT_TRUE(QFileInfo(userPath).isDir()) << "nothing of it is removed";
    ASSERT_TRUE(registry->userFileProblem().has_value());
    EXPECT_EQ(registry->userFileProblem()->kind, VoiceCommandRegistry::FileProblem::Kind::notSaved);
    // The next save still tries to keep the copy first, and refuses to write without it.
    ConsoleCapture console;
    registry->addUserCommand(command(VoiceCommandCategory::word, {"sig"}, "Ann"));
    EXPECT_TRUE(QFileInfo(userPath).isDir());
    // The failed copy is the only message: the save stops there and does not go on to a write that
    // would report a second error.
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines().first().startsWith(
        QStringLiteral("[VoiceCommandRegistry] Failed to save user data: could not keep a copy")));
}

// Stored values go into files, so each category must survive the way to text and back. The match
// is exact in case: "Word" is refused although "word" is a stored value.
TEST(VoiceCommandCategory, StoredValuesAndLabels) {
    for (VoiceCommandCategory category : VoiceCommandCategories::allCases())
        EXPECT_EQ(VoiceCommandCategories::fromStoredValue(VoiceCommandCategories::storedValue(category)), category);
    EXPECT_FALSE(VoiceCommandCategories::fromStoredValue(QStringLiteral("Word")).has_value());
    EXPECT_EQ(VoiceCommandCategories::storedValue(VoiceCommandCategory::paragraphBreak), QStringLiteral("paragraphBreak"));
    // The language is set for the whole process, so it is set again right after the check. Even
    // with French chosen the label expected here is "Word".
    L10n::setLanguage(QStringLiteral("fr"));
    EXPECT_EQ(VoiceCommandCategories::displayName(VoiceCommandCategory::word), QStringLiteral("Word"));
    L10n::setLanguage(QString());
    EXPECT_EQ(VoiceCommandCategories::displayNameKey(VoiceCommandCategory::lineBreak),
              QStringLiteral("voice_commands.category.line_break"));
}

// Fixes the default path under the test home directory, so a change that moved the file and lost
// sight of existing user commands would be noticed. The other tests pass their own paths and never
// use it.
TEST(VoiceCommandRegistryLocation, UserFileInTheMurmelaFolderOfApplicationSupport) {
    EXPECT_EQ(VoiceCommandRegistry::userCommandsFileURL(),
              TestEnvironment::home() + QStringLiteral("/.local/share/Murmela/UserVoiceCommands.json"));
}
