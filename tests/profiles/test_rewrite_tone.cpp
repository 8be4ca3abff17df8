// The rewrite tone record: its JSON form, equality, and the two shipped
// tables with the rule that picks one by locale.

#include "profiles/rewrite_tone.h"

#include <QJsonDocument>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// Checks a tone record as it goes through JSON, comparison and hashing, and then the two built-in
// tables that hold such records. Most tests loop over a local table of inputs and expected
// results, and pass the failing entry along in the message. JSON cases go from text through
// parse() into RewriteTone::fromJson, while sample() supplies equal but separate records for the
// round trip and the set. The tests share no changing state and can run in any order.
RewriteTone sample() {
    return RewriteTone{QStringLiteral("x"), QStringLiteral("X"), QStringLiteral("star"), QStringLiteral("p"),
                       QString(), false};
}

// Text that is not valid JSON, or not an object, becomes an empty object here, so it would be
// refused for its missing fields. Values that are not objects therefore go to fromJson directly,
// at the end of the reading test.
std::optional<RewriteTone> parse(const char* json) {
    return RewriteTone::fromJson(QJsonDocument::fromJson(QByteArray(json)).object());
}

}  // namespace

// Only the language decides: France, Canada and Switzerland share one table, and the C locale
// falls to the English one.
TEST(RewriteTone, TheFrenchTableServesEveryFrenchLocaleAndTheEnglishOneEveryOther) {
    const struct {
        QLocale locale;
        bool french;
    } cases[] = {
        {QLocale(QLocale::French, QLocale::France), true},
        {QLocale(QLocale::French, QLocale::Canada), true},
        {QLocale(QLocale::French, QLocale::Switzerland), true},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), false},
        {QLocale(QLocale::English, QLocale::UnitedStates), false},
        {QLocale(QLocale::German, QLocale::Germany), false},
        {QLocale(QLocale::Japanese, QLocale::Japan), false},
        {QLocale::c(), false},
    };
    for (const auto& c : cases) {
        const QList<RewriteTone>& table = RewriteTone::builtIns(c.locale);
        // Compares addresses, not contents: builtIns has to return a reference to one of the two
        // tables, and an equal copy would fail.
        EXPECT_EQ(&table, c.french ? &RewriteTone::frenchBuiltIns() : &RewriteTone::englishBuiltIns())
            << c.locale.name().toStdString();
    }
}

TEST(RewriteTone, BuiltInLookupMatchesTheIdExactly) {
    const QLocale french(QLocale::French, QLocale::France);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Stops the test if the lookup finds nothing, because the next line dereferences the same
    // lookup.
    ASSERT_TRUE(RewriteTone::builtIn(QStringLiteral("concise"), french));
    EXPECT_EQ(RewriteTone::builtIn(QStringLiteral("concise"), french)->name, QStringLiteral("Concis"));
    EXPECT_EQ(RewriteTone::builtIn(QStringLiteral("concise"), english)->name, QStringLiteral("Concise"));
    // A change of case, a trailing space or an empty id must each find nothing, so callers cannot
    // count on the lookup to normalise an id.
    for (const char* id : {"custom-1b2c", "", "Email", "EMAIL", "email ", "__custom__"})
        EXPECT_FALSE(RewriteTone::builtIn(QString::fromUtf8(id), english)) << id;
}

