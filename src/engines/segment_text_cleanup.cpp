#include "engines/segment_text_cleanup.h"

#include "engines/segment_words_p.h"

#include "base/debug_logger.h"
#include "core/graphemes.h"

#include <algorithm>
#include <limits>

namespace fluid_audio {

namespace {

bool isAlphanumeric(char32_t scalar) {
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other: return true;
    default: return false;
    }
}

void appendScalar(QString& out, char32_t scalar) {
    if (QChar::requiresSurrogates(scalar)) {
        out += QChar(QChar::highSurrogate(scalar));
        out += QChar(QChar::lowSurrogate(scalar));
    } else {
        out += QChar(char16_t(scalar));
    }
}

bool isAscii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Drops the diacritics: decomposed, without the non-spacing marks, recomposed.
QString foldDiacritics(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(decomposed.size());
    for (const char32_t scalar : decomposed.toUcs4()) {
        if (QChar::category(scalar) == QChar::Mark_NonSpacing) continue;
        appendScalar(out, scalar);
    }
    return out.normalized(QString::NormalizationForm_C);
}

QRegularExpression caseInsensitive(const QString& pattern) {
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
}

// Apostrophe, right single quotation mark, grave accent, hyphen-minus, en dash, em dash.
bool hasElisionOrHyphen(const QString& word) {
    for (const QChar c : word) {
        switch (c.unicode()) {
        case u'\'':
        case u'\u2019':
        case u'`':
        case u'-':
        case u'\u2013':
        case u'\u2014': return true;
        default: break;
        }
    }
    return false;
}

constexpr std::size_t kShortestRun = 4;
constexpr std::size_t kLongestRun = 10;
constexpr std::size_t kLongestJunkGap = 6;
constexpr int kShortestStutterKey = 3;

enum class Pass { exact, fuzzy };

// Phase 1 at position e: the first repeat (longest run first, then the
// smallest gap) of the pass whose second copy ends past `seam` (the first
// seam after e), so that the two copies lie on both sides of it; removes it
// and logs. True when one was removed.
bool stripRepeatAt(detail::KeyedWords& list, std::size_t e, std::size_t seam, Pass pass) {
    const std::size_t n = list.size();
    const std::vector<QString>& keys = list.keys();
    for (std::size_t length = std::min(n - e, kLongestRun); length >= kShortestRun; --length) {
        // The run needs two distinct keys and no empty one.
        bool usable = true;
        bool distinct = false;
        for (std::size_t i = e; i < e + length && usable; ++i) {
            if (keys[i].isEmpty()) usable = false;
            if (keys[i] != keys[e]) distinct = true;
        }
        if (!usable || !distinct) continue;
        for (std::size_t s = e + length; s <= e + length + kLongestJunkGap && s + length <= n; ++s) {
            if (s + length <= seam) continue;
            int mismatches = 0;
            bool match = true;
            if (pass == Pass::fuzzy &&
                (keys[s] != keys[e] || keys[s + length - 1] != keys[e + length - 1])) {
                continue;
            }
            for (std::size_t i = 0; i < length; ++i) {
                if (keys[e + i] != keys[s + i]) {
                    ++mismatches;
                    if (pass == Pass::exact || mismatches > 1) {
                        match = false;
                        break;
                    }
                }
            }
            if (!match) continue;
            list.erase(s, length);
            DebugLogger::shared().logEngine(QStringLiteral("[MERGE-INTRA] stripped %1-word near-repeat at index %2 "
                                                           "(mismatches=%3, gap=%4)")
                                                .arg(length)
                                                .arg(s)
                                                .arg(mismatches)
                                                .arg(s - (e + length)));
            return true;
        }
    }
    return false;
}

}  // namespace

QString alphanumericsOnly(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const char32_t scalar : text.toUcs4()) {
        if (isAlphanumeric(scalar)) appendScalar(out, scalar);
    }
    return out;
}

QString wordKey(const QString& word) {
    if (isAscii(word)) {
        QString out;
        out.reserve(word.size());
        for (const QChar c : word) {
            const char16_t u = c.unicode();
            if (u >= u'A' && u <= u'Z') {
                out += QChar(u + (u'a' - u'A'));
            } else if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
                out += c;
            }
        }
        return out;
    }
    return alphanumericsOnly(foldDiacritics(word.toLower()));
}

