/*
 * Judges whether a text reads as a language other than the expected one by counting common
 * function words, and picks the language a fallback transcription should expect. A text is
 * lower-cased, composed and split into words, which are looked up in one fixed word list per
 * language; the foreign language with the most hits wins if its share is large enough and it beats
 * the expected language. The windowed check applies the same judgement to overlapping stretches,
 * and the acceptance test applies it to the fallback's whole text. Language codes are compared by
 * primary subtag throughout. The only shared state is the constant tables.
 */
#include "engines/fluid_audio_language.h"

#include "core/graphemes.h"
#include "engines/segment_words_p.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace {

// Each entry must end in a null character, since fromUtf16() finds the length itself. A word
// listed twice is kept once.
QSet<QString> words(std::initializer_list<const char16_t*> list) {
    QSet<QString> set;
    for (const char16_t* word : list) set.insert(QString::fromUtf16(word));
    return set;
}

// The languages with a list, in the order ties are decided.
const std::array<QString, 5>& listedLanguages() {
    // Each code here must also have a list in table(), because dominantForeignLanguage()
    // dereferences the lookup for these codes without testing it.
    static const std::array<QString, 5> codes = {QStringLiteral("en"), QStringLiteral("fr"), QStringLiteral("it"),
                                                 QStringLiteral("es"), QStringLiteral("de")};
    return codes;
}

// Every entry is lower case with composed accents. Built once, safely, on
// first use; only read afterwards.
const QHash<QString, QSet<QString>>& table() {
    // The lists overlap on purpose of the count: "la" and "un" stand in French, Italian and
    // Spanish, "in" and "so" in English and German. One word can therefore score for several
    // languages, the expected one included, and only the comparison of totals separates them.
    // Lookups are exact, so an entry in another spelling form would never match.
    static const QHash<QString, QSet<QString>> lists = {
        {QStringLiteral("en"), words({
            u"a", u"an", u"the", u"and", u"of", u"to", u"in", u"is", u"are", u"was", u"were", u"have",
            u"has", u"had", u"be", u"am", u"do", u"did", u"does", u"this", u"that", u"these", u"those",
            u"with", u"for", u"from", u"but", u"not", u"you", u"your", u"yours", u"they", u"their",
            u"theirs", u"what", u"which", u"would", u"could", u"should", u"will", u"can", u"i", u"it",
            u"its", u"he", u"she", u"his", u"her", u"him", u"at", u"by", u"my", u"me", u"we", u"us", u"our",
            u"ours", u"so", u"or", u"if", u"how", u"when", u"where", u"why", u"who", u"just", u"more",
            u"than", u"then", u"no"
        })},
        {QStringLiteral("fr"), words({
            u"le", u"la", u"les", u"un", u"une", u"des", u"et", u"est", u"sont", u"été", u"être", u"ces",
            u"ses", u"que", u"qui", u"pour", u"dans", u"avec", u"mais", u"vous", u"votre", u"vos", u"nous",
            u"notre", u"nos", u"comme", u"tout", u"toute", u"tous", u"toutes", u"très", u"ils", u"elles",
            u"leur", u"leurs", u"ne", u"pas", u"plus", u"de", u"du", u"au", u"aux", u"à", u"je", u"ce",
            u"cet", u"cette", u"ma", u"mon", u"mes", u"ai", u"ont", u"où", u"alors", u"donc", u"ainsi",
            u"car", u"ou", u"ni", u"si", u"sur", u"sans", u"déjà", u"encore", u"aussi"
        })},
        {QStringLiteral("it"), words({
            u"il", u"la", u"lo", u"gli", u"le", u"un", u"una", u"uno", u"e", u"ed", u"che", u"sono", u"è",
            u"per", u"con", u"ma", u"non", u"più", u"questo", u"quella", u"questa", u"quello", u"anche",
            u"nostro", u"vostro", u"loro", u"del", u"della", u"dello", u"dei", u"degli", u"delle", u"alla",
            u"allo", u"alle", u"agli", u"ai", u"sul", u"sulla", u"sullo", u"dal", u"dalla", u"io", u"lei",
            u"lui", u"ho", u"hai", u"ha", u"abbiamo", u"hanno", u"sì", u"già", u"dove", u"quando", u"perché",
            u"sempre", u"oggi", u"ne", u"qui", u"qua", u"li", u"ci", u"vi"
        })},
        {QStringLiteral("es"), words({
            u"el", u"la", u"los", u"las", u"un", u"una", u"unos", u"unas", u"y", u"es", u"son", u"que",
            u"para", u"con", u"pero", u"no", u"más", u"este", u"esa", u"esto", u"eso", u"esos", u"esas",
            u"también", u"nuestro", u"vuestro", u"ellos", u"ellas", u"del", u"al", u"por", u"su", u"sus",
            u"mi", u"mis", u"ya", u"ha", u"han", u"hay", u"fue", u"era", u"ser", u"está", u"están",
            u"estaba", u"siendo", u"muy", u"porque", u"como", u"cuando", u"donde", u"aquí", u"allí",
            u"ahora"
        })},
        {QStringLiteral("de"), words({
            u"der", u"die", u"das", u"ein", u"eine", u"einen", u"einem", u"einer", u"eines", u"und", u"ist",
            u"sind", u"war", u"waren", u"dass", u"für", u"mit", u"aber", u"nicht", u"mehr", u"auch", u"ihre",
            u"unser", u"euer", u"sie", u"ihnen", u"ich", u"du", u"er", u"es", u"wir", u"mein", u"deine",
            u"in", u"an", u"auf", u"zu", u"bei", u"von", u"hat", u"hatte", u"werden", u"wird", u"wurde",
            u"oder", u"weil", u"wenn", u"aus", u"nach", u"vor", u"dem", u"den", u"des", u"schon", u"hier",
            u"jetzt", u"noch", u"dann", u"also", u"wie", u"so"
        })},
    };
    return lists;
}

