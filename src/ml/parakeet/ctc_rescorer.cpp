/*
 * Turns a transcript, its token timings and CTC log-probabilities into a corrected text and a list
 * of judged replacements. transcriptWords() ties timings to places in the text,
 * vocabularySimilarity() picks the runs of words worth comparing, and alignCtcKeyword() scores
 * both readings over the same frames. Accepted candidates then compete for words, and the winners
 * are written into a copy of the text. The members are set and checked in the constructor;
 * rescore() only reads them.
 */
#include "ml/parakeet/ctc_rescorer.h"

#include "core/graphemes.h"
#include "ml/parakeet/ctc_alignment.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kUnwritable = -std::numeric_limits<float>::infinity();

bool isCoreCharacter(QChar c) { return c.isLetterOrNumber() || c.isMark(); }

QString number(double value) { return QString::number(value, 'f', 2); }

// One word of the transcript: its time and its place in the text.
struct Word {
    QString text;
    double start = 0;
    double end = 0;
    qsizetype coreStart = -1;  // in the text; -1 when not found or without a core
    qsizetype coreEnd = -1;
    QString core;
};

// Words that are not found in the text stay in the result with coreStart -1. They still take up a
// place, so a run of several words cannot close up over them.
std::vector<Word> transcriptWords(const QString& text, const std::vector<ParakeetTokenTiming>& tokenTimings) {
    std::vector<Word> words;
    for (const ParakeetTokenTiming& timing : tokenTimings) {
        // An empty token continues the current word, because it has no first character to test;
        // only as the very first token does it open one.
        if (words.empty() || (!timing.token.isEmpty() && timing.token.front().isSpace())) {
            Word word;
            word.start = timing.start;
            words.push_back(std::move(word));
        }
        words.back().text += timing.token;
        words.back().end = timing.end;
    }
    std::vector<Word> found;
    qsizetype position = 0;
    for (Word& word : words) {
        word.text = word.text.trimmed();
        if (word.text.isEmpty()) continue;
        // A match inside a longer word is passed over: "art" in "cart art" is first seen at 1,
        // rejected because of the "c" before it, and accepted at 5. The position moves on only
        // after an accepted match, so a word that is missing does not hide the words after it.
        for (qsizetype at = text.indexOf(word.text, position); at >= 0; at = text.indexOf(word.text, at + 1)) {
            const qsizetype after = at + word.text.size();
            if ((at > 0 && !text[at - 1].isSpace()) || (after < text.size() && !text[after].isSpace())) continue;
            position = after;
            qsizetype from = at, to = after;
            while (from < to && !isCoreCharacter(text[from])) ++from;
            while (to > from && !isCoreCharacter(text[to - 1])) --to;
            // A word of punctuation alone gets no core, yet it has already moved the position
            // forward.
            if (from < to) {
                word.coreStart = from;
                word.coreEnd = to;
                word.core = text.mid(from, to - from);
            }
            break;
        }
        found.push_back(std::move(word));
    }
    return found;
}

// Words and term are held as indices into the word list and the context's terms, with lastWord
// inclusive. The advantage is set only for accepted candidates.
struct Candidate {
    std::size_t term = 0;
    std::size_t firstWord = 0;
    std::size_t lastWord = 0;
    float similarity = 0;
    bool accepted = false;
    float advantage = 0;
    ReplacementEntry entry;
};

}  // namespace

// Computes the edit distance with two rolling rows. "kitten" and "sitting" differ by 3 edits and
// the longer has 7 characters, so the result is 1 - 3/7, about 0.57.
float vocabularySimilarity(const QString& a, const QString& b) {
    // Canonically equivalent characters ("é" and "e" + U+0301) are the same.
    const QStringList x = Graphemes::split(a.toLower().normalized(QString::NormalizationForm_C));
    const QStringList y = Graphemes::split(b.toLower().normalized(QString::NormalizationForm_C));
    if (x.isEmpty() || y.isEmpty()) return 0.0f;
    std::vector<qsizetype> previous(std::size_t(y.size()) + 1), current(std::size_t(y.size()) + 1);
    // Turning an empty prefix into the first j characters takes j insertions.
    for (qsizetype j = 0; j <= y.size(); ++j) previous[std::size_t(j)] = j;
    for (qsizetype i = 1; i <= x.size(); ++i) {
        current[0] = i;
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const qsizetype substitution = previous[std::size_t(j - 1)] + (x[i - 1] == y[j - 1] ? 0 : 1);
            current[std::size_t(j)] =
                std::min({previous[std::size_t(j)] + 1, current[std::size_t(j - 1)] + 1, substitution});
        }
        std::swap(previous, current);
    }
    // After the last swap the finished row is in previous, not in current.
    const double distance = double(previous[std::size_t(y.size())]);
    return float(1.0 - distance / double(std::max(x.size(), y.size())));
}

