// Whether what came out of a stream is its source, bit for bit.
//
// A stream may start late: the DAC plays silence until its buffer has filled, and a
// capture begins with whatever frame the ADC has ready when the first packet is asked
// for. The checks allow for that lead, and only for that: once the source has begun,
// every frame must follow in order, so a gap, a repeat or a changed sample anywhere
// makes the stream not bit-exact.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sim/device/frame_digest.h"
#include "tools/kaldrit/frame_source.h"

namespace kaldrit {

struct StreamComparison {
    bool bitExact = false;
    // Played: silent frames before the source began. Captured: source frames that went
    // by before the first one captured.
    std::uint64_t leadFrames = 0;
    // Output frames in the source's place: after the lead, up to the source's length.
    std::uint64_t sourceFrames = 0;
    // The first output frame that is not what it should be, when it lies where the
    // frames are at hand.
    std::optional<std::uint64_t> firstDifference;
};

// What the DAC played should be silence, the whole source, then silence again (what
// the player sent while the stream closed). `kept` holds the first frames it played;
// `played` is the digest of all of them, which covers the frames not kept.
StreamComparison ComparePlayed(const FrameSource& source, std::span<const std::uint8_t> kept,
                               const sim::FrameDigest& played);

// Checks captured frames as they arrive against the signal the ADC digitises.
class CaptureCheck {
  public:
    // The first captured frame may be any of the signal's first `maxLeadFrames` + 1.
    CaptureCheck(const FrameSource& signal, std::uint64_t maxLeadFrames);

    // The next captured frames, in the signal's format.
    void Add(std::span<const std::uint8_t> frames);
    // The verdict once `wanted` frames should have been captured.
    StreamComparison Result(std::uint64_t wanted) const;

  private:
    // The lead at which the first frames of `frames` match the signal, or nullopt.
    std::optional<std::uint64_t> FindLead(std::span<const std::uint8_t> frames) const;

    const FrameSource& signal_;
    std::uint64_t maxLeadFrames_;
    std::optional<std::uint64_t> lead_;
    std::uint64_t captured_ = 0;
    std::optional<std::uint64_t> firstDifference_;
};

}  // namespace kaldrit
