#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A stretch of a recording's samples, shared by whoever reads it. The
// recording is read once into one buffer; the whole recording, each of its
// segments and each piece of a retry are views of that buffer, never copies,
// and every view keeps the buffer alive while it is held (work handed to
// another thread takes a view along). The buffer goes with its last view, so
// nothing keeps a recording's samples once the transcription that read it
// and the work it started have ended.
//
// A view is immutable and cheap to copy; it may be read from any thread.
// Work on another thread that should not hold the buffer beyond its own
// end moves its view into a local first (`const SampleView held =
// std::move(captured);`), so that the view goes before the work reports
// back, whether it returns or throws.
class SampleView {
public:
    SampleView() = default;
    // Takes the buffer over (moved in: no copy).
    SampleView(std::vector<float> samples)  // NOLINT: a buffer is a view of all of itself
        : buffer_(std::make_shared<const std::vector<float>>(std::move(samples))), view_(*buffer_) {}
    SampleView(const SampleView&) = default;
    SampleView& operator=(const SampleView&) = default;
    // A view moved from is empty.
    SampleView(SampleView&& other) noexcept
        : buffer_(std::move(other.buffer_)), view_(std::exchange(other.view_, std::span<const float>())) {}
    SampleView& operator=(SampleView&& other) noexcept {
        buffer_ = std::move(other.buffer_);
        view_ = std::exchange(other.view_, std::span<const float>());
        return *this;
    }
    // A view of all of a buffer shared with others.
    explicit SampleView(std::shared_ptr<const std::vector<float>> buffer)
        : buffer_(std::move(buffer)), view_(buffer_ ? std::span<const float>(*buffer_) : std::span<const float>()) {}

    // `count` samples from `offset` on, within this view. Throws
    // std::out_of_range when they do not lie inside it.
    SampleView slice(std::size_t offset, std::size_t count) const {
        if (offset > view_.size() || count > view_.size() - offset) {
            throw std::out_of_range("samples [" + std::to_string(offset) + ", +" + std::to_string(count) +
                                    ") lie outside a view of " + std::to_string(view_.size()) + " samples");
        }
        SampleView part;
        part.buffer_ = buffer_;
        part.view_ = view_.subspan(offset, count);
        return part;
    }

    std::span<const float> span() const { return view_; }
    operator std::span<const float>() const { return view_; }  // NOLINT: a view reads as its samples
    const float* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    auto begin() const { return view_.begin(); }
    auto end() const { return view_.end(); }
    float operator[](std::size_t index) const { return view_[index]; }

    // A copy of the samples, for a consumer that needs a buffer of its own.
    std::vector<float> copy() const { return std::vector<float>(view_.begin(), view_.end()); }

private:
    std::shared_ptr<const std::vector<float>> buffer_;
    std::span<const float> view_;
};
