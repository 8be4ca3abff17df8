#pragma once

// The shared vocabulary of the normaliser: rule kinds, the configuration, the
// change record, tokens and the words handed to a rule, and the rule
// interface itself.

#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>

class QLocale;

namespace itn {

// Declaration order is the order in which the rules are tried.
enum class RuleKind {
    date,
    time,
    currency,
    percent,
    measure,
    fraction,
    telephone,
    digitSequence,
    ordinal,
    cardinal,
};

QString ruleKindRawValue(RuleKind kind);
// Accepts exactly the ten raw values (case-sensitive).
std::optional<RuleKind> ruleKindFromRawValue(const QString& raw);
const QList<RuleKind>& allRuleKinds();

struct ITNConfig {
    enum class Language { english, french };
    enum class DateStyle { monthDayYear, dayMonthYear };

    Language language = Language::english;
    DateStyle dateStyle = DateStyle::monthDayYear;
    std::set<RuleKind> enabledRules;

    static const ITNConfig& englishMonthFirst();
    static const ITNConfig& englishDayFirst();
    static const ITNConfig& french();

    // No code, an empty code or "auto" follow the current locale (QLocale()).
    static std::optional<ITNConfig> forLanguageCode(const std::optional<QString>& code);
    static std::optional<ITNConfig> english(const QString& languageCode);
    static ITNConfig forLocale(const QLocale& locale);

    bool operator==(const ITNConfig&) const = default;
};

const QStringList& monthFirstRegions();
const QStringList& dayFirstEnglishCodes();

struct ITNChange {
    QString rule;         // raw value of the rule kind ("time" for both meridiem passes)
    QString original;     // replaced text as it stood, separators included
    QString replacement;  // text put in its place

    bool operator==(const ITNChange&) const = default;
};

struct Tok {
    enum class Kind { word, space, other };
    Kind kind = Kind::other;
    QString text;
    QString lower;  // lower-cased text for a word, else equal to text
};

struct Word {
    QString lower;
    QString original;
};

// The words a rule sees: the run of word tokens from the current word up to
// the next punctuation token. lowers() is the same run as lower-case strings,
// the form every parser reads.
class WordList {
public:
    WordList() = default;
    WordList(std::span<const Word> words, std::span<const QString> lowers)
        : words_(words), lowers_(lowers) {}

    std::size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }
    const Word& operator[](std::size_t i) const { return words_[i]; }
    std::span<const QString> lowers() const { return lowers_; }

private:
    std::span<const Word> words_;
    std::span<const QString> lowers_;
};

struct RuleMatch {
    int consumed = 0;
    QString replacement;
};

class ITNRule {
public:
    virtual ~ITNRule() = default;
    virtual RuleKind kind() const = 0;
    // None: no match at this position. Otherwise the first `consumed` words
    // (and the separators between them) are replaced by `replacement`.
    virtual std::optional<RuleMatch> apply(const WordList& words,
                                           const std::optional<QString>& previousWord,
                                           const ITNConfig& config) const = 0;
};

// Declares, inside a rule class, its fixed kind and its apply().
#define ITN_RULE(Kind)                                                                   \
    RuleKind kind() const override { return RuleKind::Kind; }                           \
    std::optional<RuleMatch> apply(const WordList& words,                               \
                                   const std::optional<QString>& previousWord,          \
                                   const ITNConfig& config) const override;

// The cents read after a currency word: their value and the index after them.
struct CentsReading {
    std::int64_t value = 0;
    std::size_t next = 0;
};

}  // namespace itn
