// The text clean-up of the pipeline, as the controller calls it.

#include "controller/app_view_model_p.h"
#include "llm/text_processing_service.h"
#include "text/typography_fix.h"
#include "text/vocabulary_corrector.h"
#include "text/voice_command_service.h"

namespace controller_detail {

namespace {

// The controller's own break type keeps VoiceCommandService's types out of its interface. A new
// kind of break needs a case here and in fromBreak, or it is lost on the way.
VoiceSegment::Break toBreak(VoiceCommandService::Segment::BreakType type) {
    switch (type) {
    case VoiceCommandService::Segment::BreakType::none: return VoiceSegment::Break::none;
    case VoiceCommandService::Segment::BreakType::newline: return VoiceSegment::Break::newline;
    case VoiceCommandService::Segment::BreakType::paragraph: return VoiceSegment::Break::paragraph;
    }
    // Reached only by a value outside the listed ones. With no default case, the compiler can warn
    // when an enumerator is not handled.
    return VoiceSegment::Break::none;
}

// The inverse of toBreak: segments from processVoiceCommands can go through joinSegments with
// their breaks unchanged.
VoiceCommandService::Segment::BreakType fromBreak(VoiceSegment::Break type) {
    switch (type) {
    case VoiceSegment::Break::none: return VoiceCommandService::Segment::BreakType::none;
    case VoiceSegment::Break::newline: return VoiceCommandService::Segment::BreakType::newline;
    case VoiceSegment::Break::paragraph: return VoiceCommandService::Segment::BreakType::paragraph;
    }
    return VoiceCommandService::Segment::BreakType::none;
}

}  // namespace

// The caller's own check gets the text only when it has enough words. Runs of white space separate
// words and empty parts are not counted, so " un  deux trois " has three and gives none when five
// are asked for.
std::optional<QString> detectDominantLanguage(const AppViewModel::Environment& environment, const QString& text,
                                              int minimumWords, double minimumConfidence) {
    if (environment.dominantLanguage) {
        // A language check of the caller's own (tests) answers for the
        // recogniser; the word count still applies.
        if (text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size() < minimumWords)
            return std::nullopt;
        // The confidence limit plays no part here; the caller's check gives a language or none.
        return environment.dominantLanguage(text);
    }
    // The leading :: picks the function outside this namespace, not the one of the same name being
    // defined here.
    return ::detectDominantLanguage(text, minimumWords, minimumConfidence);
}

std::optional<QString> resolveLanguageCode(const std::optional<QString>& detected, const QString& selected) {
    return ::resolveLanguageCode(detected, selected);
}

// With a language check in the environment the order is: the detected language, the selected one,
// then the text itself. Detected "FR" gives "fr" whatever is selected; with nothing detected and
// "auto" selected, the text decides.
std::optional<QString> resolveLanguageCode(const AppViewModel::Environment& environment,
                                           const std::optional<QString>& detected, const QString& selected,
                                           const QString& text) {
    if (!environment.dominantLanguage) return ::resolveLanguageCode(detected, selected, text);
    if (detected && !detected->isEmpty()) return detected->toLower();
    if (!selected.isEmpty() && selected != QLatin1String("auto")) return selected.toLower();
    const std::optional<QString> dominant = detectDominantLanguage(environment, text, 5, 0.9);
    // English found from the text alone is reported as none, as is an undecided text; "en-GB"
    // matches too. An English code that was detected or selected has already been returned above.
    if (!dominant || dominant->startsWith(QLatin1String("en"))) return std::nullopt;
    return dominant;
}

CleanedText cleanTextDeterministic(const QString& text, const std::optional<QString>& languageCode) {
    const TextProcessingService::Cleaned cleaned = TextProcessingService::cleanTextDeterministic(text, languageCode);
    // Only the numbers of removed fillers and duplicates are passed on, not the words themselves.
    return {cleaned.text, int(cleaned.removedFillers.size()), int(cleaned.removedDuplicates.size())};
}

bool startsWithLowercaseLetter(const QString& text) { return TextProcessingService::startsWithLowercaseLetter(text); }

QList<VoiceSegment> processVoiceCommands(const QString& text) {
    QList<VoiceSegment> segments;
    for (const VoiceCommandService::Segment& segment : VoiceCommandService::process(text))
        segments.append({segment.text, toBreak(segment.breakAfter)});
    return segments;
}

// Order matters: each break belongs after its own segment, so the list is converted one to one
// before joining.
QString joinSegments(const QList<VoiceSegment>& segments) {
    QList<VoiceCommandService::Segment> converted;
    for (const VoiceSegment& segment : segments) {
        VoiceCommandService::Segment s;
        s.text = segment.text;
        s.breakAfter = fromBreak(segment.breakAfter);
        converted.append(s);
    }
    return VoiceCommandService::join(converted);
}

QString correctVocabulary(const QString& text, const QString& vocabulary) {
    return VocabularyCorrector::shared().correct(text, vocabulary);
}

// This and the next two hand the language on unchecked, none included; what happens without a
// language is decided in the class they call.
QString applyCasing(const QString& text, const std::optional<QString>& languageCode, bool capitalizeStart) {
    return TypographyFix::applyCasing(text, languageCode, capitalizeStart);
}

QString applyFrenchSpacing(const QString& text, const std::optional<QString>& languageCode) {
    return TypographyFix::applyFrenchSpacing(text, languageCode);
}

QString normalizeNumbers(const QString& text, const std::optional<QString>& languageCode) {
    return TextProcessingService::normalizeNumbers(text, languageCode);
}

}  // namespace controller_detail
