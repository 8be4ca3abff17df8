#include "text/voice_command_service.h"

#include "core/graphemes.h"
#include "text/text_chars.h"
#include "text/voice_command_registry.h"

#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VoiceCommandService {

namespace {

// ASCII lower-casing without the Unicode tables; `text` must be ASCII.
QString asciiLower(const QString& text) {
    QString result = text;
    char16_t* units = reinterpret_cast<char16_t*>(result.data());
    for (qsizetype i = 0; i < result.size(); ++i)
        if (units[i] >= u'A' && units[i] <= u'Z') units[i] = char16_t(units[i] + 32);
    return result;
}

bool isAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() >= 0x80) return false;
    return true;
}

QString fold(const QString& grapheme) {
    if (grapheme.size() == 1 && grapheme.at(0).unicode() < 0x80) {
        const char16_t c = grapheme.at(0).unicode();
        return c >= u'A' && c <= u'Z' ? QString(QChar(char16_t(c + 32))) : grapheme;
    }
    const QString decomposed = grapheme.normalized(QString::NormalizationForm_D);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        stripped.append(c);
    }
    return stripped.toCaseFolded();
}

// A text with its case- and diacritic-folded form and the way between the
// two: positions are UTF-16 indexes; a folded position that does not start a
// character's folded form maps to -1, and so does an original position inside
// a character.
struct FoldedText {
    QString folded;
    std::vector<int> foldedToText;  // size folded.size() + 1
    std::vector<int> textToFolded;  // size text.size() + 1
    bool simple = false;            // one unit per character, folded == lower-cased text

    explicit FoldedText(const QString& text) {
        simple = true;
        for (QChar c : text)
            if (c.unicode() >= 0x80 || c == QLatin1Char('\r')) {
                simple = false;
                break;
            }
        if (simple) {
            folded = asciiLower(text);
            return;
        }
        foldedToText.reserve(size_t(text.size()) + 1);
        folded.reserve(text.size());
        textToFolded.assign(size_t(text.size()) + 1, -1);
        Graphemes::forEach(text, [&](qsizetype start, qsizetype next) {
            textToFolded[size_t(start)] = int(folded.size());
            const char16_t unit = text.at(start).unicode();
            if (next - start == 1 && unit < 0x80) {
                // Most characters of a Latin text: lower-cased in place.
                foldedToText.push_back(int(start));
                folded += QChar(unit >= u'A' && unit <= u'Z' ? char16_t(unit + 32) : unit);
                return;
            }
            const QString f = fold(text.mid(start, next - start));
            for (qsizetype u = 0; u < f.size(); ++u) foldedToText.push_back(u == 0 ? int(start) : -1);
            folded += f;
        });
        foldedToText.push_back(int(text.size()));
        textToFolded[size_t(text.size())] = int(folded.size());
    }
    int toText(qsizetype foldedIndex) const { return simple ? int(foldedIndex) : foldedToText[size_t(foldedIndex)]; }
    int toFolded(qsizetype textIndex) const { return simple ? int(textIndex) : textToFolded[size_t(textIndex)]; }
    bool isBoundary(qsizetype textIndex) const { return simple || textToFolded[size_t(textIndex)] >= 0; }
};

// The character (grapheme cluster) of `text` that starts at `index`, with
// the cluster starts of `state` (built over `text`).
QString characterAt(const QString& text, qsizetype index, const FoldedText& state) {
    if (index >= text.size()) return QString();
    qsizetype end = index + 1;
    while (end < text.size() && !state.isBoundary(end)) ++end;
    return text.mid(index, end - index);
}

// The text a replacement pass writes, with where each of its characters
// starts, so the character before the writing position is known without
// looking at the whole text. Over a plain ASCII source every copied unit is a
// character of its own and only the inserted characters are kept (start and
// end), since an inserted sign or emoji can be longer than one unit.
class Output {
public:
    explicit Output(const FoldedText& source, qsizetype capacity) : source_(source) { text_.reserve(capacity); }

    void appendSource(const QString& from, qsizetype begin, qsizetype end) {
        if (!source_.simple)
            for (qsizetype i = begin; i < end; ++i)
                if (source_.isBoundary(i)) starts_.push_back(text_.size() + (i - begin));
        text_.append(QStringView(from).mid(begin, end - begin));
    }

    void appendInserted(const QString& inserted) {
        if (inserted.isEmpty()) return;
        const qsizetype offset = text_.size();
        Graphemes::forEach(inserted, [&](qsizetype start, qsizetype next) {
            if (!source_.simple)
                starts_.push_back(offset + start);
            else if (next - start > 1)
                inserted_.push_back({offset + start, offset + next});
        });
        text_.append(inserted);
    }

