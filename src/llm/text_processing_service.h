#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The text work around the language-model steps of a dictation. So far its
// deterministic share: the clean-up of the raw transcript, number
// normalisation before the paste, and the small text tests the pipeline
// asks. Stateless; any thread.
namespace TextProcessingService {

struct Cleaned {
    QString text;
    QStringList removedFillers;
    QStringList removedDuplicates;
};

// Removes the recognisers' special tokens ("<unk>", "<pad>",
// "<|endoftext|>") and repairs the spacing they leave; the input itself
// when there are none.
QString stripSpecialTokens(const QString& text);
// Special tokens, then fillers, then stuttered duplicates, with the flow-log
// lines of each step.
Cleaned cleanTextDeterministic(const QString& text, const std::optional<QString>& languageCode);
// Spoken numbers, dates, times and amounts written as digits for the
// language ("auto", empty or none: the current locale's); logs "[ITN]
// count=" when something changed.
QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode);
// Trimmed, the first character is a lower-case letter.
bool startsWithLowercaseLetter(const QString& text);

}  // namespace TextProcessingService
