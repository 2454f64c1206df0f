// The playback converter behind the isochronous OUT data endpoint: a FIFO that packets
// fill and the DAC's own clock drains.
//
// Life cycle: Configure() when the host selects a streaming alternate setting (the FIFO
// is allocated there, never while streaming), Receive() for every OUT packet, Feedback()
// for every feedback packet, Stop() when the host selects the zero-bandwidth setting.
// Every call first catches the DAC up to `now`: it plays what its clock has consumed
// since the previous call.
//
// Levels, in frames of the current format:
//   target    = 4 ms of the stream rate: where the feedback steers the FIFO
//   capacity  = 2 * target: beyond it packets overrun and their excess is dropped
//   threshold = target / 2: playing starts (and resumes after an underrun) once the FIFO
//               holds this much; until then the DAC plays silence, which is not recorded
//
// Behind the FIFO, the output pipeline (output_pipeline.h) takes 8.125 ms more to bring
// each frame to the analog output: a frame counts as played as it leaves the FIFO (that
// is where its samples are recorded), and as heard once it leaves the pipeline.
//
// Clock: the device's crystal, until the host dictates the rate (FollowHostRate(), in the
// variant with an OUT synchronisation endpoint); from then on the DAC drains the FIFO at
// exactly the host's rate, so a host that sends what it states never starves nor floods
// it however far the crystal is off. Configure() returns the DAC to its crystal.
//
// Feedback: the device's real rate in Q16.16 frames per packet interval, trimmed by the
// FIFO's distance from its target: trim = (target - level) / kFeedbackTimeConstant, in
// frames per second, with the distance clamped to +-target (at most a 4 ms / 125 ms = 3 %
// correction). A host that sends what the feedback says therefore closes the distance
// with a 125 ms time constant and holds the level at the target however far the two
// clocks differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/sched/virtual_time.h"
#include "sim/device/configuration_index.h"
#include "sim/device/frame_clock.h"
#include "sim/device/frame_digest.h"
#include "sim/device/output_pipeline.h"

namespace sim {

struct PlaybackCounters {
    std::uint64_t framesReceived = 0;   // whole frames that reached the FIFO
    std::uint64_t framesPlayed = 0;     // frames the DAC took from the FIFO
    std::uint64_t framesAtOutput = 0;   // of those, frames through the pipeline to the jack
    std::uint64_t underruns = 0;        // times the FIFO ran dry while playing
    std::uint64_t overruns = 0;         // packets that did not fit in whole
    std::uint64_t framesDropped = 0;    // frames those packets lost
    std::uint64_t feedbackSent = 0;     // feedback values reported
    std::uint32_t lastFeedbackQ16 = 0;  // the latest one, Q16.16 frames per packet
};

// Takes played frames as they are played.
using PlayedFramesSink = std::function<void(std::span<const std::uint8_t>)>;

class PlaybackDac {
  public:
    // How many of the first played frames are kept for WavBytes(); the digest covers
    // all of them whatever this says. `sink`, when there is one, gets every played frame.
    explicit PlaybackDac(std::size_t keptFramesLimit, PlayedFramesSink sink = {})
        : keptFramesLimit_(keptFramesLimit), sink_(std::move(sink)) {}

    // Starts a stream of `format` at `rateHz` on a clock `driftPpm` off, with
    // `packetsPerSecond` feedback intervals (1000 at full speed, 8000 at high speed).
    void Configure(const StreamFormat& format, std::uint32_t rateHz, std::int32_t driftPpm,
                   std::uint32_t packetsPerSecond, platform::VirtualTime now);
    // The host left the streaming setting: what the FIFO holds is discarded.
    void Stop();
    bool Active() const { return active_; }

