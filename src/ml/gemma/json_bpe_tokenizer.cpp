/*
 * Turns a tokenizer.json into lookup tables and a chain of closures, then uses them to map text to
 * token ids and ids back to text. Loading resolves the step types up front, so an unsupported one
 * throws before a tokenizer exists. For encoding, added tokens are cut out of the raw text, the
 * stretches between them pass through the normalizer, the pre-tokenizer and the BPE merge, and the
 * template then places the result among special ids. Decoding looks up the pieces, runs the
 * decoder over the whole list and joins it. The tables are filled in a fixed order: vocabulary,
 * merges, added tokens, template.
 */
#include "ml/gemma/json_bpe_tokenizer.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <variant>

namespace {

// Being noreturn lets the reader functions below end in a call to it without returning a value.
[[noreturn]] void invalid(const QString& message) { throw LanguageModelError(LanguageModelError::Kind::invalidModel, message); }

// A pattern of a Replace or Split step: a literal string or a regular expression.
struct Pattern {
    // Consulted only when regex is unset; an empty literal matches nothing.
    QString literal;
    std::optional<QRegularExpression> regex;

    // The [start, end) ranges of `text` it matches, left to right.
    std::vector<std::pair<qsizetype, qsizetype>> matches(const QString& text) const {
        std::vector<std::pair<qsizetype, qsizetype>> out;
        if (regex) {
            QRegularExpressionMatchIterator it = regex->globalMatch(text);
            while (it.hasNext()) {
                const QRegularExpressionMatch m = it.next();
                // A regex such as "a*" also matches the empty string between characters. Those
                // matches are skipped, so each returned range holds at least one character.
                if (m.capturedLength() > 0) out.emplace_back(m.capturedStart(), m.capturedEnd());
            }
        } else if (!literal.isEmpty()) {
            qsizetype from = 0;
            while ((from = text.indexOf(literal, from)) >= 0) {
                out.emplace_back(from, from + literal.size());
                // The search resumes after the match, so ranges do not overlap: "aa" in "aaa"
                // gives only [0, 2).
                from += literal.size();
            }
        }
        return out;
    }
    // Copies the gaps between matches and puts content in place of each match. The content goes in
    // as it is, so a group reference such as \1 is not expanded.
    QString replace(const QString& text, const QString& content) const {
        QString out;
        qsizetype last = 0;
        for (const auto& [start, end] : matches(text)) {
            out += text.mid(last, start - last) + content;
            last = end;
        }
        return out + text.mid(last);
    }
};

// A "String" entry wins over a "Regex" one; a step with neither is refused.
Pattern readPattern(const QJsonObject& step, const QString& source) {
    const QJsonObject pattern = step.value(QStringLiteral("pattern")).toObject();
    Pattern out;
    if (pattern.contains(QStringLiteral("String"))) {
        out.literal = pattern.value(QStringLiteral("String")).toString();
    } else if (pattern.contains(QStringLiteral("Regex"))) {
        // With this option \w, \d and \b follow Unicode properties instead of ASCII, so accented
        // letters count as word characters.
        QRegularExpression regex(pattern.value(QStringLiteral("Regex")).toString(), QRegularExpression::UseUnicodePropertiesOption);
        // Checked at load, since an invalid expression would otherwise just match nothing later
        // on.
        if (!regex.isValid())
            invalid(QStringLiteral("%1: the pattern %2 cannot be read: %3")
                        .arg(source, regex.pattern(), regex.errorString()));
        out.regex = regex;
    } else {
        invalid(QStringLiteral("%1: a %2 step has no pattern").arg(source, step.value(QStringLiteral("type")).toString()));
    }
    return out;
}

// A value that is no object gives an empty string, which equals none of the known type names.
QString typeOf(const QJsonValue& value) { return value.toObject().value(QStringLiteral("type")).toString(); }

// MARK: normalizers

using Normalizer = std::function<QString(const QString&)>;

// Builds a closure that holds copies of its settings, so the JSON need not outlive loading. An
// absent or null entry becomes the identity.
Normalizer readNormalizer(const QJsonValue& value, const QString& source) {
    if (value.isNull() || value.isUndefined()) return [](const QString& s) { return s; };
    const QJsonObject step = value.toObject();
    const QString type = typeOf(value);
    if (type == QLatin1String("Sequence")) {
        std::vector<Normalizer> steps;
        for (const QJsonValue& inner : step.value(QStringLiteral("normalizers")).toArray())
            steps.push_back(readNormalizer(inner, source));
        return [steps](const QString& s) {
            QString out = s;
            // Steps run in file order, each on the output of the one before.
            for (const Normalizer& n : steps) out = n(out);
            return out;
        };
    }
    if (type == QLatin1String("Replace")) {
        const Pattern pattern = readPattern(step, source);
        const QString content = step.value(QStringLiteral("content")).toString();
        return [pattern, content](const QString& s) { return pattern.replace(s, content); };
    }
    if (type == QLatin1String("Prepend")) {
        const QString prefix = step.value(QStringLiteral("prepend")).toString();
        // Empty text stays empty; otherwise the prefix alone would turn into a token.
        return [prefix](const QString& s) { return s.isEmpty() ? s : prefix + s; };
    }
    const std::pair<const char*, QString::NormalizationForm> forms[] = {
        {"NFC", QString::NormalizationForm_C}, {"NFD", QString::NormalizationForm_D},
        {"NFKC", QString::NormalizationForm_KC}, {"NFKD", QString::NormalizationForm_KD}};
    for (const auto& [name, form] : forms) {
        if (type == QLatin1String(name)) return [form](const QString& s) { return s.normalized(form); };
    }
    invalid(QStringLiteral("%1 uses the normalizer \"%2\", which this program does not read").arg(source, type));
}

// MARK: pre-tokenizers

// Splits a piece of normalized text into words; `first` tells whether the
// piece starts the input.
using PreTokenizer = std::function<QStringList(const QStringList&, bool first)>;

// When encoding, first limits the prefix to word 0 of the text that opens the input. When
// decoding, always and first act alike.
enum class PrependScheme { always, first, never };

// A recognised prepend_scheme decides. Without one, an explicit add_prefix_space of false means
// never, and all other cases, an unrecognised scheme included, mean always.
PrependScheme readPrependScheme(const QJsonObject& step) {
    const QString scheme = step.value(QStringLiteral("prepend_scheme")).toString();
    if (scheme == QLatin1String("first")) return PrependScheme::first;
    if (scheme == QLatin1String("never")) return PrependScheme::never;
    // The contains test is needed because toBool() is also false for a missing key, which has to
    // end up as always.
    if (scheme.isEmpty() && step.contains(QStringLiteral("add_prefix_space")) &&
        !step.value(QStringLiteral("add_prefix_space")).toBool())
        return PrependScheme::never;
    return PrependScheme::always;
}

// The closures take and return word lists, so one step can split further what an earlier step
// produced. Settings are checked here, once, and not for each text.
PreTokenizer readPreTokenizer(const QJsonValue& value, const QString& source) {
    if (value.isNull() || value.isUndefined()) return [](const QStringList& words, bool) { return words; };
    const QJsonObject step = value.toObject();
    const QString type = typeOf(value);
    if (type == QLatin1String("Sequence")) {
        std::vector<PreTokenizer> steps;
        for (const QJsonValue& inner : step.value(QStringLiteral("pretokenizers")).toArray())
            steps.push_back(readPreTokenizer(inner, source));
        return [steps](const QStringList& words, bool first) {
            QStringList out = words;
            // The flag is handed on unchanged, so a Metaspace step with scheme first looks at word
            // 0 of the list the previous step made.
            for (const PreTokenizer& p : steps) out = p(out, first);
            return out;
        };
    }
    if (type == QLatin1String("Metaspace")) {
        const QString replacement = step.value(QStringLiteral("replacement")).toString(QStringLiteral("\u2581"));
        const PrependScheme scheme = readPrependScheme(step);
        const bool split = step.value(QStringLiteral("split")).toBool(true);
        return [replacement, scheme, split](const QStringList& words, bool first) {
            QStringList out;
            for (qsizetype w = 0; w < words.size(); ++w) {
                QString word = words[w];
                // Spaces are replaced before the prefix test, so " a" becomes "▁a" and is not
                // given a second mark.
                word.replace(QLatin1Char(' '), replacement);
                const bool prepend = scheme == PrependScheme::always || (scheme == PrependScheme::first && first && w == 0);
                if (prepend && !word.startsWith(replacement)) word.prepend(replacement);
                if (!split) {
                    out << word;
                    continue;
                }
                // Each word begins at a replacement character.
                qsizetype start = 0;
                // The scan starts at 1 because a mark at position 0 opens the first word and ends
                // none. For "▁a▁▁b" it cuts at 2, 3 and 5, giving "▁a", "▁" and "▁b".
                for (qsizetype i = 1; i <= word.size(); ++i) {
                    if (i == word.size() || word.mid(i, replacement.size()) == replacement) {
                        if (i > start) out << word.mid(start, i - start);
                        start = i;
                    }
                }
            }
            return out;
        };
    }
    if (type == QLatin1String("Split")) {
        const Pattern pattern = readPattern(step, source);
        const QString behaviour = step.value(QStringLiteral("behavior")).toString();
        if (step.value(QStringLiteral("invert")).toBool())
            invalid(QStringLiteral("%1 uses an inverted Split pre-tokenizer, which this program does not read").arg(source));
        const QStringList known{QStringLiteral("Removed"), QStringLiteral("Isolated"), QStringLiteral("MergedWithPrevious"),
                                QStringLiteral("MergedWithNext")};
        // The closure treats whatever is not one of the first three behaviours as MergedWithNext,
        // so unknown names have to be stopped here.
        if (!known.contains(behaviour))
            invalid(QStringLiteral("%1 uses the Split behaviour \"%2\", which this program does not read").arg(source, behaviour));
        return [pattern, behaviour](const QStringList& words, bool) {
            QStringList out;
            for (const QString& word : words) {
                QStringList pieces;
                qsizetype last = 0;
                bool pendingMerge = false;  // MergedWithNext: a match waits for the text after it
                // Splitting "a-b-c" at "-" gives a, b, c for Removed; a, -, b, -, c for Isolated;
                // "a-", "b-", c for MergedWithPrevious; and a, "-b", "-c" for MergedWithNext.
                for (const auto& [start, end] : pattern.matches(word)) {
                    const QString before = word.mid(last, start - last);
                    const QString match = word.mid(start, end - start);
                    if (behaviour == QLatin1String("Removed")) {
                        if (!before.isEmpty()) pieces << before;
                    } else if (behaviour == QLatin1String("Isolated")) {
                        if (!before.isEmpty()) pieces << before;
                        pieces << match;
                    } else if (behaviour == QLatin1String("MergedWithPrevious")) {
                        pieces << before + match;
                    } else {  // MergedWithNext
                        if (pendingMerge) {
                            // last() is valid here: the flag is set only after a match has been
                            // pushed. With two adjacent matches the text between is empty and the
                            // first match stays a piece of its own.
                            pieces.last() += before;
                        } else if (!before.isEmpty()) {
                            pieces << before;
                        }
                        pieces << match;
                        pendingMerge = true;
                    }
                    last = end;
                }
                // The text after the last match, or the whole word when nothing matched, because
                // last is then still 0.
                const QString rest = word.mid(last);
                if (!rest.isEmpty()) {
                    if (pendingMerge) pieces.last() += rest;
                    else pieces << rest;
                }
                for (const QString& piece : pieces)
                    if (!piece.isEmpty()) out << piece;
            }
            return out;
        };
    }
    invalid(QStringLiteral("%1 uses the pre-tokenizer \"%2\", which this program does not read").arg(source, type));
}

// MARK: decoders

using Decoder = std::function<QStringList(const QStringList&)>;

// "<0x41>" -> 0x41, else -1.
int byteOfToken(const QString& token) {
    // The length test demands exactly two digits, so "<0x4>" is taken as ordinary text.
    if (token.size() != 6 || !token.startsWith(QLatin1String("<0x")) || !token.endsWith(QLatin1Char('>'))) return -1;
    bool ok = false;
    const int value = token.mid(3, 2).toInt(&ok, 16);
    return ok ? value : -1;
}

// Decoders work on the token list and not on joined text, because some steps depend on token
// borders: ByteFallback gathers neighbours and Metaspace treats the first token differently.
Decoder readDecoder(const QJsonValue& value, const QString& source) {
    if (value.isNull() || value.isUndefined()) return [](const QStringList& tokens) { return tokens; };
    const QJsonObject step = value.toObject();
    const QString type = typeOf(value);
    if (type == QLatin1String("Sequence")) {
        std::vector<Decoder> steps;
        for (const QJsonValue& inner : step.value(QStringLiteral("decoders")).toArray()) steps.push_back(readDecoder(inner, source));
        return [steps](const QStringList& tokens) {
            QStringList out = tokens;
            for (const Decoder& d : steps) out = d(out);
            return out;
        };
    }
    if (type == QLatin1String("Replace")) {
        const Pattern pattern = readPattern(step, source);
        const QString content = step.value(QStringLiteral("content")).toString();
        return [pattern, content](const QStringList& tokens) {
            QStringList out;
            for (const QString& t : tokens) out << pattern.replace(t, content);
            return out;
        };
    }
    if (type == QLatin1String("ByteFallback")) {
        // Neighbouring byte tokens are collected before decoding because one character can span
        // several: "<0xC3>", "<0xA9>" become the single entry "é". An ordinary token ends the run.
        return [](const QStringList& tokens) {
            QStringList out;
            QByteArray bytes;
            int run = 0;
            const auto flush = [&] {
                if (run == 0) return;
                const QString text = QString::fromUtf8(bytes);
                // Bytes that are not UTF-8 give one replacement character each.
                if (text.toUtf8() != bytes) {
                    for (int i = 0; i < run; ++i) out << QString(QChar(0xFFFD));
                } else {
                    out << text;
                }
                bytes.clear();
                run = 0;
            };
            for (const QString& t : tokens) {
                const int byte = byteOfToken(t);
                if (byte >= 0) {
                    bytes.append(char(byte));
                    ++run;
                } else {
                    flush();
                    out << t;
                }
            }
            // A run at the end of the list has no ordinary token after it to flush it.
            flush();
            return out;
        };
    }
    if (type == QLatin1String("Fuse")) {
        // Steps listed after this one see a single string, so a following Strip trims the ends of
        // the whole text and not those of each token.
        return [](const QStringList& tokens) { return QStringList{tokens.join(QString())}; };
    }
    if (type == QLatin1String("Strip")) {
        const QString content = step.value(QStringLiteral("content")).toString(QStringLiteral(" "));
        const int start = step.value(QStringLiteral("start")).toInt();
        const int stop = step.value(QStringLiteral("stop")).toInt();
        return [content, start, stop](const QStringList& tokens) {
            QStringList out;
            for (QString t : tokens) {
                // Removes at most start copies: with start 1 and a space as content, "  a" becomes
                // " a". The stop count does the same at the other end.
                for (int i = 0; i < start && !content.isEmpty() && t.startsWith(content); ++i) t.remove(0, content.size());
                for (int i = 0; i < stop && !content.isEmpty() && t.endsWith(content); ++i) t.chop(content.size());
                out << t;
            }
            return out;
        };
    }
    if (type == QLatin1String("Metaspace")) {
        const QString replacement = step.value(QStringLiteral("replacement")).toString(QStringLiteral("\u2581"));
        const PrependScheme scheme = readPrependScheme(step);
        return [replacement, scheme](const QStringList& tokens) {
            QStringList out;
            for (qsizetype i = 0; i < tokens.size(); ++i) {
                QString t = tokens[i];
                t.replace(replacement, QStringLiteral(" "));
                // Takes back the mark that encoding put in front: "Hello" was encoded as "▁Hello",
                // which reads " Hello" after the replacement. Only the first token is trimmed, as
                // the spaces of later ones separate words.
                if (i == 0 && scheme != PrependScheme::never && t.startsWith(QLatin1Char(' '))) t.remove(0, 1);
                out << t;
            }
            return out;
        };
    }
    invalid(QStringLiteral("%1 uses the decoder \"%2\", which this program does not read").arg(source, type));
}

// A token looked for in the raw text, before normalization. lstrip and rstrip make it swallow the
// whitespace on that side, and singleWord refuses a match that touches a word character. The
// special flag has no part in matching; it lets decode leave the token out.
struct AddedToken {
    int id = 0;
    QString content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
    bool singleWord = false;
};

bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

}  // namespace

