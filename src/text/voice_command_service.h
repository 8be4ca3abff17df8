#pragma once

#include "text/voice_command.h"

#include <QList>
#include <QString>

class VoiceCommandRegistry;

// Applies the voice commands to a transcript: every spoken phrase is replaced
// by its command's text, break commands become line or paragraph breaks, the
// punctuation around what was inserted is repaired, and the result comes back
// as segments, each with the break that follows it.
namespace VoiceCommandService {

// Stand-ins for the breaks while a text is processed.
inline constexpr QChar kLineBreakMarker = QChar(0x1E);
inline constexpr QChar kParagraphBreakMarker = QChar(0x1D);

struct Segment {
    enum class BreakType { none, newline, paragraph };

    QString text;  // trimmed of spaces and tabs, may be empty
    BreakType breakAfter = BreakType::none;

    bool operator==(const Segment&) const = default;
};

struct Spacing {
    bool absorbBefore = false;
    bool absorbAfter = false;
    bool operator==(const Spacing&) const = default;
};

// Uses the active list of VoiceCommandRegistry::shared() (main thread).
QList<Segment> process(const QString& text);
// The same over a given registry, or over a given active list (pure).
QList<Segment> process(const QString& text, const VoiceCommandRegistry& registry);
QList<Segment> process(const QString& text, const QList<ActiveVoiceCommand>& activeCommands);

QString join(const QList<Segment>& segments);
Spacing punctuationSpacing(const QString& replacement);
QString replacePhrase(const QString& phrase, const QString& insert, const QString& text, Spacing spacing);

// The repairs run after the commands, while the break markers are still in place.
QString cleanUpEmojiPunctuation(const QString& text);
QString cleanUpPunctuation(const QString& text);

}  // namespace VoiceCommandService
