#pragma once

#include <optional>
#include <vector>

// Keyword alignment over CTC log-probabilities: how well a token sequence
// fits somewhere inside a window of frames.
//
// The path is the standard CTC one: each token holds one or more frames, a
// blank may hold frames between two tokens and must do so between two equal
// tokens. The path starts with the first token at any frame of the window
// and ends with the last token at any later (or the same) frame of it; its
// score is the sum of the log-probabilities of the labels it holds, frame by
// frame (Viterbi: the best path, not the sum over paths). Frames of the
// window before and after the path do not count, so the score is that of the
// best-fitting stretch.

struct CtcKeywordAlignment {
    float score = 0;     // sum of log-probabilities, <= 0 for true log-probabilities
    int startFrame = 0;  // the first frame of the path
    int endFrame = 0;    // the last frame of the path (inclusive)

    bool operator==(const CtcKeywordAlignment&) const = default;
};

// The best alignment of `tokens` within frames firstFrame ... lastFrame
// (inclusive, clamped to the frames there are) of `frames` (one row per
// frame, one log-probability per label; `blankId` the blank's column).
// None when there are no tokens, the window holds no frame or is too short
// for the sequence, or a token id or the blank lies outside a row of the
// window. A value that is not a number counts as impossible. Among equally
// good paths the one that starts latest and then ends earliest is given.
std::optional<CtcKeywordAlignment> alignCtcKeyword(const std::vector<std::vector<float>>& frames,
                                                   const std::vector<int>& tokens, int blankId, int firstFrame,
                                                   int lastFrame);
