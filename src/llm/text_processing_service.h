#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The text work around the language-model steps of a dictation. So far its
// deterministic share: number normalisation before the paste (the clean-up
// of the raw transcript is TextCleanup's). Stateless; any thread.
namespace TextProcessingService {

// Spoken numbers, dates, times and amounts written as digits for the
// language ("auto", empty or none: the current locale's); logs "[ITN]
// count=" when something changed.
QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode);

}  // namespace TextProcessingService