    bool isEmpty() const { return text_.isEmpty(); }

    QString lastCharacter() const {
        if (text_.isEmpty()) return QString();
        if (source_.simple) {
            if (!inserted_.empty() && inserted_.back().second == text_.size())
                return text_.mid(inserted_.back().first);
            return QString(text_.back());
        }
        return text_.mid(starts_.empty() ? 0 : starts_.back());
    }

    // Drops the spaces at the end (a space is always a character of its own there).
    void dropTrailingSpaces() {
        while (!text_.isEmpty() && text_.back() == QLatin1Char(' ')) {
            text_.chop(1);
            while (!starts_.empty() && starts_.back() >= text_.size()) starts_.pop_back();
            while (!inserted_.empty() && inserted_.back().second > text_.size()) inserted_.pop_back();
        }
    }

    QString take() { return std::move(text_); }

private:
    const FoldedText& source_;
    QString text_;
    std::vector<qsizetype> starts_;                           // over a source that is not plain ASCII
    std::vector<std::pair<qsizetype, qsizetype>> inserted_;  // over a plain ASCII source: inserted characters of more than one unit
};

// The folded form of a whole text: the concatenation of its characters'
// folded forms. A long text is folded in pieces (decomposing a whole long
// text at once costs time with the square of its length); a piece starts
// only before a character whose decomposition is itself or begins with a
// starter (ASCII, Hangul syllables), so no combining mark is parted from
// what it belongs to and the result is that of the whole.
QString foldAll(const QString& text) {
    if (isAscii(text)) return asciiLower(text);
    constexpr qsizetype piece = 64;
    if (text.size() <= piece) return fold(text);
    const auto startsPiece = [](QChar c) {
        return c.unicode() < 0x80 || (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3);
    };
    QString result;
    result.reserve(text.size());
    qsizetype start = 0;
    for (qsizetype i = piece; i < text.size(); ++i) {
        if (i - start < piece || !startsPiece(text.at(i))) continue;
        result += fold(text.mid(start, i - start));
        start = i;
    }
    result += fold(text.mid(start));
    return result;
}

// Which of a set of phrases occur in a text, found in one pass over it
// (an Aho-Corasick automaton over UTF-16 units, its transitions all laid out
// in one table): the cost is the text's length, however many phrases there
// are.
class PhraseOccurrences {
public:
    explicit PhraseOccurrences(const std::vector<QString>& phrases) : found_(phrases.size(), false) {
        // The classes first: 1 + the index among the units the phrases use, 0 for any other.
        for (const QString& phrase : phrases)
            for (QChar c : phrase) {
                const char16_t unit = c.unicode();
                if (unit < 128) {
                    if (ascii_[unit] == 0) ascii_[unit] = ++classes_;
                } else if (others_.find(unit) == others_.end()) {
                    others_[unit] = ++classes_;
                }
            }
        width_ = size_t(classes_) + 1;
        // The trie, in the table: -1 where there is no edge yet.
        std::vector<int> table(width_, -1);
        std::vector<std::vector<size_t>> ends(1);
        for (size_t p = 0; p < phrases.size(); ++p) {
            if (phrases[p].isEmpty()) continue;
            size_t node = 0;
            for (QChar c : phrases[p]) {
                const size_t edge = node * width_ + size_t(classOf(c));
                if (table[edge] < 0) {
                    table[edge] = int(ends.size());
                    ends.emplace_back();
                    table.resize(ends.size() * width_, -1);
                }
                node = size_t(table[edge]);
            }
            ends[node].push_back(p);
        }
        // Breadth first, every missing edge goes where the longest proper
        // suffix of the path would go, and each node ends what its fallback
        // ends too.
        std::vector<size_t> fallback(ends.size(), 0);
        std::vector<size_t> queue;
        for (size_t unit = 0; unit < width_; ++unit) {
            int& child = table[unit];
            if (unit == 0 || child < 0) {
                child = 0;
                continue;
            }
            queue.push_back(size_t(child));
        }
        for (size_t i = 0; i < queue.size(); ++i) {
            const size_t node = queue[i];
            for (size_t p : ends[fallback[node]]) ends[node].push_back(p);
            for (size_t unit = 0; unit < width_; ++unit) {
                int& child = table[node * width_ + unit];
                const int viaFallback = table[fallback[node] * width_ + unit];
                if (unit == 0 || child < 0) {
                    child = unit == 0 ? 0 : viaFallback;
                    continue;
                }
                fallback[size_t(child)] = size_t(viaFallback);
                queue.push_back(size_t(child));
            }
        }
        table_ = std::move(table);
        ends_ = std::move(ends);
    }

