/*
 * Drives the deterministic clean-up of a raw transcript from end to end, then its single steps.
 * TextCleanup::run drops fillers and repeated words, turns spoken commands into punctuation and
 * breaks, passes the pieces to a caller's function, corrects vocabulary, and finally fixes casing
 * and language-dependent spacing. The fixture supplies the built-in voice commands and resets the
 * shared user defaults the chain could pick up. The remaining tests cover how settings are loaded,
 * how a language is chosen, when the first letter is raised, and what is logged.
 */
#include "text/printers.h"
#include "text/text_cleanup_chain.h"

#include "platform/user_defaults.h"
#include "text/voice_command_registry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using Break = TextCleanup::Segment::BreakType;

namespace {

// Gives each test its own command registry and temporary directory; UserDefaults::standard() is
// shared by the whole process and therefore has to be reset by hand.
class CleanupChain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Values stored earlier under these keys could change the outcome, so both are removed and
        // the chain runs on its defaults.
        UserDefaults::standard().removeObject(QStringLiteral("selectedTranscriptionEngine"));
        UserDefaults::standard().removeObject(QStringLiteral("vocabularyFuzzyMatchingEnabled"));
        // The user command file sits in the fresh temporary directory, so commands saved elsewhere
        // on the machine cannot join the built-in ones.
        registry = std::make_unique<VoiceCommandRegistry>(VoiceCommandRegistry::defaultBuiltInFilePath(),
                                                          dir.filePath(QStringLiteral("UserVoiceCommands.json")));
    }
    // A null language means that none is known. An empty between leaves out the caller's middle
    // step.
    TextCleanup::Result run(const char* raw, const char* language, const TextCleanup::Settings& settings,
                            const std::function<QString(const QString&)>& between = {}) {
        return TextCleanup::run(QString::fromUtf8(raw),
                                language ? std::optional<QString>(QString::fromLatin1(language)) : std::nullopt,
                                settings, registry->activeCommands(), between);
    }
    static TextCleanup::Settings withCommands() {
        TextCleanup::Settings settings;
        settings.voiceCommandsEnabled = true;
        return settings;
    }

    // Declared before the registry so that it is destroyed after it: the directory still exists
    // while the registry is torn down.
    QTemporaryDir dir;
    std::unique_ptr<VoiceCommandRegistry> registry;
};

}  // namespace

TEST_F(CleanupChain, SpokenCommandsBecomePunctuationAndParagraphs) {
    const TextCleanup::Result result = run("hello comma world new paragraph thanks", "en", withCommands());
    EXPECT_EQ(result.text, QStringLiteral("Hello, world\n\nThanks"));
    ASSERT_TRUE(result.segments.has_value());
    // Segments keep the text from before the casing step, so "hello, world" is in lower case here
    // and capitalised in result.text. The break is stored on the segment it follows, and the last
    // one has none.
    EXPECT_EQ(*result.segments, (QList<TextCleanup::Segment>{{QStringLiteral("hello, world"), Break::paragraph},
                                                            {QStringLiteral("thanks"), Break::none}}));
    EXPECT_TRUE(result.removedFillers.isEmpty());
    EXPECT_TRUE(result.removedDuplicates.isEmpty());
}

TEST_F(CleanupChain, FillersAndDuplicatesGoFirst) {
    const TextCleanup::Result result = run("um hello comma world new paragraph uh thanks thanks", "en", withCommands());
    EXPECT_EQ(result.text, QStringLiteral("Hello, world\n\nThanks"));
    // cleaned is the state after fillers and duplicates but before commands, so "comma" and "new
    // paragraph" are still words. Its capital H comes from that first step.
    EXPECT_EQ(result.cleaned, QStringLiteral("Hello comma world new paragraph thanks"));
    EXPECT_EQ(result.removedFillers, (QStringList{"uh", "um"}));  // universal fillers first
    EXPECT_EQ(result.removedDuplicates, QStringList{QStringLiteral("thanks")});
}

