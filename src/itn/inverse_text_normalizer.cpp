/*
 * Rewrites the numbers, dates, times and amounts of a text in figures, in three passes that share
 * one list of changes. In English, a marker such as "p.m." after a number word is first reduced to
 * "pm", because its full stops would cut the run of words. The text is then split into tokens, and
 * at each word the enabled rules are tried in a fixed order until one matches. Last, markers after
 * digits, including digits the rules have just written, get a single form. Tokens keep their exact
 * text, so what no rule or pass touches is rebuilt unchanged.
 */
#include "itn/inverse_text_normalizer.h"

#include "core/graphemes.h"
#include "itn/english_rules.h"
#include "itn/french_rules.h"

#include <QRegularExpression>

#include <algorithm>

namespace itn {

namespace {

// Separators and word characters gather into runs. Anything else becomes a token of its own, and
// that token ends the stretch of words a rule may read.
enum class CharClass { separator, word, other };

// Hyphen and en dash count as separators, so "twenty-one" gives two words. Both forms of
// apostrophe stay inside a word, as in "o'clock".
CharClass classify(char32_t c) {
    if (c == U'-' || c == U'\u2013' || QChar::isSpace(c)) return CharClass::separator;
    if (c == U'\'' || c == U'\u2019' || QChar::isLetter(c) || QChar::isNumber(c)) return CharClass::word;
    return CharClass::other;
}

// One replacement found by a meridiem pass.
struct Edit {
    // Offsets count UTF-16 units in the text as it was before any edit of the pass.
    qsizetype start = 0;
    qsizetype length = 0;
    QString original;
    QString replacement;
};

// Includes the Unicode line and paragraph separators. These characters also count as spaces, so
// the loop in fullStopEndsSentence comes across them.
bool isLineBreak(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029);
}

// Words that, capitalised right after a time, still belong to it ("5 p.m.
// Friday", "5 p.m. EST", "5 p.m. March 3") rather than open a new sentence.
bool continuesTime(const QString& lower) {
    static const QStringList weekdays = {
        QStringLiteral("monday"), QStringLiteral("tuesday"), QStringLiteral("wednesday"),
        QStringLiteral("thursday"), QStringLiteral("friday"), QStringLiteral("saturday"),
        QStringLiteral("sunday")};
    return english::isTimeZone(lower) || english::months().contains(lower) || weekdays.contains(lower);
}

// True when a full stop ending at `after` also ends the sentence: nothing but
// blanks follow, or a line break, or a new sentence beginning with a capital.
bool fullStopEndsSentence(const QString& text, qsizetype after) {
    qsizetype j = after;
    bool lineBreak = false;
    while (j < text.size() && text.at(j).isSpace()) {
        lineBreak = lineBreak || isLineBreak(text.at(j));
        ++j;
    }
    if (j >= text.size() || lineBreak) return true;
    // Text that follows without a blank, or does not begin with a capital, carries the sentence
    // on: "5 p.m. today".
    if (j == after || !text.at(j).isUpper()) return false;
    qsizetype end = j;
    while (end < text.size() && text.at(end).isLetter()) ++end;
    // A capital alone does not decide. "5 p.m. Friday" still speaks of the time, while "5 p.m.
    // Then" opens a new sentence and keeps its full stop.
    return !continuesTime(text.mid(j, end - j).toLower());
}

// Accepts the ASCII digits only; an empty text is not a number.
bool isDigits(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar ch : text) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return false;
    }
    return true;
}

// Digits right after "2." or "1,": the rest of a number written in digits
// ("2.5", "1,000"). English writes a currency symbol before the number, so a
// rule that read these digits on their own would write "2.€5" or "1,$000".
bool continuesWrittenNumber(const QList<Tok>& tokens, qsizetype i) {
    // Two tokens back are read, hence the lower bound on i. The three must touch: in "2. 5" the
    // token before the 5 is a space, so the 5 counts as a number of its own.
    if (i < 2 || !isDigits(tokens[i].text)) return false;
    const Tok& mark = tokens[i - 1];
    if (mark.kind != Tok::Kind::other || (mark.text != QLatin1String(".") && mark.text != QLatin1String(",")))
        return false;
    return tokens[i - 2].kind == Tok::Kind::word && isDigits(tokens[i - 2].text);
}

QString applyEdits(const QString& text, const QList<Edit>& edits, QList<ITNChange>& changes) {
    QString result = text;
    // Edits are applied from the last to the first, because a replacement of another length would
    // shift the offsets of those after it. The changes are therefore recorded in reverse text
    // order.
    for (auto it = edits.crbegin(); it != edits.crend(); ++it) {
        if (it->start < 0 || it->start + it->length > result.size()) continue;
        result.replace(it->start, it->length, it->replacement);
        changes.append(ITNChange{ruleKindRawValue(RuleKind::time), it->original, it->replacement});
    }
    return result;
}