    // Marks which phrases occur in `text`; `found(p)` answers after.
    void scan(const QString& text) {
        std::fill(found_.begin(), found_.end(), false);
        size_t node = 0;
        for (QChar c : text) {
            node = size_t(table_[node * width_ + size_t(classOf(c))]);
            for (size_t p : ends_[node]) found_[p] = true;
        }
    }

    bool found(size_t phrase) const { return found_[phrase]; }

private:
    int classOf(QChar c) const {
        const char16_t unit = c.unicode();
        if (unit < 128) return ascii_[unit];
        if (others_.empty()) return 0;
        const auto at = others_.find(unit);
        return at == others_.end() ? 0 : at->second;
    }

    std::vector<bool> found_;
    int ascii_[128] = {};
    std::unordered_map<char16_t, int> others_;
    int classes_ = 0;
    size_t width_ = 1;
    std::vector<int> table_;                // node * width_ + class -> node
    std::vector<std::vector<size_t>> ends_;  // the phrases that end at each node
};

bool isSign(const QString& c) {
    static const QString signs = QStringLiteral(".,;:!?");
    return c.size() == 1 && signs.contains(c.at(0));
}

bool isMarker(const QString& c) {
    return c.size() == 1 && (c.at(0) == kLineBreakMarker || c.at(0) == kParagraphBreakMarker);
}

bool isSpace(const QString& c) {
    return c.size() == 1 && c.at(0) == QLatin1Char(' ');
}

QString insertFor(const QString& replacement) {
    if (replacement == QLatin1String("\n")) return QString(kLineBreakMarker);
    if (replacement == QLatin1String("\n\n")) return QString(kParagraphBreakMarker);
    return replacement;
}

}  // namespace

Spacing punctuationSpacing(const QString& replacement) {
    const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(replacement);
    if (trimmed == QLatin1String("(")) return {false, true};
    if (trimmed == QLatin1String(")")) return {true, false};
    return {true, true};
}

namespace {
QString replaceFoldedPhrase(const QString& needle, const QString& insert, const QString& text, const FoldedText& state,
                            Spacing spacing);
}  // namespace

// One pass over the text: the matches are found in the folded form of the
// text as given, and the result is written as it goes; what decides a
// replacement is the character before it in what has been written so far
// (earlier replacements included) and the character after it in the text.
QString replacePhrase(const QString& phrase, const QString& insert, const QString& text, Spacing spacing) {
    const QString needle = foldAll(phrase);
    if (needle.isEmpty() || text.isEmpty()) return text;
    const FoldedText state(text);
    if (!state.folded.contains(needle)) return text;
    return replaceFoldedPhrase(needle, insert, text, state, spacing);
}

namespace {

// The same, for a needle already folded and the text's folded form.
QString replaceFoldedPhrase(const QString& needle, const QString& insert, const QString& text, const FoldedText& state,
                            Spacing spacing) {
    Output output(state, text.size() + insert.size());
    qsizetype copied = 0;  // the text before this index is in the output
    qsizetype from = 0;
    const QString insertTrimmed = TextChars::trimmedHorizontalWhitespace(insert);
    const bool singleSign = (spacing.absorbBefore || spacing.absorbAfter) && TextChars::length(insertTrimmed) == 1;
    while (from < state.folded.size()) {
        const qsizetype at = state.folded.indexOf(needle, from);
        if (at < 0) break;
        const int first = state.toText(at);
        const int last = state.toText(at + needle.size());
        if (first < 0 || last < 0) {
            from = at + needle.size();
            continue;
        }
        output.appendSource(text, copied, first);
        copied = first;
        const QString before = output.lastCharacter();
        const QString after = characterAt(text, last, state);
        if ((!before.isEmpty() && TextChars::isLetter(before)) || (!after.isEmpty() && TextChars::isLetter(after))) {
            from = at + needle.size();
            continue;
        }
        qsizetype end = last;
        if (spacing.absorbBefore) output.dropTrailingSpaces();
        if (spacing.absorbAfter)
            while (end < text.size() && text.at(end) == QLatin1Char(' ')) ++end;
        QString inserted = insert;
        if (singleSign) {
            const QString& sign = insertTrimmed;
            bool decided = false;
            if (!output.isEmpty()) {
                const QString p = output.lastCharacter();
                if (!TextChars::isLetterOrNumber(p) && !TextChars::isWhiteSpace(p)) {
                    if (p == sign)
                        inserted = (insert.endsWith(QLatin1Char(' ')) && end < text.size()) ? QStringLiteral(" ")
                                                                                            : QString();
                    decided = true;
                }
            }
            if (!decided && end < text.size()) {
                const QString n = characterAt(text, end, state);
                if (!TextChars::isLetterOrNumber(n) && !TextChars::isWhiteSpace(n) && n == sign)
                    inserted = insert.startsWith(QLatin1Char(' ')) ? QStringLiteral(" ") : QString();
            }
        }
        output.appendInserted(inserted);
        copied = end;
        const int next = state.toFolded(end);
        if (next < 0) break;
        from = next;
    }
    output.appendSource(text, copied, text.size());
    return output.take();
}

}  // namespace

