#include "text/stripper_rule.h"

#include "text/text_chars.h"

namespace {

using TextChars::trimmedWhitespaceAndNewlines;

QString trimmed(const QString& text) {
    return trimmedWhitespaceAndNewlines(text);
}

bool saidIn(const QSet<QString>& inputWords, const QString& phrase) {
    const QSet<QString> words = StripperRule::wordSet(phrase);
    for (const QString& word : words)
        if (!inputWords.contains(word)) return false;
    return true;
}

// Whether any word of `text`, apart from those of `phrase`, was said in the input.
bool carriesSaidWords(const QString& text, const QString& phrase, const QSet<QString>& inputWords) {
    QSet<QString> words = StripperRule::wordSet(text);
    words.subtract(StripperRule::wordSet(phrase));
    for (const QString& word : words)
        if (inputWords.contains(word)) return true;
    return false;
}

bool isSentenceMark(QChar c) {
    return c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?') || c == QLatin1Char('\n');
}

QStringList paragraphs(const QString& text) {
    return text.split(QStringLiteral("\n\n"));
}

QString joinedWithoutLast(const QStringList& parts) {
    return trimmed(parts.mid(0, parts.size() - 1).join(QStringLiteral("\n\n")));
}

QStringList lowerList(std::initializer_list<const char*> words) {
    QStringList list;
    for (const char* word : words) list.append(QString::fromUtf8(word));
    return list;
}

}  // namespace

const QStringList& StripperRule::scaffoldPrefixes() {
    static const QStringList list = lowerList({"vocabulary_:", "dictated_text:"});
    return list;
}

const QStringList& StripperRule::preamblePrefixes() {
    static const QStringList list = lowerList(
        {"voici le texte corrig\u00E9", "voici le texte r\u00E9\u00E9crit", "voici la correction",
         "voici la version corrig\u00E9e", "voil\u00E0 le texte corrig\u00E9", "texte corrig\u00E9",
         "here is the corrected text", "here's the corrected text", "corrected text", "rewritten text",
         "here is the rewritten text", "here's the rewritten text"});
    return list;
}

const QList<char32_t>& StripperRule::preambleSeparators() {
    static const QList<char32_t> list{U':', U',', U'.', U'-', U'\u2014', U'\n', U'\r', U'\t', U' '};
    return list;
}

const QList<std::pair<QString, QString>>& StripperRule::quotePairs() {
    static const QList<std::pair<QString, QString>> list{
        {QStringLiteral("\u00AB"), QStringLiteral("\u00BB")},
        {QStringLiteral("\""), QStringLiteral("\"")},
        {QStringLiteral("'"), QStringLiteral("'")},
        {QStringLiteral("\u201C"), QStringLiteral("\u201D")},
        {QStringLiteral("\u2018"), QStringLiteral("\u2019")}};
    return list;
}

const QStringList& StripperRule::midTextPleasantries() {
    static const QStringList list = lowerList(
        {"j'esp\u00E8re que vous allez bien", "j'espere que vous allez bien", "i hope this email finds you well",
         "i hope this finds you well", "hope this finds you well", "je me permets de vous \u00E9crire",
         "je me permets de vous ecrire", "i am writing to you", "i am writing to inform you", "merci d'avance",
         "thanks in advance", "thank you in advance", "i look forward to our conversation",
         "i look forward to our next conversation", "i look forward to hearing from you",
         "i look forward to speaking with you", "please let me know if you have any questions",
         "please let me know if you've had a chance", "please let me know if you have had a chance",
         "if there's anything you'd like to discuss", "if there is anything you'd like to discuss",
         "feel free to share it with me", "feel free to reach out"});
    return list;
}

const QStringList& StripperRule::greetingSentencePrefixes() {
    static const QStringList list =
        lowerList({"bonjour", "salut", "hi", "hello", "hey", "cher", "ch\u00E8re", "chere", "dear"});
    return list;
}

