#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// One repair of a language model's raw answer: it removes what the model
// wrapped around the text the user dictated (prompt labels, preambles,
// quotes, pleasantries, greetings, boilerplate, term lists, sign-offs). Each
// rule sees the dictation given to the model (`input`) and the answer as
// repaired by the rules before it (`output`). A phrase is only stripped when
// it stands as whole words, and the greeting and sign-off rules only remove
// whole lines that carry nothing the user said, so dictated content is never
// cut.
struct StripperRule {
    using Apply = std::function<QString(const QString& input, const QString& output)>;

    QString id;
    QString name;
    bool enabled = true;
    Apply apply;

    // The eight repairs, in the order they run.
    static const QList<StripperRule>& defaultRules();
    // Runs every enabled rule of `rules` in order over `output`.
    static QString run(const QList<StripperRule>& rules, const QString& input, const QString& output);
    static QString runDefaultRules(const QString& input, const QString& output) {
        return run(defaultRules(), input, output);
    }

    // Phrase tables (lower case).
    static const QStringList& scaffoldPrefixes();
    static const QStringList& preamblePrefixes();
    static const QList<char32_t>& preambleSeparators();
    static const QList<std::pair<QString, QString>>& quotePairs();
    static const QStringList& midTextPleasantries();
    static const QStringList& greetingSentencePrefixes();
    static const QStringList& leadingGreetings();
    static const QStringList& boilerplateMarkers();
    static const QStringList& signOffs();

    // The lower-cased words of a text, cut at every character outside the
    // alphanumerics (letters, marks, numbers).
    static QSet<QString> wordSet(const QString& text);
    // The UTF-16 range [start, end) of the sentence holding the first whole-word
    // occurrence of `phrase` in `text`: from just after the nearest . ! ? or line
    // feed before it (or the start) to just after the first such mark at or after
    // its end (or the end).
    static std::optional<std::pair<qsizetype, qsizetype>> sentenceRange(const QString& phrase, const QString& text);
    // Whether the text, after leading white space, begins with a greeting word.
    static bool startsWithGreeting(const QString& text);

    // The rules themselves, in table order.
    static QString stripLeakedVocabScaffold(const QString& input, const QString& output);
    static QString stripLLMPreamble(const QString& input, const QString& output);
    static QString unwrapQuotes(const QString& input, const QString& output);
    static QString stripMidPleasantries(const QString& input, const QString& output);
    static QString stripLeadingGreeting(const QString& input, const QString& output);
    static QString stripFinalBoilerplateParagraph(const QString& input, const QString& output);
    static QString stripTrailingTermDump(const QString& input, const QString& output);
    static QString stripTrailingSignOff(const QString& input, const QString& output);
};
