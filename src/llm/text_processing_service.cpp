#include "llm/text_processing_service.h"

#include "base/debug_logger.h"
#include "itn/inverse_text_normalizer.h"

#include <source_location>

namespace TextProcessingService {

namespace {

LogSource source(const char* function, const std::source_location& where = std::source_location::current()) {
    LogSource s = LogSource::current(where);
    s.function = QString::fromLatin1(function);
    return s;
}

}  // namespace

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

}  // namespace TextProcessingService
