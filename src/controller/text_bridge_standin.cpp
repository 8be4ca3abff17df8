// Text clean-up and history hooks of the pipeline that have no library yet:
// text passes through unchanged and nothing is stored.

#include "controller/app_view_model_p.h"

namespace controller_detail {

// Gives none for text below the word minimum before the environment is asked, and none when its
// dominantLanguage hook is unset.
std::optional<QString> detectDominantLanguage(const AppViewModel::Environment& environment, const QString& text,
                                              int minimumWords, double minimumConfidence) {
    Q_UNUSED(minimumConfidence);
    // Only spaces separate words and runs of them count once: "one  two three four" has 4 words
    // and fails a minimum of 5, while words split by a newline count as one.
    if (text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size() < minimumWords) return std::nullopt;
    return environment.dominantLanguage ? environment.dominantLanguage(text) : std::nullopt;
}

std::optional<QString> resolveLanguageCode(const std::optional<QString>& detected, const QString& selected) {
    // An empty detected code counts as no detection, so the user's selection decides.
    if (detected && !detected->isEmpty()) return detected->toLower();
    if (selected == QLatin1String("auto")) return std::nullopt;
    return selected.toLower();
}

// Tries the detected code, then an explicit selection, and guesses from the text only when the
// selection is "auto".
std::optional<QString> resolveLanguageCode(const AppViewModel::Environment& environment,
                                           const std::optional<QString>& detected, const QString& selected,
                                           const QString& text) {
    if (detected && !detected->isEmpty()) return detected->toLower();
    if (selected != QLatin1String("auto")) return selected.toLower();
    const std::optional<QString> dominant = detectDominantLanguage(environment, text, 5, 0.9);
    // A guess of English, such as "en" or "en-US", gives the same none as no guess at all.
    if (!dominant || dominant->startsWith(QLatin1String("en"))) return std::nullopt;
    return dominant;
}

CleanedText cleanTextDeterministic(const QString& text, const std::optional<QString>&) { return {text, 0, 0}; }

// Leading whitespace is skipped; blank text, or text that opens with a digit or punctuation, gives
// false.
bool startsWithLowercaseLetter(const QString& text) {
    const QString trimmed = text.trimmed();
    return !trimmed.isEmpty() && trimmed.at(0).isLower();
}

QList<VoiceSegment> processVoiceCommands(const QString& text) { return {VoiceSegment{text, VoiceSegment::Break::none}}; }

// A segment's break is written only when another segment follows: "a" with newline, then "b" with
// paragraph, gives "a\nb".
QString joinSegments(const QList<VoiceSegment>& segments) {
    QString joined;
    for (int i = 0; i < segments.size(); ++i) {
        joined += segments[i].text;
        if (i + 1 == segments.size()) break;
        switch (segments[i].breakAfter) {
        case VoiceSegment::Break::none: joined += QLatin1Char(' '); break;
        case VoiceSegment::Break::newline: joined += QLatin1Char('\n'); break;
        case VoiceSegment::Break::paragraph: joined += QStringLiteral("\n\n"); break;
        }
    }
    return joined;
}

QString correctVocabulary(const QString& text, const QString&) { return text; }

QString applyCasing(const QString& text, const std::optional<QString>&, bool) { return text; }

QString applyFrenchSpacing(const QString& text, const std::optional<QString>&) { return text; }

QString normalizeNumbers(const QString& text, const std::optional<QString>&) { return text; }

}  // namespace controller_detail