const QStringList& StripperRule::leadingGreetings() {
    static const QStringList list = lowerList({"bonjour", "salut", "hello", "hi", "hey", "cher", "ch\u00E8re", "dear"});
    return list;
}

const QStringList& StripperRule::boilerplateMarkers() {
    static const QStringList list =
        lowerList({"look forward", "please let me know", "feel free to", "if there's anything", "if there is anything",
                   "goodbye", "good-bye", "have a good day", "have a great day", "best regards", "kind regards",
                   "warm regards"});
    return list;
}

const QStringList& StripperRule::signOffs() {
    static const QStringList list =
        lowerList({"cordialement", "bien \u00E0 vous", "bien a vous", "best regards", "kind regards", "warm regards",
                   "regards", "sincerely", "thanks,", "thanks!", "thanks.", "cheers", "goodbye", "good-bye"});
    return list;
}

QSet<QString> StripperRule::wordSet(const QString& text) {
    QSet<QString> words;
    const QList<uint> scalars = text.toLower().toUcs4();
    QString current;
    for (uint scalar : scalars) {
        if (TextChars::isAlphanumericScalar(char32_t(scalar))) {
            const char32_t c = char32_t(scalar);
            current.append(QString::fromUcs4(&c, 1));
        } else if (!current.isEmpty()) {
            words.insert(current);
            current.clear();
        }
    }
    if (!current.isEmpty()) words.insert(current);
    return words;
}

std::optional<std::pair<qsizetype, qsizetype>> StripperRule::sentenceRange(const QString& phrase, const QString& text) {
    const qsizetype at = TextChars::indexOfWholeWords(text, phrase);
    if (at < 0) return std::nullopt;
    qsizetype start = 0;
    for (qsizetype i = at - 1; i >= 0; --i) {
        if (isSentenceMark(text.at(i))) {
            start = i + 1;
            break;
        }
    }
    qsizetype end = text.size();
    for (qsizetype i = at + phrase.size(); i < text.size(); ++i) {
        if (isSentenceMark(text.at(i))) {
            end = i + 1;
            break;
        }
    }
    return std::make_pair(start, end);
}

bool StripperRule::startsWithGreeting(const QString& text) {
    const QString rest = TextChars::trimmedWhitespaceAndNewlines(text);
    for (const QString& greeting : greetingSentencePrefixes())
        if (rest.startsWith(greeting, Qt::CaseInsensitive)) return true;
    return false;
}

QString StripperRule::stripLeakedVocabScaffold(const QString&, const QString& output) {
    QString t = trimmed(output);
    bool cut = false;
    auto startsWithScaffold = [&] {
        for (const QString& prefix : scaffoldPrefixes())
            if (t.startsWith(prefix, Qt::CaseInsensitive)) return true;
        return false;
    };
    while (startsWithScaffold()) {
        const qsizetype blank = t.indexOf(QStringLiteral("\n\n"));
        if (blank >= 0) {
            t = trimmed(t.mid(blank + 2));
        } else {
            const qsizetype lf = t.indexOf(QLatin1Char('\n'));
            if (lf < 0) break;
            t = trimmed(t.mid(lf + 1));
        }
        cut = true;
    }
    return cut && !t.isEmpty() ? t : output;
}

QString StripperRule::stripLLMPreamble(const QString&, const QString& output) {
    const QString t = trimmed(output);
    for (const QString& prefix : preamblePrefixes()) {
        if (!t.startsWith(prefix, Qt::CaseInsensitive)) continue;
        // A preamble is a label: it ends the text or is closed by a mark or a
        // line break, perhaps after spaces. "Corrected texts ..." or
        // "Corrected text is fine" are sentences of the answer, not labels.
        qsizetype i = prefix.size();
        while (i < t.size() && (t.at(i) == QLatin1Char(' ') || t.at(i) == QLatin1Char('\t'))) ++i;
        if (i < t.size()) {
            const QChar next = t.at(i);
            const bool closes = next == QLatin1Char(':') || next == QLatin1Char(',') || next == QLatin1Char('.') ||
                                next == QLatin1Char('-') || next == QChar(0x2014) || next == QLatin1Char('\n') ||
                                next == QLatin1Char('\r');
            if (!closes) continue;
        }
        qsizetype rest = prefix.size();
        while (rest < t.size() && preambleSeparators().contains(char32_t(t.at(rest).unicode()))) ++rest;
        return t.mid(rest);
    }
    return t;
}

