#include "llm/text_processing_service.h"

#include "base/debug_logger.h"
#include "itn/inverse_text_normalizer.h"
#include "text/duplicate_stripper.h"
#include "text/filler_stripper.h"
#include "text/text_chars.h"

#include <QLocale>
#include <QRegularExpression>

#include <source_location>

namespace TextProcessingService {

namespace {

int characters(const QString& text) { return TextChars::length(text); }

LogSource source(const char* function, const std::source_location& where = std::source_location::current()) {
    LogSource s = LogSource::current(where);
    s.function = QString::fromLatin1(function);
    return s;
}

}  // namespace

QString stripSpecialTokens(const QString& text) {
    QString result = text;
    for (const char* token : {"<unk>", "<pad>", "<|endoftext|>"}) result.remove(QString::fromLatin1(token));
    if (result == text) return text;
    static const QRegularExpression runs(QStringLiteral("[ \\t]{2,}"));
    static const QRegularExpression beforeMark(QStringLiteral(" +([,.])"));
    result.replace(runs, QStringLiteral(" "));
    result.replace(beforeMark, QStringLiteral("\\1"));
    return result.trimmed();
}

Cleaned cleanTextDeterministic(const QString& text, const std::optional<QString>& languageCode) {
    const LogSource where = source("cleanTextDeterministic(_:languageCode:)");
    DebugLogger& log = DebugLogger::shared();
    const QString lang = languageCode.value_or(QStringLiteral("nil"));
    const QString stripped = stripSpecialTokens(text);
    if (stripped != text)
        log.log(QStringLiteral("[SPECIAL-TOKEN-STRIP] in=%1 out=%2").arg(characters(text)).arg(characters(stripped)),
                where);
    const FillerStripper::Result fillers = FillerStripper::strip(stripped, languageCode);
    if (!fillers.removed.isEmpty())
        log.log(QStringLiteral("[FILLER-STRIP] removed=%1 lang=%2 in=%3 out=%4")
                    .arg(fillers.removed.join(QLatin1Char(',')), lang)
                    .arg(characters(stripped))
                    .arg(characters(fillers.text)),
                where);
    const DuplicateStripResult duplicates = stripDuplicates(fillers.text);
    if (!duplicates.removed.isEmpty())
        log.log(QStringLiteral("[DUPLICATE-STRIP] removed=%1 in=%2 out=%3")
                    .arg(duplicates.removed.join(QLatin1Char(',')))
                    .arg(characters(fillers.text))
                    .arg(characters(duplicates.text)),
                where);
    log.log(QStringLiteral("[CLEAN-DETERM] lang=%1 in=%2 fillers=%3 dups=%4 out=%5")
                .arg(lang)
                .arg(characters(text))
                .arg(fillers.removed.size())
                .arg(duplicates.removed.size())
                .arg(characters(duplicates.text)),
            where);
    return {duplicates.text, fillers.removed, duplicates.removed};
}

QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode) {
    const itn::ITNResult result = itn::InverseTextNormalizer::normalize(text, languageCode);
    if (result.changes.isEmpty()) return text;
    QStringList changes;
    for (const itn::ITNChange& change : result.changes)
        changes << change.rule + QLatin1Char(':') + change.original + QString::fromUtf8("→") + change.replacement;
    DebugLogger::shared().log(QStringLiteral("[ITN] count=%1 lang=%2 %3")
                                  .arg(result.changes.size())
                                  .arg(languageCode.value_or(QStringLiteral("nil")), changes.join(QStringLiteral(", "))),
                              source("normalizeNumbers(_:languageCode:)"));
    return result.text;
}

bool startsWithLowercaseLetter(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return false;
    const char32_t first = trimmed.toUcs4().value(0);
    return QChar::isLetter(first) && QChar::isLower(first);
}

}  // namespace TextProcessingService