QStringList splitWords(const QString& text) { return text.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

const std::vector<QRegularExpression>& hallucinationTagPatterns() {
    static const std::vector<QRegularExpression> patterns = {
        caseInsensitive(QStringLiteral("\\[BLANK_AUDIO\\]")),
        caseInsensitive(QStringLiteral("\\[NO[_ ]SPEECH\\]")),
        caseInsensitive(QStringLiteral("[\\[(]\\s*m[uú]si(c|que|k|ca)\\s*[\\])]")),
        caseInsensitive(QStringLiteral("[\\[(]\\s*(applause|applaudissements|applaus|aplausos|applausi)\\s*[\\])]")),
        caseInsensitive(QStringLiteral("[\\[(]\\s*(laughter|rires|lachen|risas|risate)\\s*[\\])]")),
        caseInsensitive(
            QStringLiteral("[\\[(]\\s*(inaudible|unverständlich|incompréhensible|incomprensibile)\\s*[\\])]")),
        caseInsensitive(QStringLiteral("[\\[(]\\s*(silence|silencio|silenzio|stille|no speech)\\s*[\\])]")),
        caseInsensitive(QStringLiteral("<\\|nospeech\\|>")),
    };
    return patterns;
}

std::optional<QString> stripBracketedTags(const QString& text) {
    static const QRegularExpression whiteSpaceRun(QStringLiteral("\\s+"),
                                                  QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression bracketed(QStringLiteral("\\[[^\\]]*\\]"));
    static const QRegularExpression parenthesised(QStringLiteral("\\([^)]*\\)"));

    QString cleaned = text;
    for (const QRegularExpression& pattern : hallucinationTagPatterns()) cleaned.remove(pattern);
    cleaned = cleaned.replace(whiteSpaceRun, QStringLiteral(" ")).trimmed();
    if (cleaned.isEmpty()) return std::nullopt;

    QString outsideBrackets = cleaned;
    outsideBrackets.remove(bracketed);
    outsideBrackets.remove(parenthesised);
    if (outsideBrackets.trimmed().isEmpty()) return std::nullopt;
    return cleaned;
}

QString stripIntraTextRepeats(const QString& text, std::span<const int> seams, WordKeyFunction normalize) {
    detail::KeyedWords words = detail::keyedWords(text, normalize);
    for (const int seam : seams) {
        if (seam > 0) words.addSeam(std::size_t(seam));
    }
    detail::stripIntraTextRepeats(words);
    return words.joined();
}

namespace detail {

QString KeyedWords::joined() const {
    qsizetype length = 0;
    for (const QString& word : words_) length += word.size() + 1;
    QString out;
    out.reserve(length);
    for (std::size_t i = 0; i < words_.size(); ++i) {
        if (i > 0) out += QLatin1Char(' ');
        out += words_[i];
    }
    return out;
}

KeyedWords keyedWords(const QString& text, WordKeyFunction normalize) {
    KeyedWords list;
    qsizetype from = 0;
    const qsizetype n = text.size();
    while (from < n) {
        qsizetype to = text.indexOf(QLatin1Char(' '), from);
        if (to < 0) to = n;
        if (to > from) list.append(text.sliced(from, to - from), normalize);
        from = to + 1;
    }
    return list;
}

void stripIntraTextRepeats(KeyedWords& list) {
    // Each phase starts where the text may have changed since it last ran
    // (the positions before find nothing, as a scan from the first word
    // would see). Once a phase has run, every position is settled but those
    // its own removals (and, for phase 1, those of phase 2) unsettle.
    // Phase 1: near-repeats of 4 to 10 words, after at most 6 junk words,
    // across a seam: a run that begins before it and its repeat that ends
    // after it. A repeat within one segment's text is speech and stays.
    std::size_t e = std::min(list.settledRuns, list.size());
    list.settledRuns = std::numeric_limits<std::size_t>::max();
    while (list.size() >= e + kShortestRun) {
        const std::size_t seam = list.nextSeamAfter(e);
        if (seam >= list.size()) break;
        // The positions from which no repeat reaches the seam.
        if (seam > e + detail::kRepeatReach) {
            e = seam - detail::kRepeatReach;
            continue;
        }
        if (stripRepeatAt(list, e, seam, Pass::exact) || stripRepeatAt(list, e, seam, Pass::fuzzy)) continue;
        ++e;
    }
    // Phase 2: a pair with an elided or hyphenated word said twice.
    std::size_t h = std::min(list.settledStutters, list.size());
    list.settledStutters = std::numeric_limits<std::size_t>::max();
    while (list.size() >= h + 4) {
        const std::vector<QString>& w = list.words();
        const std::vector<QString>& k = list.keys();
        const bool marked = hasElisionOrHyphen(w[h]) || hasElisionOrHyphen(w[h + 1]) ||
                            hasElisionOrHyphen(w[h + 2]) || hasElisionOrHyphen(w[h + 3]);
        const bool stutter = marked && k[h] == k[h + 2] && k[h + 1] == k[h + 3] &&
                             Graphemes::count(k[h]) >= kShortestStutterKey &&
                             Graphemes::count(k[h + 1]) >= kShortestStutterKey;
        if (!stutter) {
            ++h;
            continue;
        }
        const QString pair = w[h] + QLatin1Char(' ') + w[h + 1];
        list.erase(h + 2, 2);
        DebugLogger::shared().logEngine(
            QStringLiteral("[MERGE-INTRA-STUTTER] stripped 2-word function-word stutter at index %1: \"%2\"")
                .arg(h + 2)
                .arg(pair));
    }
}

}  // namespace detail

}  // namespace fluid_audio
