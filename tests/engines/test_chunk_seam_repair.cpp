// Sentence ends at chunk seams: which seams are repaired by the word lists
// of the language, which first words keep their capital, the language the
// lists are taken from (the system's language identifier) and the setting
// that names the languages.

#include "engines/chunk_seam_repair.h"

#include "platform/user_defaults.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// Checks how the texts of neighbouring chunks are joined when a chunk ends in a full stop that may
// not end the sentence. A table sends texts, a language and a mode through stripSeamPunctuation
// and compares the repaired texts and both counters. Further tests take the parts one at a time:
// removing the mark, lowering the first letter, finding proper nouns, choosing the language and
// reading the setting. Two small fakes give fixed names and a fixed language, so those results do
// not hang on the system's own. PrintTo stands in QString's namespace because GoogleTest finds it
// there by argument lookup when it prints a mismatch.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The literals hold accents and the one-character ellipsis, so they must be decoded as UTF-8; a
// Latin-1 conversion would break each into several characters.
QStringList utf8(const std::vector<const char*>& texts) {
    QStringList out;
    for (const char* text : texts) out << QString::fromUtf8(text);
    return out;
}

// A tagger that knows the given names.
class KnownNames : public NameTagger {
public:
    explicit KnownNames(QStringList names) : names_(std::move(names)) {}
    QStringList names(const QString& text) const override {
        QStringList found;
        // Names come back in the order of the list, not of the text, and each list entry at most
        // once. It is a plain substring search, so "Lyon" would also be found inside "Lyonnais".
        for (const QString& name : names_) {
            if (text.contains(name)) found << name;
        }
        return found;
    }

private:
    QStringList names_;
};

struct SeamCase {
    const char* name;
    std::vector<const char*> texts;
    const char* language;
    // When true, a seam is repaired only if the word lists speak for it; when false, each seam
    // that ends in a removable mark is.
    bool restricted;
    std::vector<const char*> expected;
    // The two counts can differ: a seam may lose its mark while the next word keeps its capital,
    // as with "SNCF", which gives 1 and 0.
    int removedMarks;
    int decapitalized;
};

class SeamTable : public ::testing::TestWithParam<SeamCase> {};

TEST_P(SeamTable, RepairsTheSeams) {
    const SeamCase& c = GetParam();
    // This is the only name the tagger knows. "Lucas" in the table therefore has to be recognised
    // by its capital in the middle of another sentence.
    const KnownNames tagger({QStringLiteral("Marie Curie")});
    const fluid_audio::SeamRepair repair =
        fluid_audio::stripSeamPunctuation(utf8(c.texts), QString::fromUtf8(c.language), c.restricted, tagger);
    EXPECT_EQ(repair.texts, utf8(c.expected));
    EXPECT_EQ(repair.removedTerminalMarks, c.removedMarks);
    EXPECT_EQ(repair.decapitalizedWords, c.decapitalized);
}