QString cleanUpEmojiPunctuation(const QString& text) {
    // Every emoji, alone or in a sequence, has a unit from U+2000 on (the
    // presentation forms, the variation selector, the keycap mark).
    bool mayHoldEmoji = false;
    for (QChar c : text)
        if (c.unicode() >= 0x2000) {
            mayHoldEmoji = true;
            break;
        }
    if (!mayHoldEmoji) return text;
    const QStringList chars = TextChars::graphemes(text);
    const int n = int(chars.size());
    std::vector<bool> emoji(size_t(n), false);
    bool any = false;
    for (int i = 0; i < n; ++i) {
        emoji[size_t(i)] = TextChars::containsEmoji(chars.at(i));
        any = any || emoji[size_t(i)];
    }
    if (!any) return text;
    std::vector<bool> marked(size_t(n), false);
    for (int i = 0; i < n; ++i) {
        if (!emoji[size_t(i)]) continue;
        int j = i + 1;
        while (j < n && isSpace(chars.at(j))) ++j;
        if (j < n && isSign(chars.at(j))) {
            int k = j + 1;
            while (k < n && isSpace(chars.at(k))) ++k;
            if (k >= n || isMarker(chars.at(k)) || emoji[size_t(k)])
                for (int m = i + 1; m <= j; ++m) marked[size_t(m)] = true;
        }
        if (i == 0) continue;
        int q = i - 1;
        while (q >= 0 && isSpace(chars.at(q))) --q;
        if (q < 0 || !isSign(chars.at(q))) continue;
        int b = q - 1;
        while (b >= 0 && isSpace(chars.at(b))) --b;
        if (b < 0) {
            for (int m = 0; m < i; ++m) marked[size_t(m)] = true;
        } else if (emoji[size_t(b)] || TextChars::isLetter(chars.at(b)) || TextChars::isNumber(chars.at(b))) {
            marked[size_t(q)] = true;
            for (int m = q + 2; m < i; ++m) marked[size_t(m)] = true;
        }
    }
    QString result;
    for (int i = 0; i < n; ++i)
        if (!marked[size_t(i)]) result += chars.at(i);
    if (!TextChars::containsLetterOrDigit(result) && TextChars::containsEmoji(result)) {
        QString kept;
        for (const QString& c : TextChars::graphemes(result))
            if (isSpace(c) || TextChars::containsEmoji(c)) kept += c;
        return TextChars::trimmedHorizontalWhitespace(kept);
    }
    return result;
}

QString cleanUpPunctuation(const QString& text) {
    static const QString triggers = QStringLiteral("():;/-");
    bool triggered = false;
    for (QChar c : text)
        if (triggers.contains(c)) {
            triggered = true;
            break;
        }
    if (!triggered) return text;
    struct Replacement {
        QRegularExpression pattern;
        QString with;
    };
    const auto options = QRegularExpression::UseUnicodePropertiesOption;
    static const Replacement replacements[] = {
        {TextChars::compiledPattern(QStringLiteral("\\(\\s*[,;.]+\\s*"), options), QStringLiteral("(")},
        {TextChars::compiledPattern(QStringLiteral("[,;]+\\s*(?=\\()"), options), QStringLiteral(" ")},
        {TextChars::compiledPattern(QStringLiteral("\\s*[,;]+\\s*\\)"), options), QStringLiteral(")")},
        {TextChars::compiledPattern(QStringLiteral("[.]+\\s*(?=[:;])"), options), QString()},
        {TextChars::compiledPattern(QStringLiteral("([:;])\\s*[.,]+\\s*"), options), QStringLiteral("\\1 ")},
        {TextChars::compiledPattern(QStringLiteral("[,;]+\\s*(?= - )"), options), QString()},
        {TextChars::compiledPattern(QStringLiteral("(?<= - )[,;]+\\s*"), options), QString()},
        {TextChars::compiledPattern(QStringLiteral("[ \\t]{2,}"), options), QStringLiteral(" ")},
        {TextChars::compiledPattern(QStringLiteral("[ \\t]+(?=[,.])"), options), QString()},
    };
    QString result = text;
    for (const Replacement& replacement : replacements) result.replace(replacement.pattern, replacement.with);
    return TextChars::trimmedHorizontalWhitespace(result);
}

