/*
 * Converts the controller's small enums to and from their stable strings, classifies short texts
 * by whether they hold a letter or digit, and picks a default translation target. Each rawValue()
 * has a parser that must accept exactly the strings it writes, and the parsers return nothing for
 * other input. The text tests trim first, with different ideas of what is blank, and then share
 * containsLetterOrDigit(). The default target is checked against the same list the settings offer,
 * so the two cannot disagree.
 */
#include "controller/controller_types.h"

#include "core/l10n.h"
#include "text/text_chars.h"

#include <QLocale>

// The header's qHash() hashes this string, so two timings that shared one would also collide
// there.
QString rawValue(AutoCorrectTiming timing) {
    return timing == AutoCorrectTiming::beforeInjection ? QStringLiteral("beforeInjection")
                                                        : QStringLiteral("beforePreview");
}

// The match is exact and case-sensitive: "BeforePreview" or a padded string gives nullopt, and the
// caller picks the default.
std::optional<AutoCorrectTiming> autoCorrectTimingFromRawValue(const QString& raw) {
    if (raw == QLatin1String("beforePreview")) return AutoCorrectTiming::beforePreview;
    if (raw == QLatin1String("beforeInjection")) return AutoCorrectTiming::beforeInjection;
    return std::nullopt;
}

QList<AutoCorrectTiming> allAutoCorrectTimings() {
    return {AutoCorrectTiming::beforePreview, AutoCorrectTiming::beforeInjection};
}

QString displayName(AutoCorrectTiming timing) {
    return L10n::string(timing == AutoCorrectTiming::beforeInjection
                            ? QStringLiteral("settings.autocorrect.timing.before_injection")
                            : QStringLiteral("settings.autocorrect.timing.before_preview"));
}

QString rawValue(TextTransformation::Operation operation) {
    switch (operation) {
    case TextTransformation::Operation::proofread: return QStringLiteral("proofread");
    case TextTransformation::Operation::rewrite: return QStringLiteral("rewrite");
    case TextTransformation::Operation::translate: return QStringLiteral("translate");
    }
    // Reached only by a value outside the enum. With no default case, a compiler can warn when a
    // new operation is left out.
    return {};
}

std::optional<TextTransformation::Operation> transformationOperationFromRawValue(const QString& raw) {
    if (raw == QLatin1String("proofread")) return TextTransformation::Operation::proofread;
    if (raw == QLatin1String("rewrite")) return TextTransformation::Operation::rewrite;
    if (raw == QLatin1String("translate")) return TextTransformation::Operation::translate;
    return std::nullopt;
}

// Not a substitute for rawValue(): "ai_correction" and "translation" are not accepted by
// transformationOperationFromRawValue(); only "rewrite" is the same in both.
QString outputLabel(TextTransformation::Operation operation) {
    switch (operation) {
    case TextTransformation::Operation::proofread: return QStringLiteral("ai_correction");
    case TextTransformation::Operation::rewrite: return QStringLiteral("rewrite");
    case TextTransformation::Operation::translate: return QStringLiteral("translation");
    }
    return {};
}

QString rawValue(ActiveDownload::Kind kind) {
    return kind == ActiveDownload::Kind::rewrite ? QStringLiteral("rewrite") : QStringLiteral("transcription");
}

std::optional<ActiveDownload::Kind> activeDownloadKindFromRawValue(const QString& raw) {
    if (raw == QLatin1String("transcription")) return ActiveDownload::Kind::transcription;
    if (raw == QLatin1String("rewrite")) return ActiveDownload::Kind::rewrite;
    return std::nullopt;
}

bool containsLetterOrDigit(const QString& text) { return TextChars::containsLetterOrDigit(text); }

namespace {

// Keeps the half-open range [start, end). For " a\t" start stops at 1 and end at 2, leaving "a".
// In an all-blank text start reaches end, the second loop does not run, and the result is empty.
QString trimmed(const QString& text, bool (*isBlank)(QChar)) {
    qsizetype start = 0, end = text.size();
    while (start < end && isBlank(text.at(start))) ++start;
    while (end > start && isBlank(text.at(end - 1))) --end;
    return text.mid(start, end - start);
}

bool isSpaceOrTab(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

// White space that is not a line break.
bool isInlineWhiteSpace(QChar c) {
    // These must be ruled out before the last line, because QChar::isSpace() is true for them as
    // well.
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) || c == QChar(0x2029) ||
        c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85))
        return false;
    return c.isSpace();
}

}  // namespace

QString trimmedSpacesAndTabs(const QString& text) { return trimmed(text, isSpaceOrTab); }

// " ?! " passes, while "" and " \t" fail because nothing is left after trimming. A lone line break
// is not trimmed here, so it passes.
bool isPunctuationOnly(const QString& text) {
    const QString core = trimmedSpacesAndTabs(text);
    return !core.isEmpty() && !containsLetterOrDigit(core);
}

// Differs from isPunctuationOnly() on other inline blanks: a lone no-break space is trimmed away
// and fails here, but passes there.
bool isSymbolOnly(const QString& text) {
    const QString core = trimmed(text, isInlineWhiteSpace);
    return !core.isEmpty() && !containsLetterOrDigit(core);
}

// Built once on the first call and kept until the program ends, so callers may hold the reference.
// Codes must stay lower case, because defaultTargetLanguageCode() compares a lowered code with
// them.
const QList<TargetLanguageOption>& targetLanguageOptions() {
    static const QList<TargetLanguageOption> options = {
        {QStringLiteral("auto"), QStringLiteral("Auto-detect")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("pt"), QStringLiteral("Português")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands")},
        {QStringLiteral("ja"), QString::fromUtf8("日本語")},
        {QStringLiteral("ko"), QString::fromUtf8("한국어")},
        {QStringLiteral("zh"), QString::fromUtf8("中文")},
    };
    return options;
}

// Both separators are cut, so "pt-BR" gives "pt" as "pt_BR" does. A language outside the list,
// such as "sv_SE", ends as "auto", so the result is one of the listed codes.
QString defaultTargetLanguageCode(const QString& localeName) {
    // "fr_BE" -> "fr"; "C" and the empty name have no language.
    QString code = localeName.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
    if (code.isEmpty() || code == QLatin1String("c") || code == QLatin1String("posix")) code = QStringLiteral("auto");
    for (const TargetLanguageOption& option : targetLanguageOptions())
        if (option.code == code) return code;
    return QStringLiteral("auto");
}

QString defaultTargetLanguageCode() { return defaultTargetLanguageCode(QLocale::system().name()); }
