#include "text/printers.h"
#include "text/text_cleanup_chain.h"

#include "platform/user_defaults.h"
#include "text/voice_command_registry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using Break = TextCleanup::Segment::BreakType;

namespace {

class CleanupChain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        UserDefaults::standard().removeObject(QStringLiteral("selectedTranscriptionEngine"));
        UserDefaults::standard().removeObject(QStringLiteral("vocabularyFuzzyMatchingEnabled"));
        registry = std::make_unique<VoiceCommandRegistry>(VoiceCommandRegistry::defaultBuiltInFilePath(),
                                                          dir.filePath(QStringLiteral("UserVoiceCommands.json")));
    }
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

    QTemporaryDir dir;
    std::unique_ptr<VoiceCommandRegistry> registry;
};

}  // namespace

TEST_F(CleanupChain, SpokenCommandsBecomePunctuationAndParagraphs) {
    const TextCleanup::Result result = run("hello comma world new paragraph thanks", "en", withCommands());
    EXPECT_EQ(result.text, QStringLiteral("Hello, world\n\nThanks"));
    ASSERT_TRUE(result.segments.has_value());
    EXPECT_EQ(*result.segments, (QList<TextCleanup::Segment>{{QStringLiteral("hello, world"), Break::paragraph},
                                                            {QStringLiteral("thanks"), Break::none}}));
    EXPECT_TRUE(result.removedFillers.isEmpty());
    EXPECT_TRUE(result.removedDuplicates.isEmpty());
}

TEST_F(CleanupChain, FillersAndDuplicatesGoFirst) {
    const TextCleanup::Result result = run("um hello comma world new paragraph uh thanks thanks", "en", withCommands());
    EXPECT_EQ(result.text, QStringLiteral("Hello, world\n\nThanks"));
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
    EXPECT_EQ(seen, (QStringList{"deploy kubernetis", "done"}));  // empty segments are skipped
    EXPECT_EQ(result.text, QStringLiteral("Deploy Kubernetes ok\n\n\nDone ok"));
}

TEST_F(CleanupChain, FrenchSpacingFollowsCasing) {
    const TextCleanup::Result result = run("euh bonjour virgule ça va point d'interrogation", "fr", withCommands());
    EXPECT_EQ(result.removedFillers, QStringList{QStringLiteral("euh")});
    EXPECT_EQ(result.text, QStringLiteral("Bonjour, ça va ?"));
}

TEST(CleanupSteps, SettingsFromTheUserDefaults) {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.removeObject(QStringLiteral("voiceCommandsEnabled"));
    defaults.removeObject(QStringLiteral("transcriptionContext"));
    defaults.removeObject(QStringLiteral("rawCasingFixEnabled"));
    TextCleanup::Settings settings = TextCleanup::Settings::fromUserDefaults(defaults);
    EXPECT_FALSE(settings.voiceCommandsEnabled);
    EXPECT_TRUE(settings.vocabulary.isEmpty());
    EXPECT_TRUE(settings.casingFixEnabled);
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
    EXPECT_EQ(TextCleanup::textLanguage(QStringLiteral("FR"), QStringLiteral("en"), english), QStringLiteral("fr"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("de"), english), QStringLiteral("de"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), french), QStringLiteral("fr"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), english), QStringLiteral("en"));
    EXPECT_EQ(TextCleanup::textLanguage(std::nullopt, QStringLiteral("auto"), QStringLiteral("too short")), std::nullopt);

    EXPECT_FALSE(TextCleanup::capitalizeStart(false, true, QStringLiteral("Hello")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(true, true, QStringLiteral("hello")));
    EXPECT_FALSE(TextCleanup::capitalizeStart(std::nullopt, true, QStringLiteral("  hello")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(std::nullopt, true, QStringLiteral("Hello")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(std::nullopt, true, QStringLiteral("42 apples")));
    EXPECT_TRUE(TextCleanup::capitalizeStart(std::nullopt, false, QStringLiteral("hello")));
}