// Builds the rules of one language in order of priority: normalize takes the first match. The
// cardinal rule comes last because it would otherwise take the number out of "one hundred dollars"
// and leave the currency word behind. Telephone stands before digit sequence for the same reason,
// as both read runs of digits.
std::vector<std::shared_ptr<const ITNRule>> buildRules(const ITNConfig& config) {
    std::vector<std::shared_ptr<const ITNRule>> all;
    if (config.language == ITNConfig::Language::english) {
        all = {std::make_shared<DateNormalizer>(),          std::make_shared<TimeNormalizer>(),
               std::make_shared<CurrencyNormalizer>(),      std::make_shared<PercentNormalizer>(),
               std::make_shared<MeasureNormalizer>(),       std::make_shared<FractionNormalizer>(),
               std::make_shared<TelephoneNormalizer>(),     std::make_shared<DigitSequenceNormalizer>(),
               std::make_shared<OrdinalNormalizer>(),       std::make_shared<CardinalNormalizer>()};
    } else {
        all = {std::make_shared<FrenchDateNormalizer>(),      std::make_shared<FrenchTimeNormalizer>(),
               std::make_shared<FrenchCurrencyNormalizer>(),  std::make_shared<FrenchPercentNormalizer>(),
               std::make_shared<FrenchMeasureNormalizer>(),   std::make_shared<FrenchFractionNormalizer>(),
               std::make_shared<FrenchTelephoneNormalizer>(), std::make_shared<FrenchDigitSequenceNormalizer>(),
               std::make_shared<FrenchOrdinalNormalizer>(),   std::make_shared<FrenchCardinalNormalizer>()};
    }
    std::vector<std::shared_ptr<const ITNRule>> kept;
    for (auto& rule : all) {
        // Disabled rules are dropped without disturbing the order of the rest.
        if (config.enabledRules.count(rule->kind())) kept.push_back(std::move(rule));
    }
    return kept;
}

}  // namespace

// The rules are built from the parameter and not from config_, so the result does not depend on
// the order in which the members are declared.
InverseTextNormalizer::InverseTextNormalizer(const ITNConfig& config)
    : config_(config), rules_(buildRules(config)) {}

// A language code without a configuration returns the text as it came. Otherwise the rule list is
// built anew on each call, which an instance kept by the caller avoids.
ITNResult InverseTextNormalizer::normalize(const QString& text, const std::optional<QString>& languageCode) {
    const auto config = ITNConfig::forLanguageCode(languageCode);
    if (!config) return ITNResult{text, {}};
    return InverseTextNormalizer(*config).normalize(text);
}

bool InverseTextNormalizer::timeEnabled() const {
    return config_.enabledRules.count(RuleKind::time) > 0;
}

