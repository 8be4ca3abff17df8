#include "text/proofread_punctuation_guard.h"

#include "text/text_chars.h"

#include <vector>

namespace ProofreadPunctuationGuard {

namespace {

QSet<QString> makeSet(std::initializer_list<const char*> words) {
    QSet<QString> set;
    for (const char* word : words) set.insert(QString::fromUtf8(word));
    return set;
}

QString languagePrefix(const std::optional<QString>& code) {
    return code ? code->toLower().left(2) : QString();
}

bool isWordCharacter(const QString& c) {
    return TextChars::isLetter(c) || TextChars::isNumber(c) || c == QLatin1String("'") || c == QStringLiteral("\u2019");
}

QString slice(const QStringList& chars, int from, int to) {
    QString s;
    for (int i = from; i < to && i < chars.size(); ++i) s += chars.at(i);
    return s;
}

}  // namespace

const QSet<QString>& englishFunctionWords() {
    static const QSet<QString> set = makeSet(
        {"the", "a",    "an",   "of",    "to",    "in",   "on",    "at",    "by",   "for",   "with", "from",
         "into", "about", "and", "or",   "but",   "that", "which", "who",   "i",    "you",   "he",   "she",
         "it",  "we",   "they", "my",    "your",  "his",  "her",   "its",   "our",  "their", "this", "these",
         "those", "is", "are",  "was",   "were",  "am",   "be",    "been",  "has",  "have",  "had",  "do",
         "does", "did", "will", "would", "can",   "could", "should"});
    return set;
}

const QSet<QString>& frenchFunctionWords() {
    static const QSet<QString> set = makeSet(
        {"de",    "du",    "des",   "le",     "la",     "les",    "un",      "une",  "au",   "aux",  "\u00E0",
         "en",    "dans",  "sur",   "sous",   "pour",   "par",    "sans",    "vers", "chez", "entre", "que",
         "qui",   "dont",  "qu'on", "qu'il",  "qu'elle", "d'un",  "d'une",   "ce",   "cet",  "cette", "ces",
         "mon",   "ma",    "mes",   "ton",    "ta",     "tes",    "son",     "sa",   "ses",  "notre", "nos",
         "votre", "vos",   "leur",  "leurs",  "je",     "tu",     "il",      "elle", "on",   "nous",  "vous",
         "ils",   "elles", "me",    "te",     "se",     "ne",     "j'ai",    "c'est", "est", "sont",  "suis",
         "es",    "ai",    "as",    "avons",  "avez",   "ont",    "\u00E9tait", "sera", "soit", "peut", "veut",
         "doit"});
    return set;
}

const QSet<QString>& sentenceTerminators() {
    static const QSet<QString> set = makeSet({".", "!", "?"});
    return set;
}

const QSet<QString>& englishQuestionStarters() {
    static const QSet<QString> set =
        makeSet({"can", "could", "are", "is", "do", "does", "did", "would", "will", "should", "what", "why", "how",
                 "where", "when", "which", "who", "have", "has"});
    return set;
}

const QSet<QString>& frenchQuestionStarters() {
    static const QSet<QString> set =
        makeSet({"est-ce", "peux-tu", "pouvez-vous", "as-tu", "avez-vous", "quel", "quelle", "quels", "quelles",
                 "comment", "pourquoi", "o\u00F9", "quand", "qui"});
    return set;
}

const QSet<QString>& negationWords() {
    static const QSet<QString> set =
        makeSet({"no", "not", "cannot", "never", "none", "nothing", "nobody", "nowhere", "neither", "nor"});
    return set;
}

const QSet<QString>& edgePunctuation() {
    static const QSet<QString> set = makeSet({".", ",", ";", ":", "!", "?", "\u00BB", "\u00AB", "\"", "'"});
    return set;
}

namespace Words {

QList<Token> tokenize(const QString& text) {
    QList<Token> tokens;
    const QStringList chars = TextChars::graphemes(text);
    QString current;
    int start = 0;
    for (int i = 0; i < chars.size(); ++i) {
        const QString& c = chars.at(i);
        if (isWordCharacter(c)) {
            if (current.isEmpty()) start = i;
            current += c;
        } else if (!current.isEmpty()) {
            tokens.append({current, start, i});
            current.clear();
        }
    }
    if (!current.isEmpty()) tokens.append({current, start, int(chars.size())});
    return tokens;
}

QString normalized(const QString& word) {
    QStringList chars = TextChars::graphemes(word.toLower());
    while (!chars.isEmpty() && edgePunctuation().contains(chars.first())) chars.removeFirst();
    while (!chars.isEmpty() && edgePunctuation().contains(chars.last())) chars.removeLast();
    return chars.join(QString());
}

std::optional<QHash<int, int>> align(const QList<Token>& dictation, const QList<Token>& proofread) {
    const qsizetype n = dictation.size();
    const qsizetype m = proofread.size();
    if (n == 0 || m == 0 || n * m > 400000) return std::nullopt;
    QStringList a;
    QStringList b;
    for (const Token& t : dictation) a.append(normalized(t.text));
    for (const Token& t : proofread) b.append(normalized(t.text));
    const qsizetype width = m + 1;
    std::vector<int> table(size_t((n + 1) * width), 0);
    auto at = [&](qsizetype i, qsizetype j) -> int& { return table[size_t(i * width + j)]; };
    for (qsizetype i = n - 1; i >= 0; --i)
        for (qsizetype j = m - 1; j >= 0; --j)
            at(i, j) = a.at(i) == b.at(j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    QHash<int, int> mapping;
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < n && j < m) {
        if (a.at(i) == b.at(j)) {
            mapping.insert(int(i), int(j));
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
    return mapping;
}

}  // namespace Words

QList<int> occurrences(const QStringList& sequence, const QStringList& characters) {
    QList<int> found;
    if (sequence.isEmpty()) return found;
    int i = 0;
    while (i + sequence.size() <= characters.size()) {
        bool match = true;
        for (int k = 0; k < sequence.size(); ++k) {
            if (characters.at(i + k) != sequence.at(k)) {
                match = false;
                break;
            }
        }
        if (match) {
            found.append(i);
            i += int(sequence.size());
        } else {
            ++i;
        }
    }
    return found;
}

QStringList replaceFirstTerminatorRun(const QStringList& characters, const QString& replacement) {
    int start = -1;
    for (int i = 0; i < characters.size(); ++i) {
        if (sentenceTerminators().contains(characters.at(i))) {
            start = i;
            break;
        }
    }
    if (start < 0) return characters;
    int end = start;
    while (end < characters.size() && sentenceTerminators().contains(characters.at(end))) ++end;
    QStringList result = characters.mid(0, start);
    result += TextChars::graphemes(replacement);
    result += characters.mid(end);
    return result;
}

namespace {

// The index of the last dictation token that ends at or before `position`, or -1.
int lastTokenEndingBy(const QList<Words::Token>& tokens, int position) {
    int k = -1;
    for (int i = 0; i < tokens.size(); ++i)
        if (tokens.at(i).end <= position) k = i;
    return k;
}

}  // namespace

QString lowercaseAlignedWord(int dictationIndex, const QString& proofread, const QString& dictation) {
    const QList<Words::Token> d = Words::tokenize(dictation);
    const QList<Words::Token> p = Words::tokenize(proofread);
    const auto mapping = Words::align(d, p);
    if (!mapping || !mapping->contains(dictationIndex)) return proofread;
    const Words::Token& token = p.at(mapping->value(dictationIndex));
    QStringList chars = TextChars::graphemes(proofread);
    const QString first = chars.at(token.start);
    if (!TextChars::isUppercase(first)) return proofread;
    const QString lower = first.toLower();
    if (TextChars::length(lower) != 1) return proofread;
    chars[token.start] = lower;
    return chars.join(QString());
}

QString restoreEllipses(const QString& proofread, const QString& dictation, const QSet<QString>& functionWords) {
    QString current = proofread;
    const QStringList dictationChars = TextChars::graphemes(dictation);
    const QStringList ellipsis{QStringLiteral("."), QStringLiteral("."), QStringLiteral(".")};
    const QList<Words::Token> d = Words::tokenize(dictation);
    for (int e : occurrences(ellipsis, dictationChars)) {
        const QList<Words::Token> p = Words::tokenize(current);
        const auto mapping = Words::align(d, p);
        if (!mapping) continue;
        const int k = lastTokenEndingBy(d, e);
        if (k < 0) continue;
        if (!functionWords.contains(Words::normalized(d.at(k).text))) continue;
        if (!mapping->contains(k) || !mapping->contains(k + 1)) continue;
        const int pk = mapping->value(k);
        if (mapping->value(k + 1) != pk + 1) continue;
        const QStringList chars = TextChars::graphemes(current);
        const int gapStart = p.at(pk).end;
        const int gapEnd = p.at(pk + 1).start;
        if (gapEnd <= gapStart) continue;
        const QStringList gap = chars.mid(gapStart, gapEnd - gapStart);
        bool hasTerminator = false;
        for (const QString& c : gap) hasTerminator = hasTerminator || sentenceTerminators().contains(c);
        if (!hasTerminator) continue;
        const QStringList repaired = replaceFirstTerminatorRun(gap, QStringLiteral("..."));
        current = slice(chars, 0, gapStart) + repaired.join(QString()) + slice(chars, gapEnd, int(chars.size()));
        current = lowercaseAlignedWord(k + 1, current, dictation);
    }
    return current;
}

QString restoreQuestionMarks(const QString& proofread, const QString& dictation) {
    QString current = proofread;
    const QStringList dictationChars = TextChars::graphemes(dictation);
    const QList<Words::Token> d = Words::tokenize(dictation);
    for (int c : occurrences({QStringLiteral("?")}, dictationChars)) {
        const QList<Words::Token> p = Words::tokenize(current);
        const auto mapping = Words::align(d, p);
        if (!mapping) continue;
        const int k = lastTokenEndingBy(d, c);
        if (k < 0 || !mapping->contains(k)) continue;
        const int pk = mapping->value(k);
        const QStringList chars = TextChars::graphemes(current);
        const int gapStart = p.at(pk).end;
        const int gapEnd = pk + 1 < p.size() ? p.at(pk + 1).start : int(chars.size());
        if (gapEnd <= gapStart) continue;
        const QStringList gap = chars.mid(gapStart, gapEnd - gapStart);
        if (gap.contains(QStringLiteral("?"))) continue;
        if (!gap.contains(QStringLiteral(".")) && !gap.contains(QStringLiteral("!"))) continue;
        const QStringList repaired = replaceFirstTerminatorRun(gap, QStringLiteral("?"));
        current = slice(chars, 0, gapStart) + repaired.join(QString()) + slice(chars, gapEnd, int(chars.size()));
    }
    return current;
}

QString restorePunctuation(const QString& original, const QString& proofread, const std::optional<QString>& languageCode) {
    if (original.isEmpty() || proofread.isEmpty()) return proofread;
    QString result = proofread;
    const QString code = languagePrefix(languageCode);
    if (code == QLatin1String("fr"))
        result = restoreEllipses(result, original, frenchFunctionWords());
    else if (code == QLatin1String("en"))
        result = restoreEllipses(result, original, englishFunctionWords());
    return restoreQuestionMarks(result, original);
}

QStringList answerWords(const QString& text) {
    QStringList words;
    QString current;
    for (const QString& c : TextChars::graphemes(text.toLower())) {
        const bool keep = (TextChars::isLetter(c) && !TextChars::isNumber(c)) || c == QLatin1String("'") ||
                          c == QStringLiteral("\u2019") || c == QLatin1String("-");
        if (keep) {
            current += c;
        } else if (!current.isEmpty()) {
            words.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty()) words.append(current);
    for (QString& word : words) word.replace(QChar(0x2019), QLatin1Char('\''));
    return words;
}

int negationCount(const QStringList& words) {
    int count = 0;
    for (const QString& word : words)
        if (negationWords().contains(word) || word.endsWith(QLatin1String("n't"))) ++count;
    return count;
}

bool outputAnswersInput(const QString& input, const QString& output, const std::optional<QString>& languageCode) {
    const QStringList in = answerWords(input);
    const QStringList out = answerWords(output);
    if (in.size() < 3 || out.isEmpty()) return false;
    const QString code = languagePrefix(languageCode);
    const QSet<QString>* starters = nullptr;
    if (code == QLatin1String("en"))
        starters = &englishQuestionStarters();
    else if (code == QLatin1String("fr"))
        starters = &frenchQuestionStarters();
    else
        return false;
    if (starters->contains(in.first()) && out.first() != in.first()) return true;
    if (code == QLatin1String("en") && negationCount(out) > negationCount(in)) return true;
    return false;
}

}  // namespace ProofreadPunctuationGuard