// Filled by fromJson and only read afterwards. The encoding methods are const and keep their
// working state in locals, so one call leaves nothing behind for the next.
struct JsonBpeTokenizer::Data {
    QString source;
    // Holds the model's vocabulary and, once those are read, the added tokens too.
    QHash<QString, int> vocab;
    // The reverse of vocab; where an added token shares an id with a vocabulary entry, the added
    // token's text is kept.
    QHash<int, QString> pieces;
    QHash<quint64, std::pair<int, int>> merges;  // (left, right) -> (rank, merged id)
    std::vector<AddedToken> added;               // longest content first
    // Serves as a set: only the presence of a key counts.
    QHash<int, bool> specialIds;
    std::optional<int> unknownId;
    bool byteFallback = false;
    bool fuseUnknown = false;
    bool ignoreMerges = false;
    // The token id for each byte value, with -1 for none. The zeros set here would all read as
    // token 0, so the array must be filled with -1 before use.
    std::array<int, 256> byteIds{};
    Normalizer normalizer;
    PreTokenizer preTokenizer;
    Decoder decoder;
    std::vector<std::variant<int, std::monostate>> single;  // the template: an id, or the sequence
    // The highest id plus one, not a count of entries: ids 0, 1 and 5 give 6.
    int size = 0;
    std::optional<QString> bos, eos, unk;