    // One OUT packet's bytes; a trailing partial frame is ignored.
    void Receive(std::span<const std::uint8_t> packet, platform::VirtualTime now);
    // The feedback value to report now, Q16.16 frames per packet interval.
    std::uint32_t Feedback(platform::VirtualTime now);
    // From `now` on, the DAC clocks `framesPerMillisecondQ16` frames per millisecond
    // (Q16.16), the rate the host sent, instead of its crystal. A rate the DAC already
    // follows changes nothing; a new one takes over where the last left off.
    void FollowHostRate(std::uint32_t framesPerMillisecondQ16, platform::VirtualTime now);
    // Whether the host's rate paces the DAC, and that rate (0 while on the crystal).
    bool HostPaced() const { return hostPaced_; }
    std::uint32_t HostRateQ16() const {
        return hostPaced_ ? pacedClock_.FramesPerMillisecondQ16() : 0;
    }

    // Catches the DAC up to `now` without other traffic.
    void Advance(platform::VirtualTime now);

    std::size_t LevelFrames() const { return levelFrames_; }
    std::size_t TargetFrames() const { return targetFrames_; }
    std::size_t CapacityFrames() const { return capacityFrames_; }
    bool Playing() const { return playing_; }
    const PlaybackCounters& Counters() const { return counters_; }
    // Every frame played since the device was made, in order.
    const FrameDigest& PlayedDigest() const { return digest_; }
    // The first played frames (up to the limit given at construction), as bytes.
    const std::vector<std::uint8_t>& KeptFrames() const { return kept_; }
    const StreamFormat& Format() const { return format_; }
    std::uint32_t RateHz() const { return clock_.NominalRateHz(); }

  private:
    static constexpr std::uint32_t kTargetMilliseconds = 4;
    // The output pipeline's depth. A host learns that a transfer reached the device when
    // it completes, one 125 us microframe after its last packet arrived at high speed;
    // hosts allow 12 ms from that completion to the jack. The FIFO's 4 ms and this
    // pipeline's 8 ms and one microframe make exactly that at high speed, the device's
    // own speed; at full speed completions come a whole 1 ms frame late, and a host
    // then sees the output 0.875 ms later than it allows for.
    static constexpr std::uint32_t kPipelineMicroseconds = 8125;
    static constexpr std::int64_t kFeedbackTimeConstantInverseSeconds = 8;  // 1 / 125 ms

    // A frame index up to twice the capacity, back inside the ring: a subtraction where
    // a remainder would divide, twice for every packet.
    std::size_t RingIndex(std::size_t frame) const {
        return frame >= capacityFrames_ ? frame - capacityFrames_ : frame;
    }
    void PlayFrames(std::size_t frames);
    // Clocks the pipeline `played` frames from the FIFO, then `silent` frames of silence.
    void ClockPipeline(std::uint64_t played, std::uint64_t silent);
    // Plays `frames` frames that lie one after another at `run`.
    void PlayRun(const std::uint8_t* run, std::size_t frames);

    const std::size_t keptFramesLimit_;
    const PlayedFramesSink sink_;
    bool active_ = false;
    StreamFormat format_;
    std::size_t bytesPerFrame_ = 0;
    FrameClock clock_;
    PacedFrameClock pacedClock_;  // in place of clock_ while hostPaced_
    bool hostPaced_ = false;
    std::uint32_t packetsPerSecond_ = 1000;
    platform::VirtualTime epoch_ = 0;  // when the clock in use started
    std::int64_t framesClocked_ = 0;   // by that clock since epoch_

    std::vector<std::uint8_t> fifo_;  // capacityFrames_ frames, a ring
    std::size_t capacityFrames_ = 0;
    std::size_t targetFrames_ = 0;
    std::size_t thresholdFrames_ = 0;
    std::size_t readFrame_ = 0;  // ring index of the oldest frame
    std::size_t levelFrames_ = 0;
    bool playing_ = false;
    OutputPipeline pipeline_;

    PlaybackCounters counters_;
    FrameDigest digest_;
    std::vector<std::uint8_t> kept_;
};

}  // namespace sim
