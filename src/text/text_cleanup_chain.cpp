#include "text/text_cleanup_chain.h"

#include "platform/user_defaults.h"
#include "text/duplicate_stripper.h"
#include "text/filler_stripper.h"
#include "text/text_chars.h"
#include "text/typography_fix.h"
#include "text/vocabulary_corrector.h"

namespace TextCleanup {

Settings Settings::fromUserDefaults(const UserDefaults& defaults) {
    Settings settings;
    settings.voiceCommandsEnabled = defaults.boolForKey(QStringLiteral("voiceCommandsEnabled"));
    settings.vocabulary = defaults.stringForKey(QStringLiteral("transcriptionContext")).value_or(QString());
    settings.casingFixEnabled = defaults.booleanIfPresent(QStringLiteral("rawCasingFixEnabled")).value_or(true);
    return settings;
}

std::optional<QString> textLanguage(const std::optional<QString>& detectedCode, const QString& transcriptionLanguage,
                                    const QString& rawText) {
    if (auto code = resolveLanguageCode(detectedCode, transcriptionLanguage)) return code;
    return detectDominantLanguage(rawText, 5, 0.9);
}

bool capitalizeStart(std::optional<bool> caretStartsSentence, bool fragmentBoundaryEnabled, const QString& rawText) {
    if (caretStartsSentence) return *caretStartsSentence;
    if (!fragmentBoundaryEnabled) return true;
    const QString trimmed = TextChars::trimmedWhitespaceAndNewlines(rawText);
    if (trimmed.isEmpty()) return true;
    const QString first = TextChars::graphemes(trimmed.left(8)).first();
    return !(TextChars::isLetter(first) && TextChars::isLowercase(first));
}

Cleaned stripFillersAndDuplicates(const QString& text, const std::optional<QString>& languageCode) {
    const FillerStripper::Result fillers = FillerStripper::strip(text, languageCode);
    const DuplicateStripResult duplicates = stripDuplicates(fillers.text);
    return {duplicates.text, fillers.removed, duplicates.removed};
}

Commanded applyVoiceCommands(const QString& cleaned, const QList<ActiveVoiceCommand>& activeCommands) {
    const QList<Segment> segments = VoiceCommandService::process(cleaned, activeCommands);
    const QString joined = VoiceCommandService::join(segments);
    if (joined == cleaned) return {cleaned, std::nullopt, false};
    Commanded result{joined, std::nullopt, true};
    for (const Segment& segment : segments) {
        if (segment.breakAfter != Segment::BreakType::none) {
            result.segments = segments;
            break;
        }
    }
    return result;
}

QString transformSegments(const QString& text, std::optional<QList<Segment>>& segments,
                          const std::function<QString(const QString&)>& transform) {
    if (!segments) return transform(text);
    for (Segment& segment : *segments)
        if (!segment.text.isEmpty()) segment.text = transform(segment.text);
    return VoiceCommandService::join(*segments);
}

QString applyVocabulary(const QString& text, std::optional<QList<Segment>>& segments, const QString& vocabulary) {
    if (vocabulary.isEmpty()) return text;
    return transformSegments(text, segments, [&](const QString& piece) {
        return VocabularyCorrector::shared().correct(piece, vocabulary);
    });
}

QString applyCasingAndSpacing(const QString& text, const std::optional<QString>& languageCode, bool capitalizeStart) {
    return TypographyFix::applyFrenchSpacing(TypographyFix::applyCasing(text, languageCode, capitalizeStart),
                                             languageCode);
}

Result run(const QString& rawText, const std::optional<QString>& languageCode, const Settings& settings,
           const QList<ActiveVoiceCommand>& activeCommands, const std::function<QString(const QString&)>& betweenSteps) {
    Result result;
    const Cleaned cleaned = stripFillersAndDuplicates(rawText, languageCode);
    result.cleaned = cleaned.text;
    result.removedFillers = cleaned.removedFillers;
    result.removedDuplicates = cleaned.removedDuplicates;
    QString current = cleaned.text;
    if (settings.voiceCommandsEnabled) {
        Commanded commanded = applyVoiceCommands(cleaned.text, activeCommands);
        if (commanded.changed) {
            current = commanded.text;
            result.segments = commanded.segments;
        }
    }
    if (betweenSteps) current = transformSegments(current, result.segments, betweenSteps);
    current = applyVocabulary(current, result.segments, settings.vocabulary);
    if (settings.casingFixEnabled) current = applyCasingAndSpacing(current, languageCode, settings.capitalizeStart);
    result.text = current;
    return result;
}

}  // namespace TextCleanup