    // The pair is ordered, so (1, 2) and (2, 1) have different keys. Going through quint32 stops a
    // sign extension of the right id from overwriting the left half.
    static quint64 key(int left, int right) { return (quint64(quint32(left)) << 32) | quint32(right); }

    // Appends the ids of one word to out. Characters become symbols, a queue of candidate pairs
    // drives the merges over a linked list, and the surviving symbols are written in text order.
    void bpe(const QString& word, std::vector<int>& out) const {
        if (word.isEmpty()) return;
        // A word found whole skips the merges; one that is not found still goes through them
        // below.
        if (ignoreMerges) {
            const auto whole = vocab.constFind(word);
            if (whole != vocab.cend()) {
                out.push_back(*whole);
                return;
            }
        }
        // The word's characters (code points) as symbols.
        std::vector<int> symbols;
        // Code points, not UTF-16 units, so that a character stored as a surrogate pair is looked
        // up as one symbol.
        const QList<uint> codePoints = word.toUcs4();
        for (const uint cp : codePoints) {
            const QString character = QString::fromUcs4(reinterpret_cast<const char32_t*>(&cp), 1);
            const auto found = vocab.constFind(character);
            if (found != vocab.cend()) {
                symbols.push_back(*found);
                continue;
            }
            bool fellBack = false;
            if (byteFallback) {
                const QByteArray bytes = character.toUtf8();
                // All or nothing: if even one byte of the character has no token, no byte is
                // emitted and the character counts as unknown.
                fellBack = std::all_of(bytes.begin(), bytes.end(), [this](char b) { return byteIds[uchar(b)] >= 0; });
                if (fellBack)
                    for (const char b : bytes) symbols.push_back(byteIds[uchar(b)]);
            }
            if (!fellBack) {
                if (!unknownId) continue;  // nothing to stand for it: dropped, as the tokenizer library does
                // With fusing on, a run of unknown characters yields one unknown id instead of one
                // for each.
                if (fuseUnknown && !symbols.empty() && symbols.back() == *unknownId) continue;
                symbols.push_back(*unknownId);
            }
        }
        // Merges, the lowest rank first and, among equals, the leftmost.
        const std::size_t n = symbols.size();
        std::vector<int> id(symbols);
        // prev and next link the symbols by index, with -1 at either end. A merge keeps the left
        // index and unlinks the right one, so no elements have to be shifted.
        std::vector<long> prev(n), next(n);
        std::vector<bool> alive(n, true);
        for (std::size_t i = 0; i < n; ++i) {
            prev[i] = long(i) - 1;
            next[i] = i + 1 < n ? long(i + 1) : -1;
        }
        // Keeps the two ids seen when the pair was queued, so that a later change of either symbol
        // can be noticed.
        struct Candidate {
            int rank;
            long position;
            int left;
            int right;
            bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : position > o.position; }
        };
        // std::greater turns the queue into a min-heap. In "aaa" with a merge of (a, a), both
        // pairs have the same rank and position 0 wins, giving "aa", "a".
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
        const auto consider = [&](long position) {
            // A negative position is the missing left neighbour of the first symbol; a negative
            // next means there is nothing to the right to pair with.
            if (position < 0 || next[std::size_t(position)] < 0) return;
            const int left = id[std::size_t(position)];
            const int right = id[std::size_t(next[std::size_t(position)])];
            const auto merge = merges.constFind(key(left, right));
            if (merge != merges.cend()) queue.push({merge->first, position, left, right});
        };
        // Written as i + 1 < n because n is unsigned and can be 0 when all characters were
        // dropped; n - 1 would then wrap around.
        for (std::size_t i = 0; i + 1 < n; ++i) consider(long(i));
        while (!queue.empty()) {
            const Candidate c = queue.top();
            queue.pop();
            const std::size_t p = std::size_t(c.position);
            // Queued pairs are not withdrawn when a merge changes their symbols, so each is
            // checked when popped. This test drops pairs whose left symbol is gone or has become
            // the last.
            if (!alive[p] || next[p] < 0) continue;
            const std::size_t q = std::size_t(next[p]);
            // In "abc" with (b, c) ranked before (a, b), the first merge turns position 1 into
            // "bc". The queued pair (a, b) at position 0 then no longer fits and is skipped.
            if (id[p] != c.left || id[q] != c.right) continue;  // stale
            id[p] = merges.value(key(c.left, c.right)).second;
            alive[q] = false;
            next[p] = next[q];
            if (next[q] >= 0) prev[std::size_t(next[q])] = long(p);
            // Only the pairs on either side of the merged symbol are new. Each merge removes one
            // symbol, so the loop ends after at most n - 1 merges.
            consider(prev[p]);
            consider(long(p));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (alive[i]) out.push_back(id[i]);
    }