QString StripperRule::unwrapQuotes(const QString&, const QString& output) {
    const QString t = trimmed(output);
    if (TextChars::length(t) < 2) return t;
    for (const auto& [open, close] : quotePairs()) {
        if (t.startsWith(open) && t.endsWith(close)) return trimmed(t.mid(open.size(), t.size() - open.size() - close.size()));
    }
    return t;
}

QString StripperRule::stripMidPleasantries(const QString& input, const QString& output) {
    const QSet<QString> inputWords = wordSet(input);
    QString t = output;
    for (const QString& phrase : midTextPleasantries()) {
        if (saidIn(inputWords, phrase)) continue;
        const auto range = sentenceRange(phrase, t);
        if (!range) continue;
        const QString sentence = t.mid(range->first, range->second - range->first);
        QString replacement;
        const qsizetype comma = sentence.indexOf(QLatin1Char(','));
        if (startsWithGreeting(sentence) && comma >= 0) replacement = sentence.left(comma + 1) + QLatin1Char(' ');
        t.replace(range->first, range->second - range->first, replacement);
    }
    return trimmed(t);
}

QString StripperRule::stripLeadingGreeting(const QString& input, const QString& output) {
    const QSet<QString> inputWords = wordSet(input);
    for (const QString& greeting : leadingGreetings())
        if (inputWords.contains(greeting)) return output;
    qsizetype first = 0;
    while (first < output.size() && output.at(first).isSpace()) ++first;
    const QString rest = output.mid(first);
    for (const QString& greeting : leadingGreetings()) {
        if (!rest.startsWith(greeting, Qt::CaseInsensitive)) continue;
        // Whole words only: "His idea works." does not open with "hi".
        if (TextChars::letterOrNumberAt(rest, greeting.size())) continue;
        // Whole lines only: the greeting must stand on a line of its own with
        // more text below it.
        const qsizetype lineFeed = rest.indexOf(QLatin1Char('\n'));
        if (lineFeed < 0) return output;
        const QString line = rest.left(lineFeed);
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?')) {
                // A second sentence on the greeting's line is content.
                qsizetype j = i + 1;
                while (j < line.size() && (line.at(j) == QLatin1Char('.') || line.at(j) == QLatin1Char('!') ||
                                           line.at(j) == QLatin1Char('?')))
                    ++j;
                if (!trimmed(line.mid(j)).isEmpty()) return output;
                break;
            }
        }
        // A line that repeats what the user said is content, not a greeting.
        if (carriesSaidWords(line, greeting, inputWords)) return output;
        return trimmed(rest.mid(lineFeed + 1));
    }
    return output;
}

QString StripperRule::stripFinalBoilerplateParagraph(const QString& input, const QString& output) {
    const QStringList parts = paragraphs(output);
    if (parts.size() < 2) return output;
    const QString last = parts.last();
    const QString source = input.toLower();
    int count = 0;
    for (const QString& marker : boilerplateMarkers())
        if (TextChars::indexOfWholeWords(last, marker) >= 0 && !source.contains(marker)) ++count;
    return count >= 2 ? joinedWithoutLast(parts) : output;
}