CtcVocabularyRescorer::CtcVocabularyRescorer(std::shared_ptr<const CtcTokenizer> tokenizer, int vocabularySize,
                                             VocabularyContext context, RescorerConfiguration configuration)
    : tokenizer_(std::move(tokenizer)),
      vocabularySize_(vocabularySize),
      context_(std::move(context)),
      configuration_(configuration) {
    if (!tokenizer_) throw ParakeetRuntimeError(QStringLiteral("the vocabulary rescorer needs a CTC tokenizer"));
    if (vocabularySize_ < 1) {
        throw ParakeetRuntimeError(
            QStringLiteral("the vocabulary rescorer needs a CTC vocabulary, not %1 tokens").arg(vocabularySize_));
    }
    // Checking the ids here keeps them below the blank's column, so in rescore() a term's
    // alignment cannot fail because of an id outside the row.
    for (const VocabularyTerm& term : context_.terms) {
        for (const int id : term.ctcTokenIds) {
            if (id < 0 || id >= vocabularySize_) {
                throw ParakeetRuntimeError(
                    QStringLiteral(
                        "the vocabulary term \"%1\" has the token id %2, outside the CTC vocabulary of %3 tokens")
                        .arg(term.text)
                        .arg(id)
                        .arg(vocabularySize_));
            }
        }
    }
}

