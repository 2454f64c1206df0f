// Frames of audio in one sample format, read by position: a signal made on demand (a
// tone, the counting pattern, silence) or samples held in memory (an audio file). The
// player takes what it sends from one, and the checks take what the output should be
// from one.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sim/device/signal_source.h"

namespace kaldrit {

class FrameSource {
  public:
    static constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

    // `frames` frames of `signal` at `rateHz`, `channels` samples of `bits` (16, 24 or 32,
    // in as many bytes) each.
    static FrameSource Signal(const sim::SignalSpec& signal, std::uint32_t rateHz,
                              unsigned channels, unsigned bits, std::uint64_t frames);
    // The frames packed in `bytes`, `bytesPerFrame` each; a partial frame at the end
    // is left out.
    static FrameSource Bytes(std::vector<std::uint8_t> bytes, std::size_t bytesPerFrame);

    std::uint64_t Frames() const { return frames_; }
    std::size_t BytesPerFrame() const { return bytesPerFrame_; }
    // Writes frames first, first + 1, ... into `out` (whole frames); past the end
    // they are silence.
    void Read(std::uint64_t first, std::span<std::uint8_t> out) const;
    // Frames from the start that are all zero bytes, counting no further than `limit`.
    std::uint64_t LeadingSilence(std::uint64_t limit) const;

  private:
    FrameSource() = default;

    // Frames come from the signal, made on demand (the counting pattern, silence); from
    // `bytes_` as they stand (a file); or from `bytes_` holding one period of a
    // periodic signal (a tone), which costs a copy instead of a sine per sample.
    enum class Kind { kSignal, kBytes, kPeriodic };

    sim::SignalSource signal_;
    std::vector<std::uint8_t> bytes_;  // a file's frames, or one period of the signal
    Kind kind_ = Kind::kBytes;
    std::uint64_t frames_ = 0;
    std::size_t bytesPerFrame_ = 0;
};

}  // namespace kaldrit