QString StripperRule::stripTrailingTermDump(const QString& input, const QString& output) {
    const QStringList parts = paragraphs(output);
    if (parts.size() < 2) return output;
    const QString last = trimmed(parts.last());
    QStringList items;
    QString current;
    for (QChar c : last) {
        if (c == QLatin1Char(',') || c == QLatin1Char('\n')) {
            items.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    items.append(current);
    QStringList kept;
    for (const QString& item : items) {
        const QString t = trimmed(item);
        if (!t.isEmpty()) kept.append(t);
    }
    if (kept.size() < 3) return output;
    for (QString item : kept) {
        if (item.endsWith(QLatin1Char('.'))) item.chop(1);
        const QStringList words = item.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() > 3 || TextChars::length(item) > 24) return output;
        for (QChar mark : {QLatin1Char('.'), QLatin1Char('!'), QLatin1Char('?'), QLatin1Char(':'), QLatin1Char(';')})
            if (item.contains(mark)) return output;
    }
    QSet<QString> words;
    for (const QString& word : wordSet(last))
        if (TextChars::length(word) > 1) words.insert(word);
    if (words.isEmpty()) return output;
    const QSet<QString> inputWords = wordSet(input);
    int shared = 0;
    for (const QString& word : words)
        if (inputWords.contains(word)) ++shared;
    const double overlap = double(shared) / double(words.size());
    return overlap <= 0.25 ? joinedWithoutLast(parts) : output;
}

QString StripperRule::stripTrailingSignOff(const QString& input, const QString& output) {
    const QSet<QString> inputWords = wordSet(input);
    QString t = output;
    for (const QString& signOff : signOffs()) {
        if (saidIn(inputWords, signOff)) continue;
        // The last whole-word occurrence that opens a line below the first one.
        qsizetype from = -1;
        while (true) {
            const qsizetype at = TextChars::lastIndexOfWholeWords(t, signOff, from);
            if (at < 0) break;
            const qsizetype lineStart = at == 0 ? 0 : t.lastIndexOf(QLatin1Char('\n'), at - 1) + 1;
            if (lineStart == 0) break;  // a sign-off on the first line is never cut
            if (!trimmed(t.mid(lineStart, at - lineStart)).isEmpty()) {
                if (at == 0) break;
                from = at - 1;
                continue;
            }
            // What goes with the sign-off (a name, a title) must not be dictated text.
            if (!carriesSaidWords(t.mid(lineStart), signOff, inputWords)) t = trimmed(t.left(lineStart));
            break;
        }
    }
    return t;
}

QString StripperRule::run(const QList<StripperRule>& rules, const QString& input, const QString& output) {
    QString text = output;
    for (const StripperRule& rule : rules)
        if (rule.enabled && rule.apply) text = rule.apply(input, text);
    return text;
}

const QList<StripperRule>& StripperRule::defaultRules() {
    static const QList<StripperRule> rules{
        {QStringLiteral("strip-leaked-vocab-scaffold"), QStringLiteral("Strip leaked vocabulary scaffold"), true,
         &StripperRule::stripLeakedVocabScaffold},
        {QStringLiteral("strip-llm-preamble"), QStringLiteral("Strip LLM preamble"), true, &StripperRule::stripLLMPreamble},
        {QStringLiteral("unwrap-quotes"), QStringLiteral("Unwrap surrounding quotes"), true, &StripperRule::unwrapQuotes},
        {QStringLiteral("strip-mid-pleasantries"), QStringLiteral("Strip mid-text pleasantries"), true,
         &StripperRule::stripMidPleasantries},
        {QStringLiteral("strip-leading-greeting"), QStringLiteral("Strip leading greeting"), true,
         &StripperRule::stripLeadingGreeting},
        {QStringLiteral("strip-final-boilerplate-paragraph"), QStringLiteral("Strip final boilerplate paragraph"), true,
         &StripperRule::stripFinalBoilerplateParagraph},
        {QStringLiteral("strip-trailing-term-dump"), QStringLiteral("Strip trailing term dump"), true,
         &StripperRule::stripTrailingTermDump},
        {QStringLiteral("strip-trailing-sign-off"), QStringLiteral("Strip trailing sign-off"), true,
         &StripperRule::stripTrailingSignOff},
    };
    return rules;
}
