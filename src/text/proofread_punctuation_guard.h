#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Checks that compare a language model's proofread with the dictation it was
// given: restoring punctuation that carries the user's intent (a question mark
// turned into a full stop, a trailing-off "..." after a function word turned
// into a sentence end), and recognising an output that answers the dictation
// instead of proofreading it. Positions count user-perceived characters.
namespace ProofreadPunctuationGuard {

namespace Words {

struct Token {
    QString text;
    int start = 0;  // first character
    int end = 0;    // just after the last character
    bool operator==(const Token&) const = default;
};

QList<Token> tokenize(const QString& text);
// Longest-common-subsequence match on normalised words, dictation index to
// proofread index; none when either side is empty or the table would exceed
// 400,000 cells.
std::optional<QHash<int, int>> align(const QList<Token>& dictation, const QList<Token>& proofread);
// A token's comparison form: lower-cased, edge punctuation trimmed.
QString normalized(const QString& word);

}  // namespace Words

const QSet<QString>& englishFunctionWords();
const QSet<QString>& frenchFunctionWords();
const QSet<QString>& sentenceTerminators();
const QSet<QString>& englishQuestionStarters();
const QSet<QString>& frenchQuestionStarters();
const QSet<QString>& negationWords();
const QSet<QString>& edgePunctuation();

QString restorePunctuation(const QString& original, const QString& proofread, const std::optional<QString>& languageCode);
bool outputAnswersInput(const QString& input, const QString& output, const std::optional<QString>& languageCode);

// Start positions of non-overlapping occurrences of `sequence`, left to right.
QList<int> occurrences(const QStringList& sequence, const QStringList& characters);
QStringList replaceFirstTerminatorRun(const QStringList& characters, const QString& replacement);
QString lowercaseAlignedWord(int dictationIndex, const QString& proofread, const QString& dictation);
QString restoreEllipses(const QString& proofread, const QString& dictation, const QSet<QString>& functionWords);
QString restoreQuestionMarks(const QString& proofread, const QString& dictation);
QStringList answerWords(const QString& text);
int negationCount(const QStringList& words);

}  // namespace ProofreadPunctuationGuard