// The words of a text for the counts: lower case, composed, split at every
// character that is neither a letter nor a digit (a combining mark stays
// with its letter).
QStringList countedWords(const QString& text) {
    // Composing makes an "e" followed by a combining acute equal to the single "é" of the lists;
    // without it such words would be missed.
    const QString composed = text.toLower().normalized(QString::NormalizationForm_C);
    QStringList out;
    QString current;
    // Walks whole code points, so that a letter outside the 16-bit range is classified once and
    // not as two surrogates.
    for (const char32_t scalar : composed.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        // An apostrophe splits, so "l'été" gives "l" and "été". Numbers are words too: they match
        // no list but add to the total and so lower every share.
        const bool wordCharacter = QChar::isLetterOrNumber(scalar) || category == QChar::Mark_NonSpacing ||
                                   category == QChar::Mark_SpacingCombining || category == QChar::Mark_Enclosing;
        if (wordCharacter) {
            const char32_t one[] = {scalar};
            current += QString::fromUcs4(one, 1);
        } else if (!current.isEmpty()) {
            out << current;
            current.clear();
        }
    }
    // A text that ends in a word has no separator after it to store that word.
    if (!current.isEmpty()) out << current;
    return out;
}

}  // namespace

namespace fluid_audio {

// Cuts at whichever separator comes first: "zh_Hant-TW" has "_" at 2 and "-" at 7 and gives "zh".
// A code without a separator is only lower-cased.
QString primaryLanguageSubtag(const QString& code) {
    qsizetype end = code.size();
    for (const QChar separator : {QLatin1Char('-'), QLatin1Char('_')}) {
        const qsizetype at = code.indexOf(separator);
        if (at >= 0) end = std::min(end, at);
    }
    return code.left(end).toLower();
}

// Expects a lower-case primary subtag; "fr-CA" or "FR" would find nothing. The pointer leads into
// the static table and stays valid after the call.
const QSet<QString>* functionWords(const QString& languageCode) {
    const QHash<QString, QSet<QString>>& lists = table();
    const auto found = lists.constFind(languageCode);
    return found == lists.constEnd() ? nullptr : &found.value();
}

// With "fr" expected, "the cat is on the table" has six words and three English hits ("the" twice,
// "is") against no French ones, so the result is "en" with a share of 0.5. An expected language
// without a list gives none, as there would be nothing to weigh the foreign hits against.
std::optional<ForeignLanguage> dominantForeignLanguage(
    const QString& text, const std::optional<QString>& expectedLanguage) {
    if (!expectedLanguage || *expectedLanguage == QLatin1String("auto")) return std::nullopt;
    // "fr-CA" expects French as "fr" does.
    const QString expected = primaryLanguageSubtag(*expectedLanguage);
    const QSet<QString>* expectedList = functionWords(expected);
    if (!expectedList) return std::nullopt;
    const QStringList counted = countedWords(text);
    // Up to three words are too few to judge, since a single hit would already be a third of the
    // text.
    if (counted.size() <= 3) return std::nullopt;

    int expectedCount = 0;
    for (const QString& word : counted)
        if (expectedList->contains(word)) ++expectedCount;
    std::optional<QString> best;
    int bestCount = 0;
    for (const QString& code : listedLanguages()) {
        if (code == expected) continue;
        const QSet<QString>& list = *functionWords(code);
        int count = 0;
        for (const QString& word : counted)
            if (list.contains(word)) ++count;
        // The strict comparison leaves a tie with the language listed earlier: with English
        // expected, a text whose only hits are "la" and "un" counts as French.
        if (count > bestCount) {
            best = code;
            bestCount = count;
        }
    }
    if (!best || bestCount <= 0) return std::nullopt;
    const double share = double(bestCount) / double(counted.size());
    // An equal count goes to the expected language, which matters because of the shared words. In
    // sixteen words, two hits (0.125) are too few and three (0.1875) are enough.
    if (share < 0.18 || expectedCount >= bestCount) return std::nullopt;
    return ForeignLanguage{*best, share};
}

// Finds a foreign stretch that a long text would dilute: five hits in forty words are 0.125 and
// pass unnoticed, but five within one window of sixteen are 0.3125. The expected language's hits
// are likewise counted only inside the window.
std::optional<ForeignLanguage> dominantForeignLanguageInWindows(
    const QString& text, const std::optional<QString>& expectedLanguage) {
    constexpr qsizetype window = 16;
    constexpr qsizetype step = 8;
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList all = text.split(whiteSpace, Qt::SkipEmptyParts);
    if (all.size() <= window) return dominantForeignLanguage(text, expectedLanguage);
    std::vector<qsizetype> starts;
    // This branch has more than 16 words, so there is at least one start and back() below is
    // valid. Twenty words give the start 0 and then 4 for the rest; twenty-four give 0 and 8 with
    // nothing left over.
    for (qsizetype start = 0; start + window <= all.size(); start += step) starts.push_back(start);
    // The words after the last full window are judged too, in a window of
    // the last 16 words.
    if (starts.back() + window < all.size()) starts.push_back(all.size() - window);
    std::optional<ForeignLanguage> best;
    for (const qsizetype start : starts) {
        const std::optional<ForeignLanguage> found =
            dominantForeignLanguage(all.mid(start, window).join(QLatin1Char(' ')), expectedLanguage);
        // Of windows with equal shares the earliest is kept.
        if (found && (!best || found->share > best->share)) best = found;
    }
    return best;
}

// An explicit language settles the matter; a missing, empty or "auto" one is replaced by what the
// identifier finds in the earlier texts. None means there is no language to expect.
std::optional<QString> resolveFallbackLanguage(const std::optional<QString>& expectedLang,
                                               const QStringList& priorTexts,
                                               const LanguageIdentifier& identifier) {
    if (expectedLang) {
        // English segments are not sent to Whisper.
        if (primaryLanguageSubtag(*expectedLang) == QLatin1String("en")) return std::nullopt;
        // Returned as given, region included; those who compare it reduce it themselves.
        if (*expectedLang != QLatin1String("auto") && !expectedLang->isEmpty()) return *expectedLang;
    }
    static const QSet<QString> hinted = {
        QStringLiteral("fr"), QStringLiteral("de"), QStringLiteral("es"), QStringLiteral("it"), QStringLiteral("pt"),
        QStringLiteral("nl"), QStringLiteral("pl"), QStringLiteral("ru"), QStringLiteral("sv"), QStringLiteral("da"),
        QStringLiteral("nb"), QStringLiteral("fi"), QStringLiteral("tr"), QStringLiteral("cs"), QStringLiteral("hu"),
        QStringLiteral("el"), QStringLiteral("uk"),
    };
    const QString joined = priorTexts.join(QLatin1Char(' '));
    // The joining spaces count as well: texts of 14 and 15 characters make 30 and are just long
    // enough to identify.
    if (Graphemes::count(joined) < 30) return std::nullopt;
    const LanguageIdentification found = identifier.identify(joined);
    if (!found.dominantLanguage) return std::nullopt;
    const QString code = primaryLanguageSubtag(*found.dominantLanguage);
    // English is not in the set, so identified English ends in none just as expected English does
    // above.
    if (!hinted.contains(code)) return std::nullopt;
    return code;
}

// The detected code alone is not enough, as the text itself may still read as another language.
// For an expected language without a word list, such as "pt", that last check finds nothing, so a
// matching code and some text suffice; the same holds for texts of up to three words.
bool shouldAcceptFallbackText(const QString& expectedLang, const std::optional<QString>& detectedLang,
                              const QString& text) {
    if (!detectedLang || detectedLang->isEmpty()) return false;
    if (primaryLanguageSubtag(*detectedLang) != primaryLanguageSubtag(expectedLang)) return false;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return false;
    return !dominantForeignLanguage(trimmed, expectedLang);
}

}  // namespace fluid_audio
