#pragma once

#include "ml/parakeet/parakeet_runtime.h"

#include <QString>

#include <memory>

// The vocabulary rescorer over CTC log-probabilities: it proposes the user's
// vocabulary terms for words of a transcript that resemble them, and applies
// a term where the audio fits it better than the words that were written.
//
// The rule, for rescore(text, tokenTimings, logProbabilities, biasingWeight,
// margin, minSimilarity):
//   1. Words. The token timings are grouped into words: a token whose text
//      begins with a space starts one (the first token always does); a word
//      runs from its first token's start to its last token's end. Each word
//      is looked for in `text`, in order, as a whole white-space-delimited
//      piece after the previous word's place; its core is the word without
//      leading and trailing characters that are neither letters, marks nor
//      digits. A word not found in `text`, or without a core, is never part
//      of a candidate.
//   2. Candidates. For each term (in the context's order) of n words and
//      each run of n consecutive words, the similarity of the run (the cores
//      joined by single spaces) and the term's text: 1 - Levenshtein
//      distance / the longer length, over lower-cased user-perceived
//      characters (vocabularySimilarity()). A run is a candidate when the
//      similarity is at or above both `minSimilarity` and the term's own
//      minimum, and the run does not already read as the term (the same
//      text, letter case aside).
//   3. Scores. The window is [run start - margin, run end + margin] seconds,
//      as the frames it touches. The term's token ids (as the context gives
//      them) and the run's text, encoded by the same tokenizer, are each
//      aligned inside it (alignCtcKeyword(), the best-fitting stretch): the
//      replacement score and the original score.
//   4. Decision. A candidate is accepted when both alignments exist, the
//      replacement score plus `biasingWeight` is greater than the original
//      score, and the replacement score per token of the term is greater than
//      the configuration's minTermScorePerToken. When the original words
//      cannot be written with the CTC vocabulary, their score is -infinity
//      and the candidate is declined: the audio cannot be compared.
//   5. Overlaps. Of accepted candidates that share a word, the one with the
//      larger advantage (replacement score + weight - original score) is
//      applied, then the higher similarity, the earlier term, the earlier
//      words; the others are declined with a reason naming it.
//   6. Text. Each applied candidate's span in `text`, from its first word's
//      core to its last word's core, is replaced by the term's text; the
//      punctuation and spaces around the span stay as they are.
// Entries: one per candidate, in the order of their first word, then of the
// terms; scores are those of step 3 (the original's -infinity when it cannot
// be written, the replacement's absent when the term could not be aligned).
// `wasModified` is true when an entry is applied. Nothing else of the text
// changes; the same inputs always give the same output.
//
// The context's alpha, minimum CTC score, minimum combined confidence,
// minimum term length, the terms' weights and aliases are not used: the
// decision is that of step 4. A term without token ids is never proposed.
class CtcVocabularyRescorer final : public VocabularyRescorer {
public:
    // `tokenizer` writes the original words in the model's tokens;
    // `vocabularySize` is the model's token count (the blank's id). Throws
    // ParakeetRuntimeError when a term's token id lies outside the vocabulary.
    CtcVocabularyRescorer(std::shared_ptr<const CtcTokenizer> tokenizer, int vocabularySize, VocabularyContext context,
                          RescorerConfiguration configuration);

    RescoreOutput rescore(const QString& text, const std::vector<ParakeetTokenTiming>& tokenTimings,
                          const CtcLogProbabilities& logProbabilities, float biasingWeight, double margin,
                          float minSimilarity) override;

private:
    std::shared_ptr<const CtcTokenizer> tokenizer_;
    int vocabularySize_;
    VocabularyContext context_;
    RescorerConfiguration configuration_;
};

// 1 - Levenshtein distance / the longer length over the lower-cased
// user-perceived characters of `a` and `b` (canonically equivalent ones
// equal); 0 when either is empty.
float vocabularySimilarity(const QString& a, const QString& b);