// Seams are handled from left to right on the texts as already changed. In "Il faut que." / "Nous
// allons dans." / "La ville", the first seam lowers "Nous" and the second takes the full stop from
// that same text and lowers "La", so the middle text carries both changes and the counts are 2 and
// 2. A case's name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must not occur twice.
INSTANTIATE_TEST_SUITE_P(
    Seams, SeamTable,
    ::testing::Values(
        SeamCase{"trailing_function_word", {"Il faut que.", "Nous partions"}, "fr", true,
                 {"Il faut que", "nous partions"}, 1, 1},
        SeamCase{"sentence_really_ends", {"C'est fini.", "Demain on part"}, "fr", true,
                 {"C'est fini.", "Demain on part"}, 0, 0},
        SeamCase{"leading_relative_pronoun_after_an_ellipsis", {"Il est arrivé...", "Qui l'a vu"}, "fr", true,
                 {"Il est arrivé", "qui l'a vu"}, 1, 1},
        SeamCase{"unicode_ellipsis", {"Il parlait de…", "Son frère"}, "fr", true, {"Il parlait de", "son frère"}, 1, 1},
        SeamCase{"question_and_exclamation_marks_stay", {"Il faut que ?", "Nous", "Il faut que!", "Nous"}, "fr", false,
                 {"Il faut que ?", "Nous", "Il faut que!", "Nous"}, 0, 0},
        SeamCase{"a_lone_full_stop_leaves_the_seam", {".", "De rien"}, "fr", false, {".", "De rien"}, 0, 0},
        SeamCase{"acronym_keeps_its_capitals", {"Nous utilisons la.", "SNCF tous les jours"}, "fr", true,
                 {"Nous utilisons la", "SNCF tous les jours"}, 1, 0},
        SeamCase{"tagged_name_keeps_its_capital", {"Elle parle de.", "Marie Curie demain"}, "fr", true,
                 {"Elle parle de", "Marie Curie demain"}, 1, 0},
        SeamCase{"word_capitalised_mid_sentence_elsewhere_keeps_its_capital",
                 {"Nous avons vu Lucas hier.", "Il pense à.", "Lucas demain"}, "fr", true,
                 {"Nous avons vu Lucas hier.", "Il pense à", "Lucas demain"}, 1, 0},
        SeamCase{"accented_capital", {"On se voit dans.", "À demain"}, "fr", true, {"On se voit dans", "à demain"}, 1, 1},
        SeamCase{"inner_capital_is_kept", {"Il mange chez.", "McDonald le soir"}, "fr", true,
                 {"Il mange chez", "McDonald le soir"}, 1, 0},
        SeamCase{"no_letter_first", {"Il faut que.", "«Oui», dit-il", "Il faut que.", "3 pommes"}, "fr", true,
                 {"Il faut que", "«Oui», dit-il", "Il faut que", "3 pommes"}, 2, 0},
        SeamCase{"every_seam_when_not_restricted", {"C'est fini.", "Demain on part"}, "fr", false,
                 {"C'est fini", "demain on part"}, 1, 1},
        SeamCase{"a_seam_sees_the_change_of_the_seam_before",
                 {"Il faut que.", "Nous allons dans.", "La ville"}, "fr", true,
                 {"Il faut que", "nous allons dans", "la ville"}, 2, 2},
        SeamCase{"english_lists", {"I walked into.", "The room", "It was late.", "The end"}, "en", true,
                 {"I walked into", "the room", "It was late.", "The end"}, 1, 1},
        // German has no leading list: "Und" would continue a sentence only as a last word.
        SeamCase{"german_only_trailing_words", {"Ich gehe mit.", "Dem Hund", "Das war gut.", "Und dann"}, "de", true,
                 {"Ich gehe mit", "dem Hund", "Das war gut.", "Und dann"}, 1, 1},
        SeamCase{"spanish_leading_word", {"Es el hombre.", "Cuyo perro ladra"}, "es", true,
                 {"Es el hombre", "cuyo perro ladra"}, 1, 1},
        SeamCase{"italian_trailing_word", {"Vado con.", "La macchina"}, "it", true, {"Vado con", "la macchina"}, 1, 1},
        SeamCase{"language_without_lists", {"Il faut que.", "Nous partions"}, "pt", true,
                 {"Il faut que.", "Nous partions"}, 0, 0},
        SeamCase{"one_text", {"Il faut que."}, "fr", false, {"Il faut que."}, 0, 0},
        SeamCase{"no_text", {}, "fr", false, {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkSeamRepair, TerminalMarksAndFirstLetters) {
    // White space goes on both sides and also between the last word and the mark. An empty result
    // means that there was nothing to strip.
    EXPECT_EQ(fluid_audio::stripTerminalMark(QStringLiteral("  Il faut que . \n")), QStringLiteral("Il faut que"));
    // Three of the four dots are taken together as an ellipsis and one remains, so a single call
    // removes one mark, not the whole run.
    EXPECT_EQ(fluid_audio::stripTerminalMark(QStringLiteral("Il faut que....")), QStringLiteral("Il faut que."));
    EXPECT_FALSE(fluid_audio::stripTerminalMark(QStringLiteral("Vraiment ?")));
    // A text that is nothing but a mark is refused, since stripping it would leave an empty chunk.
    EXPECT_FALSE(fluid_audio::stripTerminalMark(QStringLiteral(" … ")));
    EXPECT_FALSE(fluid_audio::stripTerminalMark(QString()));

    const QSet<QString> nouns{QStringLiteral("Paris")};
    // Leading white space is kept here, unlike in stripTerminalMark; only the first letter
    // changes.
    EXPECT_EQ(fluid_audio::decapitalizeStart(QStringLiteral(" \nBonjour, vous"), nouns),
              QStringLiteral(" \nbonjour, vous"));
    EXPECT_EQ(fluid_audio::decapitalizeStart(QStringLiteral("Été chaud"), nouns), QStringLiteral("été chaud"));
    // A single capital letter is lowered although the word is all capitals. The acronym rule,
    // which protects "SNCF" below, must not catch it.
    EXPECT_EQ(fluid_audio::decapitalizeStart(QStringLiteral("A la fin"), nouns), QStringLiteral("a la fin"));
    // The comma is not part of the word that is looked up, otherwise "Paris," would miss the entry
    // "Paris" and be lowered.
    EXPECT_FALSE(fluid_audio::decapitalizeStart(QStringLiteral("Paris, demain"), nouns));
    EXPECT_FALSE(fluid_audio::decapitalizeStart(QStringLiteral("SNCF, demain"), nouns));
    EXPECT_FALSE(fluid_audio::decapitalizeStart(QStringLiteral("iPhone"), nouns));
    EXPECT_FALSE(fluid_audio::decapitalizeStart(QStringLiteral("   "), nouns));
}

TEST(ChunkSeamRepair, ProperNounsFromTheTaggerAndFromMidSentenceCapitals) {
    const KnownNames tagger({QStringLiteral("Jean Dupont"), QStringLiteral("Lyon")});
    // A tagged name is split into words, so "Jean Dupont" gives two entries. Quotes and closing
    // marks are cut off, which turns «Claire» and "Sophie?" into bare words. "Hier" is left out
    // because it opens its text, where a capital says nothing.
    const QSet<QString> nouns = fluid_audio::properNouns(
        {QStringLiteral("Jean Dupont vit à Lyon."), QStringLiteral("Hier. Demain il voit «Claire» et A B Sophie? Non")},
        tagger);
    // "Demain" follows a full stop and "Non" a question mark; "A" and "B" are single letters.
    EXPECT_EQ(nouns, (QSet<QString>{QStringLiteral("Jean"), QStringLiteral("Dupont"), QStringLiteral("Lyon"),
                                    QStringLiteral("Claire"), QStringLiteral("Sophie")}));
    // The capital of "Nous" opens the text, so it must not count as a name, and the system tagger
    // must not add one.
    EXPECT_TRUE(fluid_audio::properNouns({QStringLiteral("Nous partons")}, *NameTagger::system()).isEmpty());
}

// MARK: - Language and setting

class ScriptedIdentifier : public LanguageIdentifier {
public:
    explicit ScriptedIdentifier(LanguageIdentification answer) : answer_(std::move(answer)) {}
    LanguageIdentification identify(const QString& text, int, ShortText) const override {
        // Keeps the text it was given, so that a test can check how the chunks were joined.
        seen = text;
        return answer_;
    }
    // Mutable because identify is const and still has to record its input.
    mutable QString seen;

private:
    LanguageIdentification answer_;
};

TEST(ChunkSeamRepair, SeamLanguageFromTheSelectionOrTheTexts) {
    const LanguageIdentifier& system = *LanguageIdentifier::shared();
    const QStringList french{QStringLiteral("Nous sommes allés au marché ce matin avec les enfants,"),
                             QStringLiteral("et ensuite nous avons déjeuné chez mes parents.")};
    // With no texts at all, the selection alone decides. The region is cut off at the hyphen and
    // the rest is in lower case.
    EXPECT_EQ(fluid_audio::seamLanguageCode(QStringLiteral("fr-FR"), {}, system), QStringLiteral("fr"));
    // An explicit selection wins even over texts that are plainly in another language.
    EXPECT_EQ(fluid_audio::seamLanguageCode(QStringLiteral("EN"), french, system), QStringLiteral("en"));
    // An underscore does not end the language part, so the whole identifier comes back in lower
    // case.
    EXPECT_EQ(fluid_audio::seamLanguageCode(QStringLiteral("fr_FR"), {}, system), QStringLiteral("fr_fr"));
    // Nothing is left before the hyphen, and the result is no language: the French texts are not
    // consulted instead.
    EXPECT_FALSE(fluid_audio::seamLanguageCode(QStringLiteral("--"), french, system));
    // "auto", no selection and an empty selection all hand the decision to the texts.
    EXPECT_EQ(fluid_audio::seamLanguageCode(QStringLiteral("auto"), french, system), QStringLiteral("fr"));
    EXPECT_EQ(fluid_audio::seamLanguageCode(std::nullopt, french, system), QStringLiteral("fr"));
    EXPECT_EQ(fluid_audio::seamLanguageCode(QString(), french, system), QStringLiteral("fr"));
    // Fewer than 40 characters in all.
    EXPECT_FALSE(fluid_audio::seamLanguageCode(QStringLiteral("auto"),
                                               {QStringLiteral("Nous sommes allés"), QStringLiteral("au marché.")},
                                               system));

    // Exactly forty characters, the shortest length that is still judged, so the answers below
    // depend on the identifier alone.
    const QStringList forty{QString(40, QLatin1Char('x'))};
    // The two scripted answers lie on either side of the limit: 0.64 gives no language, while 0.65
    // is accepted.
    const ScriptedIdentifier unsure(LanguageIdentification{QStringLiteral("fr"), {{QStringLiteral("fr"), 0.64}}, false});
    EXPECT_FALSE(fluid_audio::seamLanguageCode(std::nullopt, forty, unsure));
    const ScriptedIdentifier sure(
        LanguageIdentification{QStringLiteral("zh-Hant"), {{QStringLiteral("zh-Hant"), 0.65}}, true});
    // An identified language is cut at the hyphen just like a selected one, so the script part of
    // zh-Hant goes.
    EXPECT_EQ(fluid_audio::seamLanguageCode(std::nullopt, forty, sure), QStringLiteral("zh"));
    const ScriptedIdentifier none(LanguageIdentification{});
    // The texts have 3 and 37 characters, enough to reach the identifier, whose answer names no
    // language.
    EXPECT_FALSE(fluid_audio::seamLanguageCode(std::nullopt, {QStringLiteral("a b"), QString(37, u'é')}, none));
    // The recorded text proves that the chunks are joined by one space, in their order.
    EXPECT_EQ(none.seen, QStringLiteral("a b ") + QString(37, u'é'));
}

TEST(ChunkSeamRepair, SeamLanguagesSetting) {
    // The default can only be seen with the setting absent, so whatever earlier tests stored has
    // to go first.
    TestEnvironment::resetSettingsAndModelCache();
    UserDefaults& defaults = UserDefaults::standard();
    const QString key = QStringLiteral("seamStripLanguages");
    EXPECT_EQ(fluid_audio::seamStripLanguages(defaults), (QSet<QString>{QStringLiteral("fr")}));
    // A value with no language in it, empty or only commas and spaces, counts as unset and gives
    // French. Any other value replaces the default and does not add to it: "EN, de" yields en and
    // de without fr.
    const std::vector<std::pair<QString, QSet<QString>>> cases{
        {QString(), {QStringLiteral("fr")}},
        {QStringLiteral(" , ,, "), {QStringLiteral("fr")}},
        {QStringLiteral("EN, de"), {QStringLiteral("en"), QStringLiteral("de")}},
        {QStringLiteral("en"), {QStringLiteral("en")}},
        {QStringLiteral(" It ,,ES "), {QStringLiteral("it"), QStringLiteral("es")}},
    };
    for (const auto& [value, expected] : cases) {
        defaults.setString(key, value);
        EXPECT_EQ(fluid_audio::seamStripLanguages(defaults), expected) << value.toStdString();
    }
    // Without an argument the standard settings are read, which still hold the last value of the
    // loop. A new case at the end of the table changes what is expected here.
    EXPECT_EQ(fluid_audio::seamStripLanguages(), (QSet<QString>{QStringLiteral("it"), QStringLiteral("es")}));
}

}  // namespace