RescoreOutput CtcVocabularyRescorer::rescore(const QString& text, const std::vector<ParakeetTokenTiming>& tokenTimings,
                                             const CtcLogProbabilities& logProbabilities, float biasingWeight,
                                             double margin, float minSimilarity) {
    RescoreOutput output;
    output.text = text;
    const std::vector<Word> words = transcriptWords(text, tokenTimings);
    if (words.empty()) return output;

    // Whether the log-probabilities can be read at all: one column per token
    // and the blank, and a frame duration.
    const int columns = vocabularySize_ + 1;
    QString unreadable;
    // Written as a negation so that a NaN duration is refused as well as zero or a negative one.
    if (!(logProbabilities.frameDuration > 0)) {
        unreadable = QStringLiteral("the CTC log-probabilities have no frame duration");
    } else if (logProbabilities.frames.empty()) {
        unreadable = QStringLiteral("there are no CTC log-probabilities");
    } else {
        for (const std::vector<float>& row : logProbabilities.frames) {
            if (int(row.size()) != columns) {
                unreadable =
                    QStringLiteral("the CTC log-probabilities have %1 values per frame, the vocabulary needs %2")
                        .arg(row.size())
                        .arg(columns);
                break;
            }
        }
    }
    const double frameDuration = logProbabilities.frameDuration;

    std::vector<Candidate> candidates;
    for (std::size_t t = 0; t < context_.terms.size(); ++t) {
        const VocabularyTerm& term = context_.terms[t];
        // Simplifying trims the term and leaves single spaces between its words, so the number of
        // spaces plus one is the word count n.
        const QString termText = term.text.simplified();
        if (term.ctcTokenIds.empty() || termText.isEmpty()) continue;
        const std::size_t n = std::size_t(termText.count(QLatin1Char(' ')) + 1);
        const float threshold = std::max(minSimilarity, term.minSimilarity);
        // Adding n on the left avoids the unsigned wrap that words.size() - n would give for a
        // term longer than the transcript.
        for (std::size_t first = 0; first + n <= words.size(); ++first) {
            const std::size_t last = first + n - 1;
            QStringList cores;
            // Collecting stops at the first word without a core; the count then falls short of n
            // and the run is skipped.
            for (std::size_t w = first; w <= last && words[w].coreStart >= 0; ++w) cores << words[w].core;
            if (std::size_t(cores.size()) != n) continue;
            const QString run = cores.join(QLatin1Char(' '));
            const float similarity = vocabularySimilarity(run, termText);
            if (!(similarity >= threshold)) continue;
            if (run.compare(termText, Qt::CaseInsensitive) == 0) continue;

            Candidate candidate;
            candidate.term = t;
            candidate.firstWord = first;
            candidate.lastWord = last;
            candidate.similarity = similarity;
            ReplacementEntry& entry = candidate.entry;
            // This is the text as it stands, with any punctuation between the words, while run
            // holds only the cores: "New, York" here against "New York" there.
            entry.originalWord = text.mid(words[first].coreStart, words[last].coreEnd - words[first].coreStart);
            entry.replacementWord = term.text;
            entry.originalScore = kUnwritable;

            // Candidates are still listed when the log-probabilities cannot be read, each with
            // that reason and none accepted.
            if (!unreadable.isEmpty()) {
                entry.reason = unreadable;
                candidates.push_back(std::move(candidate));
                continue;
            }
            // Rounding outwards takes in frames that the window only partly covers. With 0.125 s
            // frames, a run from 1.0 to 1.5 s and a margin of 0.25 s, the window 0.75 to 1.75 s
            // gives frames 6 to 13; the -1 makes the end inclusive. Frames beyond either end are
            // clamped by alignCtcKeyword().
            const int firstFrame = int(std::floor((words[first].start - margin) / frameDuration));
            const int lastFrame = int(std::ceil((words[last].end + margin) / frameDuration)) - 1;
            const std::vector<int> originalIds = tokenizer_->encode(run);
            // The blank's id equals the vocabulary size, as it is the column after the last token.
            const std::optional<CtcKeywordAlignment> termFit =
                alignCtcKeyword(logProbabilities.frames, term.ctcTokenIds, vocabularySize_, firstFrame, lastFrame);
            const std::optional<CtcKeywordAlignment> originalFit =
                originalIds.empty()
                    ? std::nullopt
                    : alignCtcKeyword(logProbabilities.frames, originalIds, vocabularySize_, firstFrame, lastFrame);
            if (termFit) entry.replacementScore = termFit->score;
            if (originalFit) entry.originalScore = originalFit->score;

            // The 0 is only a filler: without a fit the first branch below is taken and the value
            // is not used.
            const float perToken = termFit ? termFit->score / float(term.ctcTokenIds.size()) : 0.0f;
            // The order of the branches matters: the first three rule out a missing alignment, so
            // the later ones may read both scores.
            if (!termFit) {
                entry.reason = QStringLiteral("the term does not fit in the CTC frames around the words");
            } else if (originalIds.empty()) {
                entry.reason = QStringLiteral("the written words cannot be spelled with the CTC vocabulary");
            } else if (!originalFit) {
                entry.reason = QStringLiteral("the written words do not fit in the CTC frames around them");
            } else if (!(termFit->score + biasingWeight > originalFit->score)) {
                // A tie keeps the written words: a term at -6 with weight 3 only equals an
                // original at -3 and is declined.
                entry.reason = QStringLiteral("the written words fit the audio as well: %1 + weight %2 <= %3")
                                   .arg(number(termFit->score), number(biasingWeight), number(originalFit->score));
            } else if (!(perToken > configuration_.minTermScorePerToken)) {
                // The weight does not help here, since the floor is compared with the term's bare
                // score. A score of -12 over 4 tokens is -3 per token, which a floor of -3
                // declines.
                entry.reason = QStringLiteral("the term fits the audio poorly: %1 per token, the floor is %2")
                                   .arg(number(perToken), number(configuration_.minTermScorePerToken));
            } else {
                candidate.accepted = true;
                // With a term at -4, weight 3 and an original at -5 the advantage is 4.
                candidate.advantage = termFit->score + biasingWeight - originalFit->score;
                entry.reason = QStringLiteral("the term fits the audio better: %1 + weight %2 > %3")
                                   .arg(number(termFit->score), number(biasingWeight), number(originalFit->score));
            }
            candidates.push_back(std::move(candidate));
        }
    }
    // This sort fixes the order of the returned entries. It must come before the indices below are
    // gathered, because they refer to places in the sorted list.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.firstWord != b.firstWord ? a.firstWord < b.firstWord : a.term < b.term;
    });

    // Accepted candidates by priority; each takes its words unless a better
    // one holds one of them.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].accepted) order.push_back(i);
    }
    // The order is total, since no two candidates share both term and first word. The result
    // therefore does not depend on how the candidates were gathered.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const Candidate& a = candidates[x];
        const Candidate& b = candidates[y];
        if (a.advantage != b.advantage) return a.advantage > b.advantage;
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        if (a.term != b.term) return a.term < b.term;
        return a.firstWord < b.firstWord;
    });
    std::vector<std::size_t> applied;
    for (const std::size_t i : order) {
        Candidate& candidate = candidates[i];
        // Two inclusive ranges share a word when each begins no later than the other ends: words
        // 2-3 and 3-4 overlap, 2-3 and 4-4 do not. Only applied candidates block others, so one
        // that was itself declined for an overlap leaves its words free.
        const auto holder = std::find_if(applied.begin(), applied.end(), [&](std::size_t j) {
            return candidates[j].firstWord <= candidate.lastWord && candidate.firstWord <= candidates[j].lastWord;
        });
        if (holder != applied.end()) {
            const ReplacementEntry& winner = candidates[*holder].entry;
            // This overwrites the reason given on acceptance, so the entry tells why it was not
            // applied after all.
            candidate.entry.reason = QStringLiteral("overlaps the applied replacement of '%1' by '%2'")
                                         .arg(winner.originalWord, winner.replacementWord.value_or(QString()));
            continue;
        }
        candidate.entry.shouldReplace = true;
        applied.push_back(i);
    }

    // Replace from the end, so that earlier places stay valid.
    std::sort(applied.begin(), applied.end(),
              [&](std::size_t x, std::size_t y) { return candidates[x].firstWord > candidates[y].firstWord; });
    for (const std::size_t i : applied) {
        const Candidate& candidate = candidates[i];
        // These places were measured in the original text. They still hold in output.text because
        // the applied spans do not overlap and only later ones have been replaced so far.
        const qsizetype from = words[candidate.firstWord].coreStart;
        const qsizetype to = words[candidate.lastWord].coreEnd;
        // The term goes in exactly as the context spells it, not in the simplified form used for
        // matching.
        output.text.replace(from, to - from, context_.terms[candidate.term].text);
    }
    output.wasModified = !applied.empty();
    output.replacements.reserve(candidates.size());
    // The entries are moved out last, once the overlap reasons no longer need the winners' texts.
    for (Candidate& candidate : candidates) output.replacements.push_back(std::move(candidate.entry));
    return output;
}
