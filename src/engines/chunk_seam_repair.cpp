/*
 * Mends the seams between neighbouring texts: where a text ends in a full stop or ellipsis in
 * mid-sentence, the mark goes and the next text may lose its opening capital. stripSeamPunctuation
 * walks the seams from left to right and, when restricted, touches only those where a word beside
 * the seam is in the language's word lists. The language code it expects is the kind
 * seamLanguageCode returns, and seamStripLanguages reads the set of languages from the user
 * defaults. Proper nouns are gathered from the untouched texts first, so that names keep their
 * capitals. The only shared state is a few constant sets, built on first use.
 */
#include "engines/chunk_seam_repair.h"

#include "core/graphemes.h"
#include "engines/segment_words_p.h"

namespace fluid_audio {

namespace {

const QString seamStripLanguagesKey = QStringLiteral("seamStripLanguages");
// Counted in user-perceived characters over all texts joined, the joining spaces included: 39 give
// no language, 40 are put to the identifier.
constexpr int kShortestRecognisedText = 40;
// A best guess of exactly 0.65 is accepted, anything lower counts as no language.
constexpr double kLeastLanguageProbability = 0.65;

QSet<QString> wordSet(std::initializer_list<const char*> words) {
    QSet<QString> set;
    for (const char* word : words) set.insert(QString::fromUtf8(word));
    return set;
}

const QSet<QString>& emptySet() {
    static const QSet<QString> none;
    return none;
}

// Goes by Unicode category, so an apostrophe counts as punctuation while symbols such as "+" or
// "$" do not.
bool isPunctuation(char32_t scalar) {
    switch (QChar::category(scalar)) {
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other: return true;
    default: return false;
    }
}

// The code point at `i` and where the next one starts.
char32_t scalarAt(const QString& text, qsizetype i, qsizetype* next = nullptr) {
    // `i` must lie inside the text. An unpaired surrogate is returned as it stands and counts as
    // one unit, so `next` is always past `i` and the loops that use it end.
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        if (next) *next = i + 2;
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    if (next) *next = i + 1;
    return c.unicode();
}

// The code point that ends at `end` (exclusive) and where it starts.
char32_t scalarBefore(const QString& text, qsizetype end, qsizetype* start) {
    // `end` must be at least 1, as the unit before it is read unconditionally.
    const QChar c = text[end - 1];
    if (c.isLowSurrogate() && end - 2 >= 0 && text[end - 2].isHighSurrogate()) {
        *start = end - 2;
        return QChar::surrogateToUcs4(text[end - 2], c);
    }
    *start = end - 1;
    return c.unicode();
}

bool isWhiteSpace(char32_t scalar) { return QChar::isSpace(scalar); }

// Only the outer punctuation goes: "(l'eau)," becomes "l'eau". A word made of nothing but
// punctuation becomes empty, which callers have to check for.
QString trimPunctuation(const QString& word) {
    qsizetype from = 0;
    qsizetype to = word.size();
    while (from < to) {
        qsizetype next = 0;
        if (!isPunctuation(scalarAt(word, from, &next))) break;
        from = next;
    }
    while (to > from) {
        qsizetype start = 0;
        if (!isPunctuation(scalarBefore(word, to, &start))) break;
        to = start;
    }
    return word.sliced(from, to - from);
}

// The runs of `text` between white-space characters.
QStringList whiteSpaceWords(const QString& text) {
    QStringList words;
    qsizetype i = 0;
    // -1 means that no word is open; otherwise it is the index where the current word began.
    qsizetype wordStart = -1;
    while (i < text.size()) {
        qsizetype next = 0;
        const bool space = isWhiteSpace(scalarAt(text, i, &next));
        if (space && wordStart >= 0) {
            words.append(text.sliced(wordStart, i - wordStart));
            wordStart = -1;
        } else if (!space && wordStart < 0) {
            wordStart = i;
        }
        i = next;
    }
    if (wordStart >= 0) words.append(text.sliced(wordStart));
    return words;
}

bool startsWithUpperCase(const QString& text) { return !text.isEmpty() && QChar::isUpper(scalarAt(text, 0)); }

// A seam word as the lists compare it: trimmed of punctuation, lower-case, composed.
QString seamWord(const QString& word) {
    // Composing makes a letter followed by a combining accent compare equal to the single accented
    // letter. "Que." and "que" both end up as "que".
    return trimPunctuation(word).toLower().normalized(QString::NormalizationForm_C);
}

// "fr-CA" gives "fr". A code without any subtag, such as "" or "-", gives an empty string, which
// seamLanguageCode turns into none.
QString baseLanguage(const QString& code) {
    const QStringList subtags = code.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    return subtags.isEmpty() ? QString() : subtags.first().toLower();
}

}  // namespace

const QStringList& terminalMarks() {
    // The order matters, as stripTerminalMark takes the first mark that fits: with "." ahead of
    // "...", "wait..." would become "wait..".
    static const QStringList marks{QStringLiteral("..."), QStringLiteral("…"), QStringLiteral(".")};
    return marks;
}

const QSet<QString>& defaultSeamStripLanguages() {
    static const QSet<QString> languages{QStringLiteral("fr")};
    return languages;
}

// Expects a bare lower-case code such as "fr". `trailing` is looked up with the last word before a
// seam, `leading` with the first word after it. An entry matches only in the form seamWord
// produces, which is why the elided "d'" and "qu'" are listed as "d" and "qu".
SeamWordSets seamWordSets(const QString& language) {
    if (language == QLatin1String("fr")) {
        static const QSet<QString> trailing = wordSet(
            {"de",   "du",     "des",  "d",      "à",      "au",    "aux",     "dans",  "avec", "sur",   "sous",
             "par",  "chez",   "vers", "entre",  "sans",   "contre", "selon",  "parmi", "que",  "qu",    "pour",
             "en",   "le",     "la",   "les",    "un",     "une",   "ce",      "cet",   "cette", "ces",  "mon",
             "ma",   "mes",    "ton",  "ta",     "tes",    "son",   "sa",      "ses",   "notre", "nos",  "votre",
             "vos",  "leur",   "leurs", "est",   "sont",   "était", "étaient", "a",     "ont",  "avait", "avaient",
             "suis", "ai",     "as",   "avons",  "avez",   "sera",  "seront",  "va",    "vais", "vont",  "faut",
             "peut", "peux",   "pouvait", "doit", "et",    "mais",  "ou",      "donc",  "or",   "ni",    "car"});
        static const QSet<QString> leading = wordSet(
            {"qui", "dont", "où", "lequel", "laquelle", "lesquels", "auquel", "duquel", "de",  "du",
             "des", "d",    "à",  "au",     "aux",      "dans",     "avec",   "sur",    "sous", "chez",
             "vers", "entre", "sans", "contre", "parmi", "que",     "qu"});
        return {trailing, leading};
    }
    if (language == QLatin1String("en")) {
        static const QSet<QString> trailing = wordSet({"into", "onto", "upon", "during", "toward", "towards", "within",
                                                       "the", "a", "an", "and", "but", "or", "nor"});
        static const QSet<QString> leading = wordSet({"whom", "whose", "into", "onto", "upon", "during"});
        return {trailing, leading};
    }
    if (language == QLatin1String("de")) {
        static const QSet<QString> trailing = wordSet(
            {"von", "zu",  "für", "mit",  "auf",  "aus",   "bei",   "nach",  "über",  "unter",
             "zwischen", "durch", "ohne", "gegen", "seit", "wegen", "in",   "an",    "um",    "vor",
             "der", "die", "das", "den",  "dem",  "des",   "ein",   "eine",  "einen", "einem",
             "eines", "mein", "dein", "unser", "und", "aber", "oder", "denn", "sondern"});
        // With no leading words, a German seam is judged by the word before it alone.
        return {trailing, emptySet()};
    }
    if (language == QLatin1String("it")) {
        static const QSet<QString> trailing = wordSet(
            {"di",    "a",     "da",    "in",    "con",   "su",    "per",    "tra",   "fra",   "del",   "dello",
             "della", "dei",   "degli", "delle", "dell",  "al",    "allo",   "alla",  "ai",    "agli",  "alle",
             "all",   "dal",   "dallo", "dalla", "dai",   "dagli", "dalle",  "dall",  "nel",   "nello", "nella",
             "nei",   "negli", "nelle", "nell",  "sul",   "sullo", "sulla",  "sui",   "sugli", "sulle", "sull",
             "col",   "il",    "lo",    "la",    "i",     "gli",   "le",     "un",    "uno",   "una",   "un'",
             "e",     "ed",    "ma",    "o",     "oppure", "né",   "ne"});
        static const QSet<QString> leading = wordSet({"cui"});
        return {trailing, leading};
    }
    if (language == QLatin1String("es")) {
        static const QSet<QString> trailing = wordSet(
            {"de",  "a",   "en",  "con",  "por",  "para", "sin",  "sobre", "entre", "hacia",   "desde",
             "hasta", "ante", "bajo", "tras", "del", "al",  "el",   "la",    "los",   "las",     "un",
             "una", "unos", "unas", "lo",  "mi",   "tu",   "su",   "mis",   "tus",   "sus",     "nuestro",
             "nuestra", "y", "e",   "o",    "u",    "ni",   "pero", "sino"});
        static const QSet<QString> leading = wordSet({"cuyo", "cuya", "cuyos", "cuyas"});
        return {trailing, leading};
    }
    // For any other language both sets are empty, so a restricted repair leaves every seam as it
    // is.
    return {emptySet(), emptySet()};
}

std::optional<QString> seamLanguageCode(const std::optional<QString>& selectedLang, const QStringList& texts,
                                        const LanguageIdentifier& identifier) {
    // An explicit choice wins and the texts are not examined. No choice, an empty one or "auto" in
    // any letter case goes on to identification.
    if (selectedLang && !selectedLang->isEmpty() && selectedLang->toLower() != QLatin1String("auto")) {
        const QString code = baseLanguage(*selectedLang);
        if (code.isEmpty()) return std::nullopt;
        return code;
    }
    const QString joined = texts.join(QLatin1Char(' '));
    if (Graphemes::count(joined) < kShortestRecognisedText) return std::nullopt;
    const LanguageIdentification identification = identifier.identify(joined, 1);
    if (identification.hypotheses.isEmpty()) return std::nullopt;
    const LanguageHypothesis& best = identification.hypotheses.first();
    if (best.probability < kLeastLanguageProbability) return std::nullopt;
    const QString code = baseLanguage(best.code);
    if (code.isEmpty()) return std::nullopt;
    return code;
}

QSet<QString> seamStripLanguages(const UserDefaults& defaults) {
    const std::optional<QString> stored = defaults.stringForKey(seamStripLanguagesKey);
    // A missing or blank value means the default set, and so does one that holds only separators,
    // such as " , ". "FR, en" gives "fr" and "en".
    if (stored && !stored->trimmed().isEmpty()) {
        QSet<QString> languages;
        for (const QString& entry : stored->split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString code = entry.trimmed().toLower();
            if (!code.isEmpty()) languages.insert(code);
        }
        if (!languages.isEmpty()) return languages;
    }
    return defaultSeamStripLanguages();
}

// Names come from two sources: the tagger, and capitals found in mid-sentence. The words keep
// their letter case, and decapitalizeStart looks them up case-sensitively.
QSet<QString> properNouns(const QStringList& texts, const NameTagger& tagger) {
    QSet<QString> nouns;
    for (const QString& name : tagger.names(texts.join(QLatin1Char(' ')))) {
        for (const QString& word : name.split(QLatin1Char(' '), Qt::SkipEmptyParts)) nouns.insert(word);
    }
    static const QString sentenceEnds = QStringLiteral(".?!…");
    for (const QString& text : texts) {
        const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Starts at the second word, because a capital on the first may only mark the start of the
        // text.
        for (qsizetype i = 1; i < words.size(); ++i) {
            const QString& before = words[i - 1];
            // A capital after a sentence end proves nothing either: in "Hier Paul est venu. Il
            // dort", "Paul" is taken and "Il" is not. Empty parts were skipped in the split, so
            // `before` has a last character.
            if (sentenceEnds.contains(before.back())) continue;
            const QString word = trimPunctuation(words[i]);
            // A one-letter word such as "I" or "A" is not taken as a name.
            if (startsWithUpperCase(word) && Graphemes::count(word) > 1) nouns.insert(word);
        }
    }
    return nouns;
}

// Returns none when there is nothing to strip or nothing would be left, so a text that is only
// "..." stays whole. Question and exclamation marks are kept. The result is trimmed at both ends.
std::optional<QString> stripTerminalMark(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    for (const QString& mark : terminalMarks()) {
        if (!trimmed.endsWith(mark)) continue;
        const QString stripped = trimmed.chopped(mark.size()).trimmed();
        if (stripped.isEmpty()) return std::nullopt;
        return stripped;
    }
    return std::nullopt;
}

// None means that the text is to stay as it is. Leading white space is skipped for the checks and
// put back in the result: " Dans la rue" becomes " dans la rue".
std::optional<QString> decapitalizeStart(const QString& text, const QSet<QString>& properNouns) {
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype next = 0;
        if (!isWhiteSpace(scalarAt(text, start, &next))) break;
        start = next;
    }
    if (start >= text.size()) return std::nullopt;
    const QString body = text.sliced(start);
    // The first character itself must be a capital, so a text that opens with a quote or bracket
    // is left alone.
    if (!startsWithUpperCase(body)) return std::nullopt;