TEST_F(CleanupChain, SettingsGateTheirSteps) {
    struct Case {
        bool commands;
        bool casing;
        bool capitalizeStart;
        const char* expected;
    };
    // The rows differ from the first by one switch each. With casing off, commands still work but
    // nothing is capitalised. With capitalizeStart off, the very first letter stays small while
    // "Thanks" is still raised, because it starts a new paragraph inside the text.
    const Case cases[] = {
        {true, true, true, "Hello, world\n\nThanks"},
        {false, true, true, "Hello comma world new paragraph thanks"},
        {true, false, true, "hello, world\n\nthanks"},
        {true, true, false, "hello, world\n\nThanks"},
    };
    for (const Case& c : cases) {
        TextCleanup::Settings settings;
        settings.voiceCommandsEnabled = c.commands;
        settings.casingFixEnabled = c.casing;
        settings.capitalizeStart = c.capitalizeStart;
        EXPECT_EQ(run("hello comma world new paragraph thanks", "en", settings).text, QString::fromUtf8(c.expected));
    }
    // Commands that change nothing leave no segments; word-only changes leave none either.
    EXPECT_FALSE(run("nothing to do here", "en", withCommands()).segments.has_value());
    EXPECT_FALSE(run("one comma two", "en", withCommands()).segments.has_value());
}

TEST_F(CleanupChain, VocabularyAndTheMiddleStepsWorkPerSegment) {
    TextCleanup::Settings settings = withCommands();
    settings.vocabulary = QStringLiteral("Kubernetes");
    QStringList seen;
    const TextCleanup::Result result =
        run("deploy kubernetis new line new paragraph done", "en", settings, [&](const QString& piece) {
            seen.append(piece);
            return piece + QStringLiteral(" ok");
        });
    // The callback sees the misspelt "kubernetis" in lower case, which proves that vocabulary and
    // casing run after it.
    EXPECT_EQ(seen, (QStringList{"deploy kubernetis", "done"}));  // empty segments are skipped
    // "new line" gives one line break and "new paragraph" two. The empty segment between them adds
    // nothing, not even " ok", so three breaks stand in a row.
    EXPECT_EQ(result.text, QStringLiteral("Deploy Kubernetes ok\n\n\nDone ok"));
}

TEST_F(CleanupChain, FrenchSpacingFollowsCasing) {
    // "virgule" and "point d'interrogation" become marks. The comma closes up to its word, while
    // the question mark keeps the space French puts before it.
    const TextCleanup::Result result = run("euh bonjour virgule ça va point d'interrogation", "fr", withCommands());
    EXPECT_EQ(result.removedFillers, QStringList{QStringLiteral("euh")});
    EXPECT_EQ(result.text, QStringLiteral("Bonjour, ça va ?"));
}

TEST(CleanupSteps, SettingsFromTheUserDefaults) {
    UserDefaults& defaults = UserDefaults::standard();
    // The keys are removed first so that the first read shows the values used when nothing is
    // stored: commands off, no vocabulary, casing fix on.
    defaults.removeObject(QStringLiteral("voiceCommandsEnabled"));
    defaults.removeObject(QStringLiteral("transcriptionContext"));
    defaults.removeObject(QStringLiteral("rawCasingFixEnabled"));
    TextCleanup::Settings settings = TextCleanup::Settings::fromUserDefaults(defaults);
    EXPECT_FALSE(settings.voiceCommandsEnabled);
    EXPECT_TRUE(settings.vocabulary.isEmpty());
    EXPECT_TRUE(settings.casingFixEnabled);
    // Each value is set to differ from its default, so a key that was not read would show. The
    // stored names differ from the fields: transcriptionContext fills vocabulary and
    // rawCasingFixEnabled fills casingFixEnabled.
    defaults.setBool(QStringLiteral("voiceCommandsEnabled"), true);
    defaults.setString(QStringLiteral("transcriptionContext"), QStringLiteral("Grafana"));
    defaults.setBool(QStringLiteral("rawCasingFixEnabled"), false);
    settings = TextCleanup::Settings::fromUserDefaults(defaults);
    EXPECT_TRUE(settings.voiceCommandsEnabled);
    EXPECT_EQ(settings.vocabulary, QStringLiteral("Grafana"));
    EXPECT_FALSE(settings.casingFixEnabled);
}