// A missing or null summary reads as empty, but one of the wrong type, such as 3, refuses the
// whole record. The other five fields must be present with their exact type, so "false" in quotes
// is no flag and 7 is no id. Unknown keys such as extra are ignored.
TEST(RewriteTone, ReadingTakesTheRequiredFieldsAndAnOptionalSummary) {
    const struct {
        const char* json;
        bool readable;
        // Compared only for readable cases; in the others it is just a filler.
        const char* summary;
    } cases[] = {
        {R"({"id":"x","name":"X","iconName":"star","tonePrompt":"p","isBuiltIn":false})", true, ""},
        {R"({"id":"x","name":"X","iconName":"star","tonePrompt":"p","summary":null,"isBuiltIn":false})", true, ""},
        {R"({"id":"x","name":"X","iconName":"star","tonePrompt":"p","summary":"s","isBuiltIn":true,"extra":1})", true,
         "s"},
        {R"({"id":"x","name":"X","iconName":"star","tonePrompt":"p"})", false, ""},
        {R"({"id":"x","name":"X","iconName":"star","tonePrompt":"p","isBuiltIn":"false"})", false, ""},
        {R"({"id":7,"name":"X","iconName":"star","tonePrompt":"p","isBuiltIn":false})", false, ""},
        {R"({"name":"X","iconName":"star","tonePrompt":"p","isBuiltIn":false})", false, ""},
        {R"({"id":"x","name":"X","tonePrompt":"p","isBuiltIn":false})", false, ""},
        {R"({"id":"x","name":"X","iconName":"star","tonePrompt":null,"isBuiltIn":false})", false, ""},
        {R"({"id":"x","name":"X","iconName":"star","tonePrompt":"p","summary":3,"isBuiltIn":false})", false, ""},
    };
    for (const auto& c : cases) {
        const std::optional<RewriteTone> tone = parse(c.json);
        // A wrong outcome ends the test at once, and the JSON text in the message shows which case
        // it was.
        ASSERT_EQ(tone.has_value(), c.readable) << c.json;
        if (tone) {
            EXPECT_EQ(tone->summary, QString::fromUtf8(c.summary)) << c.json;
        }
    }
    // Neither a bare string nor a null value is an object, and both must give nullopt rather than
    // an empty tone.
    EXPECT_FALSE(RewriteTone::fromJson(QJsonValue(QStringLiteral("x"))));
    EXPECT_FALSE(RewriteTone::fromJson(QJsonValue()));
}

TEST(RewriteTone, WritingEmitsAllSixKeysAndReadsBackEqual) {
    const RewriteTone tone = sample();
    const QJsonObject object = tone.toJson();
    const QStringList keys = object.keys();
    // Compared as sets, so the order of the keys does not matter.
    EXPECT_EQ(QSet<QString>(keys.cbegin(), keys.cend()),
              (QSet<QString>{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("iconName"),
                             QStringLiteral("tonePrompt"), QStringLiteral("summary"), QStringLiteral("isBuiltIn")}));
    // The sample's summary is a null QString, yet it must be written as a string. The next check
    // alone would not show that, since toString() also gives an empty string for a missing or null
    // value.
    EXPECT_TRUE(object.value(QStringLiteral("summary")).isString());
    EXPECT_EQ(object.value(QStringLiteral("summary")).toString(), QString());
    // An empty optional never equals a tone, so this also fails if the written object cannot be
    // read. Null and empty strings compare equal in Qt, so the summary may change from one to the
    // other.
    EXPECT_EQ(RewriteTone::fromJson(object), tone);
}

// Each variant differs from the sample in a single field, so an equality that left out isBuiltIn
// or tonePrompt would be caught.
TEST(RewriteTone, EqualityAndHashingTakeEveryField) {
    const RewriteTone tone = sample();
    RewriteTone flagged = tone;
    flagged.isBuiltIn = true;
    RewriteTone reworded = tone;
    reworded.tonePrompt = QStringLiteral("q");
    EXPECT_NE(tone, flagged);
    EXPECT_NE(tone, reworded);
    EXPECT_EQ(tone, sample());
    EXPECT_EQ(qHash(tone), qHash(sample()));
    // Hashes of unequal values may normally collide; this check expects the flag to take part in
    // the hash.
    EXPECT_NE(qHash(tone), qHash(flagged));
    // Four records go in and three remain, because the second sample() equals tone.
    const QSet<RewriteTone> set{tone, flagged, reworded, sample()};
    EXPECT_EQ(set.size(), 3);
}

