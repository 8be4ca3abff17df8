#pragma once

#include <QString>

#include <optional>

class AccessibleText;

// Three facts about the place where dictated text will land, read from the
// focused text element of the frontmost application: whether the caret
// stands at the start of a sentence, whether the rest of its line holds
// anything but blanks, and whether the caret directly follows text that a
// new word must be kept apart from. It carries no text. The controller uses
// it to choose the casing of the first word and the spacing around the
// inserted text.
struct CaretContext {
    bool startsSentence = false;
    bool hasTextAfterCaret = false;
    // The character before the caret is neither a blank, a line break nor an
    // opening bracket or quote (false at the start of the text).
    bool followsWord = false;

    bool operator==(const CaretContext&) const = default;

    // Reads the focused element. None when there is no focused text element,
    // when its caret cannot be read or is a selection, or when the text
    // before the caret cannot be read. Never fails otherwise: every query
    // gives up after 0.1 s, so a silent application costs at most about half
    // a second. Blocks its thread; call it off the main thread.
    static std::optional<CaretContext> capture();
    // The same reading on a given element.
    static std::optional<CaretContext> capture(AccessibleText& element);

    // The tests on the text read around the caret (at most 64 units each side).
    static bool isSentenceStart(const QString& textBeforeCaret);
    static bool hasLineRest(const QString& textAfterCaret);
    static bool isWordBefore(const QString& textBeforeCaret);

    // `text` as it should be inserted here: with one blank in front when the
    // caret follows a word and the text begins with neither a blank nor a
    // mark that attaches to what precedes it (. , ; : ! ? … closing brackets
    // and quotes, an apostrophe, a per cent sign).
    QString spacedBefore(const QString& text) const;
};

// Whether a (one-character) text is an emoji: a character shown as an emoji
// by default, or an emoji-capable character written as a sequence (variation
// selector, keycap ...).
bool containsEmoji(const QString& text);
