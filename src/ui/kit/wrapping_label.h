#pragma once

// Text that breaks anywhere (see kit.h).

#include <QString>

class QLabel;
class QWidget;

namespace kit {

// `text` with a zero-width space after every few characters of each word
// longer than `longest` characters, so that word wrapping may break it there.
// Shorter words, spaces and line breaks are kept as they are.
QString breakAnywhere(const QString& text, int longest = 24);

// A word-wrapping label showing breakAnywhere(text); its object name is
// `name` when given.
QLabel* makeWrappingLabel(const QString& text, QWidget* parent = nullptr, const QString& name = {});

// `text` with every path in it ("~/.cache/murmela", "/usr/share/…") kept on
// one line by word wrapping: a word joiner after each of its slashes, where
// line breaking would otherwise break the path after a slash.
QString keepPathsWhole(const QString& text);

// The text as it was before breakAnywhere and keepPathsWhole (what a copy
// gives the user).
QString withoutBreaks(const QString& text);

}  // namespace kit
