#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <vector>

namespace fluid_audio {

// Clean-up of the texts of a long recording's segments: the markers a
// recogniser writes instead of words, and words transcribed twice where two
// segments meet or the recogniser stuttered. Also the word key by which every
// seam and repeat comparison decides that two words are the same.
//
// Words are the non-empty runs of a text split at the space character
// (other white space stays inside a word); results are joined with single
// spaces. Pure functions; the repeats they remove go to the engine debug log
// ("[MERGE-INTRA] ...", "[MERGE-INTRA-STUTTER] ...").

// The letters, marks and digits of `text`, in order.
QString alphanumericsOnly(const QString& text);
// A word as comparisons see it: lower-cased, diacritics folded ("é" is "e"),
// only its alphanumerics. A word of punctuation alone has the empty key.
QString wordKey(const QString& word);

// How the merges and the repeat stripping key words; always wordKey.
using WordKeyFunction = QString (*)(const QString&);

// `text` split at " ", empty runs dropped.
QStringList splitWords(const QString& text);

// The eight non-speech markers removed from a segment text, case-insensitive,
// in the order they are applied: "[BLANK_AUDIO]", "[NO_SPEECH]" / "[NO
// SPEECH]", bracketed or parenthesised music, applause, laughter, inaudible
// and silence tags (English, French, German, Spanish, Italian) and
// "<|nospeech|>".
const std::vector<QRegularExpression>& hallucinationTagPatterns();

// The segment text without the markers, white space runs collapsed to one
// space and trimmed; none when nothing is left, or when nothing would be left
// once every bracketed or parenthesised group were removed too (other
// bracketed groups otherwise stay).
std::optional<QString> stripBracketedTags(const QString& text);

// Removes from a merged text the words transcribed twice: a run of 4 to 10
// words followed, after at most 6 junk words, by the same run (exactly, or
// with one differing word other than its first and last), where the run
// begins before one of `seams` and its repeat ends after it; and anywhere, a
// stutter of two words with an elision or hyphen repeated at once ("c'est
// vrai c'est vrai"). Seams are the word positions at which the text of a
// segment begins that heard the same audio as the one before it: two
// overlapping segments both transcribe the words of their overlap, while a
// run said twice within one segment's text, or across a cut that shares no
// audio, was said twice and stays. Fewer than four words come back only
// re-joined.
QString stripIntraTextRepeats(const QString& text, std::span<const int> seams, WordKeyFunction normalize = wordKey);

}  // namespace fluid_audio
