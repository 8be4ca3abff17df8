// The Hunspell spell checker: Debian's installed en, fr and de dictionaries
// through SpellChecker::system(), and small dictionaries of the test's own
// for the choice of a dictionary, its encoding and its lifetime.

#include "platform/linux/hunspell_spell_checker_p.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

struct Check {
    const char* language;
    const char* word;
    std::optional<bool> expected;
};

TEST(SpellChecker, AnswersInTheDictionaryOfTheLanguage) {
    const std::shared_ptr<SpellChecker> checker = SpellChecker::system();
    ASSERT_TRUE(checker);
    EXPECT_EQ(checker, SpellChecker::system());
    const Check cases[] = {
        {"fr", "maison", true},
        {"fr", "maisonn", false},
        {"fr", "élève", true},
        {"fr", "éléve", false},
        {"fr", "hôpital", true},
        {"fr", "aujourd'hui", true},
        {"fr", "l’homme", true},
        {"fr", "Maison", true},
        {"fr", "Haus", false},
        {"fr_FR", "maison", true},
        {"fr-CA", "maison", true},
        {"en", "house", true},
        {"en", "housse", false},
        {"en_US", "colour", false},
        {"en-us", "color", true},
        {"de", "Straße", true},
        {"de", "Hauss", false},
        {"de_DE", "Haus", true},
        // A word holding a misspelled piece is not correct.
        {"fr", "maison bleue", true},
        {"fr", "maison bleuee", false},
        {"en", "New-Yorkk", false},
        // Punctuation around the word does not count; nothing to misspell is correct.
        {"en", "(house),", true},
        {"en", "...", true},
        {"en", "", true},
        // No dictionary of the language.
        {"ja", "maison", std::nullopt},
        {"xx", "maison", std::nullopt},
        {"", "maison", std::nullopt},
        {"fr_XX", "maison", std::nullopt},
        {"auto", "maison", std::nullopt},
    };
    for (const Check& c : cases) {
        EXPECT_EQ(checker->isCorrectlySpelled(QString::fromUtf8(c.word), QString::fromUtf8(c.language)), c.expected)
            << c.language << " " << c.word;
    }
}

TEST(SpellChecker, CallsFromSeveralThreadsGetTheSameAnswers) {
    const std::shared_ptr<SpellChecker> checker = SpellChecker::system();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const bool french = (i + t) % 2 == 0;
                const QString language = french ? QStringLiteral("fr") : QStringLiteral("de");
                const QString word = french ? QStringLiteral("élève") : QStringLiteral("Hauss");
                if (checker->isCorrectlySpelled(word, language) != std::optional<bool>(french)) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A dictionary of `words` under `name` in `folder`, in `encoding`.
void writeDictionary(const QString& folder, const QString& name, const QByteArray& encoding,
                     const QList<QByteArray>& words) {
    QFile affix(QDir(folder).filePath(name + QStringLiteral(".aff")));
    ASSERT_TRUE(affix.open(QIODevice::WriteOnly));
    affix.write("SET " + encoding + "\n");
    QFile dictionary(QDir(folder).filePath(name + QStringLiteral(".dic")));
    ASSERT_TRUE(dictionary.open(QIODevice::WriteOnly));
    dictionary.write(QByteArray::number(words.size()) + "\n");
    for (const QByteArray& word : words) dictionary.write(word + "\n");
}

TEST(SpellChecker, PicksTheDictionaryOfTheCodeAndSpeaksItsEncoding) {
    QTemporaryDir first, second;
    // "pt": pt_PT over pt_BR; "zz": the dictionary named "zz" over "zz_AA".
    writeDictionary(first.path(), QStringLiteral("pt_BR"), "UTF-8", {"fato"});
    writeDictionary(second.path(), QStringLiteral("pt_PT"), "UTF-8", {"facto"});
    writeDictionary(second.path(), QStringLiteral("zz_AA"), "UTF-8", {"alpha"});
    writeDictionary(second.path(), QStringLiteral("zz"), "UTF-8", {"bare"});
    // "yy": no usual region, no bare name: the first by name.
    writeDictionary(first.path(), QStringLiteral("yy_BB"), "UTF-8", {"beta"});
    writeDictionary(first.path(), QStringLiteral("yy_AA"), "UTF-8", {"alpha"});
    // Latin-1 words; "œ" has no place in Latin-1.
    writeDictionary(first.path(), QStringLiteral("la_LA"), "ISO8859-1", {"caf\xe9", "na\xefve"});
    const std::shared_ptr<SpellChecker> checker = makeHunspellSpellChecker({first.path(), second.path()});

    const Check cases[] = {
        {"pt", "facto", true},   {"pt", "fato", false},     {"pt_PT", "facto", true},
        {"pt_BR", "fato", true}, {"pt-br", "facto", false}, {"zz", "bare", true},
        {"zz", "alpha", false},  {"zz_AA", "alpha", true},  {"yy", "alpha", true},
        {"yy", "beta", false},   {"la", "café", true},      {"la", "naïve", true},
        {"la", "cafe", false},   {"la", "cafœ", false},     {"pt_AO", "facto", std::nullopt},
    };
    for (const Check& c : cases) {
        EXPECT_EQ(checker->isCorrectlySpelled(QString::fromUtf8(c.word), QString::fromUtf8(c.language)), c.expected)
            << c.language << " " << c.word;
    }

    // A dictionary is loaded once and kept: it answers after its files are gone.
    ASSERT_TRUE(QFile::remove(QDir(first.path()).filePath(QStringLiteral("la_LA.dic"))));
    EXPECT_EQ(checker->isCorrectlySpelled(QStringLiteral("café"), QStringLiteral("la")), std::optional<bool>(true));
}

}  // namespace
