/*
 * Capitalises sentence starts, puts the French space before high punctuation, and settles which
 * language code a text is handled under. Casing walks the graphemes once with a flag saying that a
 * capital is due; a full stop sets it unless the abbreviation or ordinal check objects. An
 * explicit or selected code outranks detection, which needs enough words and enough confidence
 * before it answers.
 */
#include "text/typography_fix.h"

#include "platform/language_identifier.h"
#include "text/text_chars.h"

namespace {

QString languagePrefix(const std::optional<QString>& code) {
    if (!code) return QString();
    return code->toLower().left(2);
}

bool isTerminator(const QString& c) {
    return c == QLatin1String(".") || c == QLatin1String("!") || c == QLatin1String("?");
}

}  // namespace

namespace TypographyFix {

// A capital stays due across these, so "- milk" becomes "- Milk". A digit is not among them and
// ends the wait.
const QSet<QString>& capitalizationSkipCharacters() {
    static const QSet<QString> set{
        QStringLiteral("\""),     QStringLiteral("'"),      QStringLiteral("\u201C"), QStringLiteral("\u201D"),
        QStringLiteral("\u2018"), QStringLiteral("\u2019"), QStringLiteral("\u00AB"), QStringLiteral("\u00BB"),
        QStringLiteral("("),      QStringLiteral("["),      QStringLiteral("{"),      QStringLiteral("\u00BF"),
        QStringLiteral("\u00A1"), QStringLiteral("\u2014"), QStringLiteral("\u2013"), QStringLiteral("-"),
        QStringLiteral("*"),      QStringLiteral("\u2022"), QStringLiteral(">")};
    return set;
}

// Entries are lower case and lack the final dot, because isAbbreviation() collects what stands
// before it. Some are also ordinary words, such as "no" and "me": after a sentence ending in one,
// the next letter keeps its case.
const QSet<QString>& abbreviations() {
    static const QSet<QString> set = [] {
        QSet<QString> words;
        for (const char* word :
             {"mr",   "mrs", "ms",  "dr",   "prof", "st",   "vs",   "etc",  "e.g", "eg",   "i.e", "ie",  "no",  "vol",
              "fig",  "jr",  "sr",  "inc",  "ltd",  "co",   "approx", "dept", "est", "pp",  "a.m", "am",  "p.m", "pm",
              "u.s",  "u.k", "ph.d", "phd", "m",    "mme",  "mlle", "mm",   "me",  "pr",   "ste", "av",  "bd",  "env",
              "cf",   "ex",  "p",   "n",    "art",  "al",   "tel",  "boul", "nr",  "bspw", "bzw", "ca",  "ggf", "usw",
              "z.b",  "zb",  "evtl", "str", "geb",  "sig",  "dott", "sra",  "srta", "ud",  "uds"})
            words.insert(QString::fromLatin1(word));
        return words;
    }();
    return set;
}

const QSet<QString>& ordinalPeriodLanguages() {
    static const QSet<QString> set{QStringLiteral("de"), QStringLiteral("pl"), QStringLiteral("cs"), QStringLiteral("sk"),
                                   QStringLiteral("sl"), QStringLiteral("hr"), QStringLiteral("hu"), QStringLiteral("tr"),
                                   QStringLiteral("da"), QStringLiteral("no"), QStringLiteral("nb"), QStringLiteral("nn"),
                                   QStringLiteral("fi"), QStringLiteral("is"), QStringLiteral("et"), QStringLiteral("lv"),
                                   QStringLiteral("lt")};
    return set;
}

const QSet<QString>& frenchHighPunctuation() {
    static const QSet<QString> set{QStringLiteral("?"), QStringLiteral("!"), QStringLiteral(";"), QStringLiteral(":")};
    return set;
}

// `position` is the first mark of the run. For "z.B." the walk back from the last dot collects
// "z.B", lower-cased to "z.b", which is listed.
bool isAbbreviation(const QStringList& characters, int position) {
    QStringList collected;
    for (int i = position - 1; i >= 0; --i) {
        const QString& c = characters.at(i);
        if (!TextChars::isLetter(c) && c != QLatin1String(".")) break;
        collected.prepend(c);
    }
    if (collected.isEmpty()) return false;
    const QString word = collected.join(QString()).toLower();
    QString bare = word;
    bare.remove(QLatin1Char('.'));
    // A single letter is taken for an initial, so "J. smith" keeps its small "s".
    if (TextChars::length(bare) == 1) return true;
    return abbreviations().contains(word) || abbreviations().contains(bare);
}

bool isOrdinalPeriod(const QStringList& characters, int position, const std::optional<QString>& languageCode) {
    if (!languageCode) return false;
    if (!ordinalPeriodLanguages().contains(languagePrefix(languageCode))) return false;
    if (position <= 0 || position > characters.size()) return false;
    // With "de", "am 3. mai" keeps its small "m"; with "en" the language test above fails and the
    // dot ends a sentence.
    return TextChars::isNumber(characters.at(position - 1));
}

QString applyCasing(const QString& text, const std::optional<QString>& languageCode, bool capitalizeStart) {
    if (text.isEmpty()) return text;
    QStringList chars = TextChars::graphemes(text);
    bool pending = capitalizeStart;
    const int count = int(chars.size());
    int i = 0;
    while (i < count) {
        const QString& c = chars.at(i);
        if (pending) {
            if (TextChars::isWhiteSpace(c) || capitalizationSkipCharacters().contains(c)) {
                ++i;
                continue;
            }
            if (TextChars::isLetter(c)) {
                if (TextChars::isLowercase(c)) {
                    const QString upper = c.toUpper();
                    // "ß" upper-cases to "SS", which is two characters, and is left alone so that
                    // one character never turns into several.
                    if (TextChars::length(upper) == 1) chars[i] = upper;
                }
            }
            // Whatever stands here uses up the capital, changed or not: in "3 apples" the digit
            // does, and "apples" stays small.
            pending = false;
            ++i;
            continue;
        }
        if (c == QLatin1String("\n")) {
            pending = true;
            ++i;
            continue;
        }
        if (isTerminator(c)) {
            // The run of marks is read as one and its start kept, since the abbreviation and
            // ordinal checks look at what comes before it.
            const int runStart = i;
            bool strong = false;
            while (i < count && isTerminator(chars.at(i))) {
                if (chars.at(i) != QLatin1String(".")) strong = true;
                ++i;
            }
            // A mark with text right after it ends nothing: "3.5" and "file.txt" pass through.
            const bool endsHere = i >= count || TextChars::isWhiteSpace(chars.at(i));
            if (endsHere) {
                // A "!" or "?" anywhere in the run settles it; a run of dots alone has to pass
                // both checks.
                if (strong)
                    pending = true;
                else
                    pending = !isAbbreviation(chars, runStart) && !isOrdinalPeriod(chars, runStart, languageCode);
            }
            continue;
        }
        ++i;
    }
    return chars.join(QString());
}

QString applyFrenchSpacing(const QString& text, const std::optional<QString>& languageCode) {
    if (!languageCode || !languageCode->toLower().startsWith(QLatin1String("fr"))) return text;
    const QStringList chars = TextChars::graphemes(text);
    bool hasMark = false;
    for (const QString& c : chars) {
        if (frenchHighPunctuation().contains(c)) {
            hasMark = true;
            break;
        }
    }
    if (!hasMark) return text;
    const std::optional<QString> detected = detectDominantLanguage(text, 5, 0.9);
    // French may be selected while another language was spoken. Detection that is unsure gives
    // none and lets the spacing go ahead.
    if (detected && !detected->startsWith(QLatin1String("fr"))) return text;

    QString result;
    result.reserve(text.size() + 8);
    for (int i = 0; i < chars.size(); ++i) {
        const QString& c = chars.at(i);
        // "Tu viens?" gains a space; "12:30" does not, as a digit follows the colon. A mark
        // already preceded by a space fails the letter-or-number test, so a second pass adds
        // nothing.
        if (frenchHighPunctuation().contains(c) && i > 0 && TextChars::isLetterOrNumber(chars.at(i - 1)) &&
            (i + 1 >= chars.size() || TextChars::isWhiteSpace(chars.at(i + 1))))
            result.append(QLatin1Char(' '));
        result.append(c);
    }
    return result;
}

}  // namespace TypographyFix