TEST(CleanupSteps, TextLanguageAndCapitalisation) {
    const QString french = QStringLiteral("je suis allé au magasin hier et j'ai acheté du lait");
    const QString english = QStringLiteral("i went to the store yesterday and bought some milk");
    // The explicit code wins over both the selected one and the text itself, and comes back in
    // lower case. Next comes the selected language; "auto" hands the decision to detection.
    EXPECT_EQ(TextCleanup::textLanguage(QStringLiteral("FR"), QStringLiteral("en"), english), QStringLiteral("fr"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("de"), english), QStringLiteral("de"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), french), QStringLiteral("fr"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), english), QStringLiteral("en"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), QStringLiteral("too short")), std::nullopt);

    // The first argument is what the caret position says. When present it decides in both
    // directions, whatever the text looks like.
    EXPECT_FALSE(TextCleanup::capitalizeStart(false, true, true, QStringLiteral("Hello")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(true, true, true, QStringLiteral("hello")));
    // Without a caret reading the text is the evidence: a lower-case first letter, after leading
    // blanks, marks the continuation of a sentence. A digit, as in "42 apples", does not.
    EXPECT_FALSE(TextCleanup::capitalizeStart(std::nullopt, true, true, QStringLiteral("  hello")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(std::nullopt, true, true, QStringLiteral("Hello")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(std::nullopt, true, true, QStringLiteral("42 apples")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(std::nullopt, false, true, QStringLiteral("hello")));
    // An engine that writes no casing says nothing by a lower-case start;
    // the caret still decides when it was read.
    EXPECT_TRUE(TextCleanup::capitalizeStart(std::nullopt, true, false, QStringLiteral("hello")));
    EXPECT_FALSE(TextCleanup::capitalizeStart(false, true, false, QStringLiteral("Hello")));
    EXPECT_TRUE(TextCleanup::looksLikeFragment(QStringLiteral(" \n and then"), true));
    EXPECT_FALSE(TextCleanup::looksLikeFragment(QStringLiteral("and then"), false));
    EXPECT_FALSE(TextCleanup::looksLikeFragment(QStringLiteral("And then"), true));
    // Blank text has no first letter to judge, so it is not a fragment.
    EXPECT_FALSE(TextCleanup::looksLikeFragment(QStringLiteral("  "), true));
}

TEST(CleanupSteps, TheLanguageSeamAndTheNumberLanguage) {
    // Records the texts that reach the detector, so the test can also prove when it was not
    // consulted.
    QStringList asked;
    const TextCleanup::DominantLanguage dominant = [&asked](const QString& text) -> std::optional<QString> {
        asked << text;
        return QStringLiteral("en");
    };
    const QString five = QStringLiteral("one two three four five");
    // The caller's detector answers for the platform, for five words or more.
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), five, dominant), QStringLiteral("en"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), QStringLiteral("one two"), dominant),
              std::nullopt);
    // The two-word text was turned away before detection. This check comes before the
    // numberLanguage calls, which receive the same recording detector and could add to the list.
    EXPECT_EQ(asked, QStringList{five});
    // Numbers: an English guess gives none (the locale's reading), an explicit
    // or selected code wins.
    EXPECT_EQ(TextCleanup::numberLanguage(std::nullopt, QStringLiteral("auto"), five, dominant), std::nullopt);
    EXPECT_EQ(TextCleanup::numberLanguage(std::nullopt, QStringLiteral("FR"), five, dominant), QStringLiteral("fr"));
    EXPECT_EQ(TextCleanup::numberLanguage(QStringLiteral("De"), QStringLiteral("fr"), five, dominant),
              QStringLiteral("de"));
    // A detected French, unlike a detected English, is passed on as the number language.
    const TextCleanup::DominantLanguage french = [](const QString&) { return std::optional<QString>(QStringLiteral("fr")); };
    EXPECT_EQ(TextCleanup::numberLanguage(std::nullopt, QStringLiteral("auto"), five, french), QStringLiteral("fr"));
}

TEST(CleanupSteps, TheCleanUpReportsWhatItRemoved) {
    QStringList lines;
    const TextCleanup::Cleaned cleaned = TextCleanup::stripFillersAndDuplicates(
        QStringLiteral("um <unk> the the plan"), QStringLiteral("en"), [&lines](const QString& line) { lines << line; });
    EXPECT_EQ(cleaned.text, QStringLiteral("The plan"));
    // The lengths trace the text: 21 characters at the start, 15 as "um the the plan", 12 as "The
    // the plan", 8 as "The plan". The duplicate is reported as "The" because the filler step had
    // already raised the first letter, so repeats are matched regardless of case.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("[SPECIAL-TOKEN-STRIP] in=21 out=15"),
                                  QStringLiteral("[FILLER-STRIP] removed=um lang=en in=15 out=12"),
                                  QStringLiteral("[DUPLICATE-STRIP] removed=The in=12 out=8"),
                                  QStringLiteral("[CLEAN-DETERM] lang=en in=21 fillers=1 dups=1 out=8")}));
    lines.clear();
    TextCleanup::stripFillersAndDuplicates(QStringLiteral("Nothing to do"), std::nullopt,
                                           [&lines](const QString& line) { lines << line; });
    // Steps that remove nothing stay silent, but the summary line is still written, with "nil" for
    // a missing language and equal lengths.
    EXPECT_EQ(lines, QStringList{QStringLiteral("[CLEAN-DETERM] lang=nil in=13 fillers=0 dups=0 out=13")});
}