// Row i of expected is compared with entry i of both tables, so moving or inserting a tone in one
// table means changing the other and this list as well.
TEST(RewriteTone, BothTablesHoldTheFifteenToneIdsIconsAndNamesInOrder) {
    const struct {
        const char* id;
        const char* icon;
        const char* english;
        const char* french;
    } expected[] = {
        {"professional", "briefcase", "Professional", "Professionnel"},
        {"email", "envelope", "Email", "Email"},
        {"concise", "arrow.down.right.and.arrow.up.left", "Concise", "Concis"},
        {"friendly", "face.smiling", "Friendly", "Amical"},
        {"formal", "building.columns", "Formal", "Formel"},
        {"casual", "cup.and.saucer", "Casual", "Décontracté"},
        {"natural_translation", "globe", "Natural translation", "Traduction naturelle"},
        {"social", "megaphone", "Social post", "Réseau social"},
        {"legal", "books.vertical", "Legal", "Juridique"},
        {"report", "doc.plaintext", "Report", "Compte rendu"},
        {"commit", "arrow.triangle.branch", "Commit message", "Message de commit"},
        {"code_review", "checklist", "Code review", "Revue de code"},
        {"ai_prompt", "brain", "AI prompt", "Prompt IA"},
        {"bullets", "list.bullet", "Bullet points", "Notes à puces"},
        {"summary", "doc.text", "Summary", "Résumé"},
    };
    const QList<RewriteTone>& english = RewriteTone::englishBuiltIns();
    const QList<RewriteTone>& french = RewriteTone::frenchBuiltIns();
    // The sizes must hold before the loop, which indexes both tables up to 14.
    ASSERT_EQ(english.size(), 15);
    ASSERT_EQ(french.size(), 15);
    for (int i = 0; i < 15; ++i) {
        for (const RewriteTone* tone : {&english[i], &french[i]}) {
            EXPECT_EQ(tone->id, QString::fromUtf8(expected[i].id));
            EXPECT_EQ(tone->iconName, QString::fromUtf8(expected[i].icon));
            EXPECT_TRUE(tone->isBuiltIn) << expected[i].id;
            EXPECT_FALSE(tone->summary.isEmpty()) << expected[i].id;
        }
        EXPECT_EQ(english[i].name, QString::fromUtf8(expected[i].english));
        EXPECT_EQ(french[i].name, QString::fromUtf8(expected[i].french));
        // Catches a summary left untranslated. Names get no such check, because "Email" is the
        // same in both languages.
        EXPECT_NE(english[i].summary, french[i].summary) << expected[i].id;
    }
    // Spot checks of the exact wording at both ends: the first English tone, professional, and the
    // last French one, summary.
    EXPECT_EQ(english[0].summary, QStringLiteral("Polished business writing: complete sentences, no slang."));
    EXPECT_EQ(french[14].summary, QStringLiteral("Condense aux points clés, toujours plus court."));
}

// The order of the labels counts as well as their presence: line i of each instruction must begin
// with label i of its language.
TEST(RewriteTone, EveryShippedInstructionHasItsLanguagesThreeLabelledLines) {
    const struct {
        const QList<RewriteTone>* table;
        QStringList labels;
    } languages[] = {
        {&RewriteTone::englishBuiltIns(), {QStringLiteral("Voice: "), QStringLiteral("Register: "), QStringLiteral("Format: ")}},
        {&RewriteTone::frenchBuiltIns(), {QStringLiteral("Voix : "), QStringLiteral("Registre : "), QStringLiteral("Format : ")}},
    };
    for (const auto& language : languages) {
        for (const RewriteTone& tone : *language.table) {
            const QStringList lines = tone.tonePrompt.split(QLatin1Char('\n'));
            // A trailing newline would add an empty fourth piece and fail here. The check also has
            // to come before the loop that reads three lines.
            ASSERT_EQ(lines.size(), 3) << tone.id.toStdString();
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(lines[i].startsWith(language.labels[i])) << tone.id.toStdString() << ": " << lines[i].toStdString();
                EXPECT_TRUE(lines[i].endsWith(QLatin1Char('.'))) << tone.id.toStdString() << ": " << lines[i].toStdString();
                // The line needs real text after its label: "Voice: " has 7 characters, so the
                // line must have at least 13.
                EXPECT_GT(lines[i].size(), language.labels[i].size() + 5) << tone.id.toStdString();
            }
        }
    }
    // The French texts quote the bullet marker in guillemets.
    EXPECT_TRUE(RewriteTone::builtIn(QStringLiteral("bullets"), QLocale(QLocale::French))->tonePrompt.contains(
        QStringLiteral("« - »")));
    // The C locale leads to the English table, where the marker stands in straight quotes.
    EXPECT_TRUE(RewriteTone::builtIn(QStringLiteral("bullets"), QLocale::c())->tonePrompt.contains(QStringLiteral("\"- \"")));
}