    qsizetype wordEnd = 0;
    while (wordEnd < body.size()) {
        qsizetype next = 0;
        if (isWhiteSpace(scalarAt(body, wordEnd, &next))) break;
        wordEnd = next;
    }
    const QString word = trimPunctuation(body.first(wordEnd));
    if (word.isEmpty() || properNouns.contains(word)) return std::nullopt;
    // A single capital letter gets past this check, so "A" at the start can still be lowered.
    if (Graphemes::count(word) > 1 && word.toUpper() == word) return std::nullopt;  // an acronym
    // The scan begins after the first character, since that one is known to be upper case.
    // "McDonald" and "L'Europe" are kept because of their second capital.
    const qsizetype firstLength = Graphemes::first(word).size();
    for (qsizetype i = firstLength; i < word.size();) {
        qsizetype next = 0;
        if (QChar::isUpper(scalarAt(word, i, &next))) return std::nullopt;  // an inner capital
        i = next;
    }
    // Measured as a whole user-perceived character, so that a combining accent is lowered together
    // with its letter.
    const qsizetype firstCharacter = Graphemes::first(body).size();
    return text.first(start) + body.first(firstCharacter).toLower() + body.sliced(firstCharacter);
}

// With "fr" and `restricted`, "Je pense que." and "Cette idée" become "Je pense que" and "cette
// idée": "que" is a trailing word, the mark goes, and "Cette" is no known name. Without
// `restricted`, every seam that has a terminal mark is repaired.
SeamRepair stripSeamPunctuation(const QStringList& texts, const QString& languageCode, bool restricted,
                                const NameTagger& tagger) {
    SeamRepair repair{texts, 0, 0};
    if (texts.size() < 2) return repair;
    const SeamWordSets sets = seamWordSets(languageCode);
    // Has to come before the loop, which removes the marks and capitals that properNouns relies
    // on.
    const QSet<QString> nouns = properNouns(texts, tagger);
    QStringList& out = repair.texts;
    // Works in place, so each seam sees the text as the previous one left it. The last text never
    // loses its mark, as no seam follows it.
    for (qsizetype i = 0; i + 1 < out.size(); ++i) {
        if (restricted) {
            const QStringList before = whiteSpaceWords(out[i]);
            const QStringList after = whiteSpaceWords(out[i + 1]);
            if (before.isEmpty() || after.isEmpty()) continue;
            const QString last = seamWord(before.last());
            const QString first = seamWord(after.first());
            if (last.isEmpty() || first.isEmpty()) continue;
            // A match on either side is enough.
            if (!sets.trailing.contains(last) && !sets.leading.contains(first)) continue;
        }
        const std::optional<QString> stripped = stripTerminalMark(out[i]);
        // Without a mark to remove, the next text keeps its capital, so decapitalizedWords never
        // exceeds removedTerminalMarks.
        if (!stripped) continue;
        out[i] = *stripped;
        ++repair.removedTerminalMarks;
        if (const std::optional<QString> lowered = decapitalizeStart(out[i + 1], nouns)) {
            out[i + 1] = *lowered;
            ++repair.decapitalizedWords;
        }
    }
    return repair;
}

}  // namespace fluid_audio