    void encodeText(const QString& text, bool first, std::vector<int>& out) const {
        // Two adjacent added tokens leave an empty stretch between them; without this return a
        // Metaspace step could turn it into a lone "▁" token.
        if (text.isEmpty()) return;
        const QString normalized = normalizer(text);
        for (const QString& word : preTokenizer(QStringList{normalized}, first)) bpe(word, out);
    }

    // Scans the raw text for added tokens and encodes the stretches between them. In "Hi <x> you",
    // with both strip flags set on <x>, the stretches are "Hi" and "you", and the spaces belong to
    // neither.
    std::vector<int> encode(const QString& text, bool parseAdded) const {
        std::vector<int> out;
        if (!parseAdded || added.empty()) {
            encodeText(text, true, out);
            return out;
        }
        qsizetype segmentStart = 0;
        qsizetype i = 0;
        bool first = true;
        while (i < text.size()) {
            const AddedToken* match = nullptr;
            // The list is sorted longest first, so the first hit is the longest one at this
            // position. A token refused by the singleWord test leaves the shorter ones a chance.
            for (const AddedToken& token : added) {
                if (!QStringView(text).mid(i).startsWith(token.content)) continue;
                if (token.singleWord) {
                    const qsizetype end = i + token.content.size();
                    // Both neighbours are looked at: "cat" is refused inside "concat" but accepted
                    // in "a cat.".
                    if ((i > 0 && isWordChar(text[i - 1])) || (end < text.size() && isWordChar(text[end]))) continue;
                }
                match = &token;
                break;
            }
            if (!match) {
                ++i;
                continue;
            }
            qsizetype before = i;
            if (match->lstrip)
                while (before > segmentStart && text[before - 1].isSpace()) --before;
            const QString segment = text.mid(segmentStart, before - segmentStart);
            encodeText(segment, first, out);
            if (!segment.isEmpty()) first = false;
            out.push_back(match->id);
            // Text after an added token does not open the input, even if nothing came before the
            // token. With scheme first, "hi" in "<x>hi" therefore gets no prefix.
            first = false;
            i += match->content.size();
            if (match->rstrip)
                while (i < text.size() && text[i].isSpace()) ++i;
            segmentStart = i;
        }
        // The stretch after the last added token, or the whole text when none was found.
        encodeText(text.mid(segmentStart), first, out);
        return out;
    }
};

