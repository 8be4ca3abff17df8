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

// The text as it was before breakAnywhere (what a copy gives the user).
QString withoutBreaks(const QString& text);

}  // namespace kit