// Cuts the text so that the token texts joined together give it back exactly; normalize relies on
// this when it rebuilds its output. Space tokens can hold hyphens and dashes as well as blanks,
// and only word tokens get a lower-case form.
QList<Tok> InverseTextNormalizer::tokenize(const QString& text) {
    QList<Tok> tokens;
    if (text.isEmpty()) return tokens;
    Graphemes::Cursor characters(text);
    const qsizetype n = text.size();
    qsizetype i = 0;
    qsizetype runStart = 0;
    std::optional<CharClass> runClass;
    // Closes the run that began at runStart. It does not reset runClass, so callers must set or
    // clear that afterwards.
    auto flush = [&](qsizetype end) {
        if (!runClass || end <= runStart) return;
        Tok tok;
        tok.text = text.mid(runStart, end - runStart);
        if (*runClass == CharClass::word) {
            tok.kind = Tok::Kind::word;
            tok.lower = tok.text.toLower();
        } else {
            tok.kind = Tok::Kind::space;
            tok.lower = tok.text;
        }
        tokens.append(std::move(tok));
    };
    while (i < n) {
        // The extent of the grapheme cluster at i.
        const qsizetype next = characters.end(i);
        // The first code point decides for the whole grapheme cluster, so combining marks stay
        // with their letter. A surrogate pair is joined first, since half of one has no useful
        // class.
        const char16_t unit = text.at(i).unicode();
        char32_t code = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < n && text.at(i + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(unit, text.at(i + 1).unicode());
        const CharClass cls = classify(code);
        if (cls == CharClass::other) {
            flush(i);
            // Without the reset, the "b" in "a,b" would look like more of the run begun at "a",
            // and the comma would come out twice.
            runClass.reset();
            Tok tok;
            tok.kind = Tok::Kind::other;
            tok.text = text.mid(i, next - i);
            tok.lower = tok.text;
            tokens.append(std::move(tok));
        } else if (!runClass || *runClass != cls) {
            flush(i);
            runClass = cls;
            runStart = i;
        }
        i = next;
    }
    // The last run has no following character to close it.
    flush(n);
    return tokens;
}

// Gives token indexes, not words: separators are passed over, and the first token of kind other
// ends the window.
QList<qsizetype> InverseTextNormalizer::wordWindow(const QList<Tok>& tokens, qsizetype from) {
    QList<qsizetype> window;
    for (qsizetype i = from; i < tokens.size(); ++i) {
        if (tokens[i].kind == Tok::Kind::other) break;
        if (tokens[i].kind == Tok::Kind::word) window.append(i);
    }
    return window;
}

// Punctuation hides the word before it: after "two, " there is no previous word. A `before` beyond
// the end is cut back to the list size.
std::optional<QString> InverseTextNormalizer::previousWord(const QList<Tok>& tokens, qsizetype before) {
    for (qsizetype i = std::min(before, tokens.size()) - 1; i >= 0; --i) {
        if (tokens[i].kind == Tok::Kind::space) continue;
        if (tokens[i].kind == Tok::Kind::word) return tokens[i].lower;
        return std::nullopt;
    }
    return std::nullopt;
}

// Runs before tokenizing, since each full stop of "five p.m." would become a token of its own and
// keep the time rule from seeing the marker. A text without a full stop cannot match and is
// returned at once.
ITNResult InverseTextNormalizer::normalizeMeridiemWords(const QString& text) const {
    if (config_.language != ITNConfig::Language::english || !timeEnabled() ||
        !text.contains(QLatin1Char('.'))) {
        return ITNResult{text, {}};
    }
    // Compiled once per thread. The groups are the word before, the blanks, the "a" or "p", and
    // the "m"; both full stops are required, and no letter may follow.
    thread_local const QRegularExpression pattern(
        QStringLiteral("([\\p{L}\\p{N}']+)([ \\t]+)([AaPp])\\.[ \\t]?([Mm])\\.(?![\\p{L}])"));
    if (!pattern.isValid()) return ITNResult{text, {}};
    QList<Edit> edits;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString word = match.captured(1);
        const QString lower = word.toLower();
        // The marker is rewritten only when the word before it reads as a number by itself, so
        // "the p.m." is left alone.
        if (!parser_.parseCardinal(WordSpan(&lower, 1), false)) continue;
        Edit edit;
        edit.start = match.capturedStart(0);
        edit.length = match.capturedLength(0);
        // The marker's last full stop also ends the sentence: keep it.
        if (fullStopEndsSentence(text, match.capturedEnd(0))) --edit.length;
        edit.original = text.mid(edit.start, edit.length);
        // The word and the blanks keep their form. "Five P.M." at the end of a sentence becomes
        // "Five pm" followed by the full stop left out of the edit.
        edit.replacement = word + match.captured(2) + match.captured(3).toLower() + QLatin1Char('m');
        edits.append(edit);
    }
    QList<ITNChange> changes;
    const QString result = applyEdits(text, edits, changes);
    return ITNResult{result, changes};
}

// Runs after the rules, so it also meets digits they have written, and unlike the first pass it
// has no language test. It adds its own changes to the list handed in.
ITNResult InverseTextNormalizer::normalizeMeridiemAfterDigits(const QString& text,
                                                              QList<ITNChange> changes) const {
    if (!timeEnabled()) return ITNResult{text, changes};
    // The digit is only looked behind at and stays out of the match. Blanks and full stops are
    // optional, so "5pm", "5 PM" and "5 p.m." are caught alike.
    thread_local const QRegularExpression pattern(
        QStringLiteral("(?<=[0-9])([ \\t]?)([AaPp])(\\.?)([ \\t]?)([Mm])(\\.?)(?![A-Za-z])"));
    if (!pattern.isValid()) return ITNResult{text, changes};
    QList<Edit> edits;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        Edit edit;
        edit.start = match.capturedStart(0);
        edit.length = match.capturedLength(0);
        // Group 6 is the last full stop. Only when it was there can one be kept for the sentence;
        // shortening the edit otherwise would leave the "m" behind.
        if (match.capturedLength(6) == 1 && fullStopEndsSentence(text, match.capturedEnd(0))) --edit.length;
        edit.original = text.mid(edit.start, edit.length);
        // The blank is written in every case: "5pm" and "5 P.M." both come out as "5 pm".
        edit.replacement = QLatin1Char(' ') + match.captured(2).toLower() + QLatin1Char('m');
        // A marker already in this form is passed over, so that no empty change is reported.
        if (edit.original == edit.replacement) continue;
        edits.append(edit);
    }
    const QString result = applyEdits(text, edits, changes);
    return ITNResult{result, changes};
}