JsonBpeTokenizer::JsonBpeTokenizer(std::unique_ptr<Data> data) : d_(std::move(data)) {}
// Defined here because destroying the unique_ptr needs the complete Data type.
JsonBpeTokenizer::~JsonBpeTokenizer() = default;

std::shared_ptr<JsonBpeTokenizer> JsonBpeTokenizer::load(const QString& folder) {
    const QDir dir(folder);
    const QString path = dir.filePath(QStringLiteral("tokenizer.json"));
    QFile file(path);
    if (!file.exists()) invalid(QStringLiteral("%1 is missing").arg(path));
    if (!file.open(QIODevice::ReadOnly)) invalid(QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString()));
    const QByteArray json = file.readAll();
    QByteArray config;
    QFile configFile(dir.filePath(QStringLiteral("tokenizer_config.json")));
    // This file is optional: if it cannot be opened, config stays empty and fromJson skips the
    // named tokens. Problems opening tokenizer.json throw instead.
    if (configFile.open(QIODevice::ReadOnly)) config = configFile.readAll();
    return fromJson(json, config, path);
}

// Builds the complete Data before the tokenizer is made, so a failure leaves no half-filled
// object. The source text names the file in error messages.
std::shared_ptr<JsonBpeTokenizer> JsonBpeTokenizer::fromJson(const QByteArray& json, const QByteArray& configJson,
                                                             const QString& source) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        invalid(QStringLiteral("%1 is not a JSON object: %2").arg(source, error.errorString()));
    const QJsonObject root = document.object();
    const QJsonObject model = root.value(QStringLiteral("model")).toObject();
    const QString type = model.value(QStringLiteral("type")).toString();
    if (type != QLatin1String("BPE"))
        invalid(QStringLiteral("%1 holds a \"%2\" model; this program reads BPE models only").arg(source, type));
    // The merge code here does not apply such prefixes or suffixes, so a non-empty one is refused;
    // null, empty and absent pass.
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        if (!model.value(QLatin1String(key)).toString().isEmpty())
            invalid(QStringLiteral("%1 sets \"%2\", which this program does not read").arg(source, QLatin1String(key)));
    }

    auto d = std::make_unique<Data>();
    d->source = source;
    const QJsonObject vocab = model.value(QStringLiteral("vocab")).toObject();
    if (vocab.isEmpty()) invalid(QStringLiteral("%1 has no vocabulary").arg(source));
    d->vocab.reserve(vocab.size());
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        const double number = it.value().toDouble(-1);
        // The range is checked before the conversion to int, which also keeps id + 1 below from
        // overflowing.
        if (!it.value().isDouble() || number < 0 || number > 1e8)
            invalid(QStringLiteral("%1: the vocabulary entry \"%2\" has no valid id").arg(source, it.key()));
        const int id = int(number);
        d->vocab.insert(it.key(), id);
        d->pieces.insert(id, it.key());
        d->size = std::max(d->size, id + 1);
    }
    // A merge's rank is its place in the list; earlier entries are applied first.
    int rank = 0;
    for (const QJsonValue& entry : model.value(QStringLiteral("merges")).toArray()) {
        QString left, right;
        if (entry.isString()) {
            const QString text = entry.toString();
            const qsizetype space = text.indexOf(QLatin1Char(' '));
            // Rejects an entry with no space, with a leading one or with more than one, since the
            // border between the tokens would be unclear.
            if (space <= 0 || text.indexOf(QLatin1Char(' '), space + 1) >= 0)
                invalid(QStringLiteral("%1: the merge \"%2\" is not two tokens").arg(source, text));
            left = text.left(space);
            right = text.mid(space + 1);
        } else if (entry.isArray() && entry.toArray().size() == 2) {
            left = entry.toArray().at(0).toString();
            right = entry.toArray().at(1).toString();
        } else {
            invalid(QStringLiteral("%1: merge %2 is neither \"a b\" nor [\"a\", \"b\"]").arg(source).arg(rank));
        }
        const auto l = d->vocab.constFind(left);
        const auto r = d->vocab.constFind(right);
        // The merged token must be in the vocabulary as well, because its id is what bpe writes.
        // Added tokens are not in the table yet, so a merge can name only the model's own entries.
        const auto m = d->vocab.constFind(left + right);
        if (l == d->vocab.cend() || r == d->vocab.cend() || m == d->vocab.cend())
            invalid(QStringLiteral("%1: the merge of \"%2\" and \"%3\" names a token the vocabulary lacks").arg(source, left, right));
        const quint64 key = Data::key(*l, *r);
        // The first occurrence of a repeated pair keeps its lower rank; the repeat still uses up a
        // rank number.
        if (!d->merges.contains(key)) d->merges.insert(key, {rank, *m});
        ++rank;
    }
    d->byteFallback = model.value(QStringLiteral("byte_fallback")).toBool();
    d->fuseUnknown = model.value(QStringLiteral("fuse_unk")).toBool();
    d->ignoreMerges = model.value(QStringLiteral("ignore_merges")).toBool();
    d->byteIds.fill(-1);
    for (int b = 0; b < 256; ++b) {
        // Two upper-case digits, as the vocabulary is searched by exact text: byte 10 gives
        // "<0x0A>".
        const QString name = QStringLiteral("<0x") + QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0')) +
                             QLatin1Char('>');
        const auto found = d->vocab.constFind(name);
        if (found != d->vocab.cend()) d->byteIds[std::size_t(b)] = *found;
    }
    const QString unknown = model.value(QStringLiteral("unk_token")).toString();
    // Without an unknown token unknownId stays unset, and bpe then drops characters it cannot
    // express.
    if (!unknown.isEmpty()) {
        if (!d->vocab.contains(unknown)) invalid(QStringLiteral("%1: the unknown token \"%2\" is not in the vocabulary").arg(source, unknown));
        d->unknownId = d->vocab.value(unknown);
        d->unk = unknown;
    }

    for (const QJsonValue& value : root.value(QStringLiteral("added_tokens")).toArray()) {
        const QJsonObject object = value.toObject();
        AddedToken token;
        // A missing or non-numeric id becomes -1 and is refused below.
        token.id = object.value(QStringLiteral("id")).toInt(-1);
        token.content = object.value(QStringLiteral("content")).toString();
        token.special = object.value(QStringLiteral("special")).toBool();
        token.lstrip = object.value(QStringLiteral("lstrip")).toBool();
        token.rstrip = object.value(QStringLiteral("rstrip")).toBool();
        token.singleWord = object.value(QStringLiteral("single_word")).toBool();
        if (token.id < 0 || token.content.isEmpty()) invalid(QStringLiteral("%1: an added token has no id or no text").arg(source));
        d->added.push_back(token);
        d->pieces.insert(token.id, token.content);
        // Entering added tokens in vocab lets tokenId and the template lookup further down find
        // them, so this loop has to run before the template is read.
        d->vocab.insert(token.content, token.id);
        if (token.special) d->specialIds.insert(token.id, true);
        d->size = std::max(d->size, token.id + 1);
    }
    // encode takes the first match, so a longer token must precede one that is its beginning. The
    // stable sort keeps file order among equal lengths.
    std::stable_sort(d->added.begin(), d->added.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });

    d->normalizer = readNormalizer(root.value(QStringLiteral("normalizer")), source);
    d->preTokenizer = readPreTokenizer(root.value(QStringLiteral("pre_tokenizer")), source);
    d->decoder = readDecoder(root.value(QStringLiteral("decoder")), source);

    const QJsonValue post = root.value(QStringLiteral("post_processor"));
    // The default template is the text alone, used when there is no post-processor.
    d->single.push_back(std::monostate{});
    if (!post.isNull() && !post.isUndefined()) {
        QJsonObject processor = post.toObject();
        if (typeOf(post) == QLatin1String("Sequence")) {
            const QJsonArray inner = processor.value(QStringLiteral("processors")).toArray();
            // A sequence of exactly one processor means the same as that processor, so it is
            // unwrapped; other lengths are refused.
            if (inner.size() != 1)
                invalid(QStringLiteral("%1 uses a post-processor sequence this program does not read").arg(source));
            processor = inner.at(0).toObject();
        }
        if (processor.value(QStringLiteral("type")).toString() != QLatin1String("TemplateProcessing"))
            invalid(QStringLiteral("%1 uses the post-processor \"%2\", which this program does not read")
                        .arg(source, processor.value(QStringLiteral("type")).toString()));
        // Drops the default entry, or the text would be put in twice. A template of a special
        // token with id 2 followed by the sequence becomes {2, text}, so ids 7, 8 come out as 2,
        // 7, 8.
        d->single.clear();
        const QJsonObject specials = processor.value(QStringLiteral("special_tokens")).toObject();
        for (const QJsonValue& piece : processor.value(QStringLiteral("single")).toArray()) {
            const QJsonObject object = piece.toObject();
            if (object.contains(QStringLiteral("Sequence"))) {
                d->single.push_back(std::monostate{});
                continue;
            }
            const QString name = object.value(QStringLiteral("SpecialToken")).toObject().value(QStringLiteral("id")).toString();
            const QJsonArray ids = specials.value(name).toObject().value(QStringLiteral("ids")).toArray();
            // A name that special_tokens gives no ids for is looked up in the vocabulary; the loop
            // after this block then has nothing to add.
            if (ids.isEmpty()) {
                if (!d->vocab.contains(name)) invalid(QStringLiteral("%1: the template names an unknown token \"%2\"").arg(source, name));
                d->single.push_back(d->vocab.value(name));
            }
            for (const QJsonValue& id : ids) d->single.push_back(id.toInt());
        }
    }

    // The named tokens of tokenizer_config.json (a string, or an object with "content").
    if (!configJson.isEmpty()) {
        // Text that does not parse gives an empty object, so the names stay unset and no error is
        // raised.
        const QJsonObject config = QJsonDocument::fromJson(configJson).object();
        const auto named = [&](const char* key) -> std::optional<QString> {
            const QJsonValue value = config.value(QLatin1String(key));
            const QString text = value.isObject() ? value.toObject().value(QStringLiteral("content")).toString() : value.toString();
            if (text.isEmpty()) return std::nullopt;
            return text;
        };
        d->bos = named("bos_token");
        d->eos = named("eos_token");
        // The model's own name is kept unless the config gives one. Only the reported name
        // changes; bpe goes on using unknownId from the model.
        if (const std::optional<QString> unk = named("unk_token")) d->unk = unk;
    }
    return std::make_shared<JsonBpeTokenizer>(std::move(d));
}

