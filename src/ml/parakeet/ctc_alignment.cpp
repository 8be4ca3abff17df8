/*
 * Finds the best-scoring stretch by a Viterbi search that keeps just two rows of cells, one cell
 * per state of the token and blank chain. Each cell carries the frame its path began on along with
 * the score, so no backtrace is needed. A new path may begin on each frame and the last state is
 * read after each frame, which leaves both ends of the stretch free. The checks before the search
 * make its unchecked indexing valid.
 */
#include "ml/parakeet/ctc_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace {

constexpr double kImpossible = -std::numeric_limits<double>::infinity();

struct Cell {
    double score = kImpossible;
    // A start of -1 marks a state that no path has reached; such a cell is never extended.
    int start = -1;
};

// Higher score first; between equal scores the later start.
bool better(double score, int start, const Cell& than) {
    return score > than.score || (score == than.score && start > than.start);
}

double logProbability(const std::vector<float>& row, int label) {
    const float value = row[std::size_t(label)];
    return std::isnan(value) ? kImpossible : double(value);
}

}  // namespace

std::optional<CtcKeywordAlignment> alignCtcKeyword(const std::vector<std::vector<float>>& frames,
                                                   const std::vector<int>& tokens, int blankId, int firstFrame,
                                                   int lastFrame) {
    if (tokens.empty() || frames.empty()) return std::nullopt;
    firstFrame = std::max(firstFrame, 0);
    lastFrame = std::min(lastFrame, int(frames.size()) - 1);
    if (firstFrame > lastFrame) return std::nullopt;

    // A path needs one frame per token and one more between equal neighbours.
    int shortest = int(tokens.size());
    // Tokens {5, 5, 7} need 4 frames: three tokens and the blank that separates the two fives.
    for (std::size_t k = 1; k < tokens.size(); ++k) shortest += tokens[k] == tokens[k - 1] ? 1 : 0;
    if (lastFrame - firstFrame + 1 < shortest) return std::nullopt;

    const int highest = std::max(blankId, *std::max_element(tokens.begin(), tokens.end()));
    const int lowest = std::min(blankId, *std::min_element(tokens.begin(), tokens.end()));
    // A negative id would turn into a huge index once cast to std::size_t.
    if (lowest < 0) return std::nullopt;
    for (int f = firstFrame; f <= lastFrame; ++f) {
        if (int(frames[std::size_t(f)].size()) <= highest) return std::nullopt;
    }

    // States: token 0, blank, token 1, blank, ..., token L-1 (even states
    // hold tokens, odd ones the blank between them).
    const int states = 2 * int(tokens.size()) - 1;
    const auto label = [&](int s) { return s % 2 == 0 ? tokens[std::size_t(s / 2)] : blankId; };
    std::vector<Cell> previous(static_cast<std::size_t>(states));
    std::vector<Cell> current(static_cast<std::size_t>(states));
    std::optional<CtcKeywordAlignment> best;
    double bestScore = kImpossible;
    int bestStart = -1;

    for (int f = firstFrame; f <= lastFrame; ++f) {
        const std::vector<float>& row = frames[std::size_t(f)];
        for (int s = 0; s < states; ++s) {
            Cell from;
            if (s == 0) from = {0.0, f};  // the path starts here
            const auto consider = [&](int state) {
                const Cell& cell = previous[std::size_t(state)];
                if (cell.start >= 0 && better(cell.score, cell.start, from)) from = cell;
            };
            consider(s);
            if (s >= 1) consider(s - 1);
            // Skipping the blank is allowed only between different tokens, since equal neighbours
            // without one would merge into a single token.
            if (s >= 2 && s % 2 == 0 && tokens[std::size_t(s / 2)] != tokens[std::size_t(s / 2 - 1)]) consider(s - 2);
            Cell& cell = current[std::size_t(s)];
            if (from.start < 0) {
                cell = Cell{};
                continue;
            }
            cell.score = from.score + logProbability(row, label(s));
            // A path that meets an impossible label is dropped here, so its start cannot be passed
            // on.
            cell.start = cell.score == kImpossible ? -1 : from.start;
        }
        const Cell& end = current[std::size_t(states - 1)];
        // On equal score and start the earlier result stays, which gives the earliest end.
        if (end.start >= 0 && (!best || end.score > bestScore || (end.score == bestScore && end.start > bestStart))) {
            bestScore = end.score;
            bestStart = end.start;
            best = CtcKeywordAlignment{float(end.score), end.start, f};
        }
        // The old row needs no clearing, because each of its cells is assigned on the next frame.
        std::swap(previous, current);
    }
    return best;
}