QList<Segment> process(const QString& text) {
    return process(text, VoiceCommandRegistry::shared());
}

QList<Segment> process(const QString& text, const VoiceCommandRegistry& registry) {
    if (text.isEmpty()) return {Segment{}};
    return process(text, registry.activeCommands());
}

QList<Segment> process(const QString& text, const QList<ActiveVoiceCommand>& activeCommands) {
    if (text.isEmpty()) return {Segment{}};
    std::vector<QString> needles;
    needles.reserve(size_t(activeCommands.size()));
    for (const ActiveVoiceCommand& entry : activeCommands) needles.push_back(foldAll(entry.phrase));
    // Most phrases are not in the text: one pass finds those that are, and
    // only a replacement that changed the text calls for another.
    PhraseOccurrences occurrences(needles);
    QString working = text;
    auto state = std::make_unique<FoldedText>(working);
    occurrences.scan(state->folded);
    for (qsizetype i = 0; i < activeCommands.size(); ++i) {
        const ActiveVoiceCommand& entry = activeCommands.at(i);
        if (needles[size_t(i)].isEmpty() || !occurrences.found(size_t(i))) continue;
        const QString insert = insertFor(entry.replacement);
        const Spacing spacing =
            entry.category == VoiceCommandCategory::punctuation ? punctuationSpacing(entry.replacement) : Spacing{};
        QString replaced = replaceFoldedPhrase(needles[size_t(i)], insert, working, *state, spacing);
        if (replaced != working) {
            working = std::move(replaced);
            state = std::make_unique<FoldedText>(working);
            occurrences.scan(state->folded);
        }
    }
    working = cleanUpEmojiPunctuation(working);
    working = cleanUpPunctuation(working);

    const auto options = QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression afterLine = TextChars::compiledPattern(QStringLiteral("\\x{1E}\\s*[,;.]+\\s*"), options);
    static const QRegularExpression beforeLine = TextChars::compiledPattern(QStringLiteral("\\s*[,;]+\\s*\\x{1E}"), options);
    static const QRegularExpression afterParagraph = TextChars::compiledPattern(QStringLiteral("\\x{1D}\\s*[,;.]+\\s*"), options);
    static const QRegularExpression beforeParagraph = TextChars::compiledPattern(QStringLiteral("\\s*[,;]+\\s*\\x{1D}"), options);
    working.replace(afterLine, QString(kLineBreakMarker) + QLatin1Char(' '));
    working.replace(beforeLine, QStringLiteral(" ") + kLineBreakMarker);
    working.replace(afterParagraph, QString(kParagraphBreakMarker) + QLatin1Char(' '));
    working.replace(beforeParagraph, QStringLiteral(" ") + kParagraphBreakMarker);

    // One walk splits at both markers (looking for each apart would scan
    // the rest of the text again for every break).
    QList<Segment> segments;
    const QStringView all(working);
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QChar c = all.at(i);
        if (c != kLineBreakMarker && c != kParagraphBreakMarker) continue;
        segments.append({TextChars::trimmedHorizontalWhitespace(all.mid(start, i - start).toString()),
                         c == kLineBreakMarker ? Segment::BreakType::newline : Segment::BreakType::paragraph});
        start = i + 1;
    }
    if (start < all.size())
        segments.append({TextChars::trimmedHorizontalWhitespace(all.mid(start).toString()), Segment::BreakType::none});
    segments.removeIf([](const Segment& s) { return s.text.isEmpty() && s.breakAfter == Segment::BreakType::none; });
    return segments;
}

QString join(const QList<Segment>& segments) {
    QString result;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        result += segments.at(i).text;
        if (i + 1 == segments.size()) break;
        switch (segments.at(i).breakAfter) {
        case Segment::BreakType::none:
            result += QLatin1Char(' ');
            break;
        case Segment::BreakType::newline:
            result += QLatin1Char('\n');
            break;
        case Segment::BreakType::paragraph:
            result += QStringLiteral("\n\n");
            break;
        }
    }
    return result;
}

}  // namespace VoiceCommandService