// The flag governs only the template. Added tokens written in the text are recognised either way.
std::vector<int> JsonBpeTokenizer::encode(const QString& text, bool addSpecialTokens) const {
    std::vector<int> ids = d_->encode(text, true);
    if (!addSpecialTokens) return ids;
    std::vector<int> out;
    for (const auto& piece : d_->single) {
        if (std::holds_alternative<int>(piece)) out.push_back(std::get<int>(piece));
        else out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
}

// Text that spells an added token goes through the normalizer, pre-tokenizer and merges like other
// text, and no template is applied.
std::vector<int> JsonBpeTokenizer::encodePlainText(const QString& text) const { return d_->encode(text, false); }

// Ids without a piece are left out silently. The decoder needs the whole list: decoding ids one at
// a time can split a multi-byte character or strip the space from each token as if it were the
// first.
QString JsonBpeTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
    QStringList tokens;
    for (const int id : ids) {
        if (skipSpecialTokens && d_->specialIds.contains(id)) continue;
        const auto piece = d_->pieces.constFind(id);
        if (piece != d_->pieces.cend()) tokens << *piece;
    }
    return d_->decoder(tokens).join(QString());
}

// An exact lookup without normalization, so a word that starts with a mark must be given with it,
// as in "▁the".
std::optional<int> JsonBpeTokenizer::tokenId(const QString& token) const {
    const auto found = d_->vocab.constFind(token);
    if (found == d_->vocab.cend()) return std::nullopt;
    return *found;
}

// Returns the stored piece without running the decoder, so a byte token comes back as "<0x41>" and
// not as "A".
std::optional<QString> JsonBpeTokenizer::token(int id) const {
    const auto found = d_->pieces.constFind(id);
    if (found == d_->pieces.cend()) return std::nullopt;
    return *found;
}

// True only for added tokens flagged special; the other added tokens stay in decoded text even
// when special ones are skipped.
bool JsonBpeTokenizer::isSpecial(int id) const { return d_->specialIds.contains(id); }
int JsonBpeTokenizer::vocabularySize() const { return d_->size; }
// Taken from the config alone, so it is unset when that was absent or names no such token; the
// same goes for the end token.
std::optional<QString> JsonBpeTokenizer::beginOfSequenceToken() const { return d_->bos; }
std::optional<QString> JsonBpeTokenizer::endOfSequenceToken() const { return d_->eos; }
std::optional<QString> JsonBpeTokenizer::unknownToken() const { return d_->unk; }