ITNResult InverseTextNormalizer::normalize(const QString& text) const {
    // With no rule enabled the two marker passes are skipped as well.
    if (rules_.empty()) return ITNResult{text, {}};
    ITNResult first = normalizeMeridiemWords(text);
    QList<ITNChange> changes = std::move(first.changes);
    // Token indexes below refer to the text left by the first pass, not to the caller's.
    const QList<Tok> tokens = tokenize(first.text);

    // The scan writes its output token by token. The words of one run (the
    // words up to the next punctuation token) are gathered once; the window at
    // any word of the run is the rest of that run.
    QList<Tok> out;
    out.reserve(tokens.size());
    // runWords, runLowers and runTokens are filled together, so one position means the same word
    // in each. The lower-case forms are kept apart because the rules read them as one contiguous
    // span.
    std::vector<Word> runWords;
    std::vector<QString> runLowers;
    std::vector<qsizetype> runTokens;  // token index of each word of the run
    qsizetype runEnd = -1;             // first token index after the current run
    std::size_t runPos = 0;

    qsizetype i = 0;
    while (i < tokens.size()) {
        const Tok& tok = tokens[i];
        if (tok.kind != Tok::Kind::word ||
            (config_.language == ITNConfig::Language::english && continuesWrittenNumber(tokens, i))) {
            out.append(tok);
            ++i;
            continue;
        }
        // Token i is a word here, so the new run holds at least that word.
        if (i >= runEnd) {
            runWords.clear();
            runLowers.clear();
            runTokens.clear();
            qsizetype j = i;
            for (; j < tokens.size() && tokens[j].kind != Tok::Kind::other; ++j) {
                if (tokens[j].kind != Tok::Kind::word) continue;
                runWords.push_back(Word{tokens[j].lower, tokens[j].text});
                runLowers.push_back(tokens[j].lower);
                runTokens.push_back(j);
            }
            runEnd = j;
            runPos = 0;
        }
        while (runPos < runTokens.size() && runTokens[runPos] < i) ++runPos;
        // runPos now points at token i, so count is at least 1 and the rules may read their first
        // word unchecked. Words jumped over by a match or copied as part of a written number were
        // stepped past above.
        const std::size_t count = runWords.size() - runPos;
        // The spans point into the run vectors, which stay unchanged until the next run is
        // gathered.
        const WordList words(std::span<const Word>(runWords.data() + runPos, count),
                             std::span<const QString>(runLowers.data() + runPos, count));
        // Taken from the output, so a rule sees what an earlier match has written and not the
        // words that were spoken.
        const std::optional<QString> previous = previousWord(out, out.size());

        std::optional<RuleMatch> match;
        const ITNRule* winner = nullptr;
        for (const auto& rule : rules_) {
            auto result = rule->apply(words, previous, config_);
            // A count of at least 1 makes the scan advance, and one within the run keeps the index
            // into runTokens below valid. A result outside these bounds counts as no match, and
            // the next rule is tried.
            if (result && result->consumed >= 1 && std::size_t(result->consumed) <= count) {
                match = std::move(result);
                winner = rule.get();
                break;
            }
        }
        if (!match) {
            out.append(tok);
            ++i;
            continue;
        }
        // The consumed count is in words, while the tokens between them are separators too. With
        // words at tokens 4, 6 and 8, consuming two from token 4 ends at token 6.
        const qsizetype last = runTokens[runPos + std::size_t(match->consumed) - 1];
        QString original;
        // Collects the separators as well, so the change shows the passage as it stood in the
        // text.
        for (qsizetype k = i; k <= last; ++k) original += tokens[k].text;
        // A replacement equal to the original is not reported, though its tokens are still merged
        // into one.
        if (original != match->replacement)
            changes.append(ITNChange{ruleKindRawValue(winner->kind()), original, match->replacement});
        // The replacement becomes a single word token, which previousWord then gives whole to the
        // rules at the next word.
        Tok merged;
        merged.kind = Tok::Kind::word;
        merged.text = match->replacement;
        merged.lower = match->replacement.toLower();
        out.append(std::move(merged));
        // The scan goes on after the last consumed word, so the separator behind it is copied to
        // the output.
        i = last + 1;
    }

    QString rebuilt;
    rebuilt.reserve(first.text.size());
    for (const Tok& t : out) rebuilt += t.text;
    return normalizeMeridiemAfterDigits(rebuilt, std::move(changes));
}

}  // namespace itn