std::optional<QString> detectDominantLanguage(const QString& text, int minimumWords, double minimumConfidence) {
    int words = 0;
    bool inWord = false;
    for (const QString& c : TextChars::graphemes(text)) {
        if (TextChars::isWhiteSpace(c)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    // Words are counted by white space, so a sentence in a script written without spaces counts as
    // one word and gets no answer at a minimum of 5.
    if (words < minimumWords) return std::nullopt;
    const LanguageIdentification identification = LanguageIdentifier::shared()->identify(text, 1);
    if (!identification.dominantLanguage) return std::nullopt;
    const double probability = identification.probability(*identification.dominantLanguage);
    if (probability < minimumConfidence) return std::nullopt;
    return identification.dominantLanguage;
}

// An empty explicit code counts as none. The region is kept: "fr-CA" gives "fr-ca".
std::optional<QString> resolveLanguageCode(const std::optional<QString>& explicitCode,
                                           const QString& transcriptionLanguage) {
    if (explicitCode && !explicitCode->isEmpty()) return explicitCode->toLower();
    if (transcriptionLanguage == QLatin1String("auto") || transcriptionLanguage.isEmpty()) return std::nullopt;
    return transcriptionLanguage.toLower();
}

std::optional<QString> resolveLanguageCode(const std::optional<QString>& explicitCode,
                                           const QString& transcriptionLanguage, const QString& detectingFrom) {
    if (explicitCode && !explicitCode->isEmpty()) return explicitCode->toLower();
    if (transcriptionLanguage == QLatin1String("auto") || transcriptionLanguage.isEmpty()) {
        const std::optional<QString> detected = detectDominantLanguage(detectingFrom, 5, 0.9);
        // Dropping English applies to detection alone; an explicit or selected "en" is still
        // returned.
        if (!detected || detected->startsWith(QLatin1String("en"))) return std::nullopt;
        return detected;
    }
    return transcriptionLanguage.toLower();
}
