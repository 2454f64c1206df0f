// The device's sample clocks: how many frames its converters have clocked since the
// clock was (re)started. FrameClock is the device's own crystal, the nominal rate pulled
// by a fixed error in ppm; PacedFrameClock is the rate a host dictates on an OUT
// synchronisation endpoint, which the DAC follows instead of its crystal.
//
// The count is computed in closed form from the elapsed virtual time, never accumulated
// step by step, so no rounding builds up however often or rarely the device is called:
// after an hour the count is exactly floor(rate * (1 + ppm / 1e6) * seconds).
// Integer arithmetic only; valid for rates up to 2^31 Hz and about 250 days of running.
#pragma once

#include <cstdint>

#include "platform/sched/virtual_time.h"

namespace sim {

class FrameClock {
  public:
    FrameClock() = default;
    FrameClock(std::uint32_t nominalRateHz, std::int32_t driftPpm)
        : nominalRateHz_(nominalRateHz), driftPpm_(driftPpm) {}

    std::uint32_t NominalRateHz() const { return nominalRateHz_; }
    std::int32_t DriftPpm() const { return driftPpm_; }

    // The real rate in millionths of a frame per second: rate * (1e6 + ppm).
    std::int64_t MicroFramesPerSecond() const {
        return static_cast<std::int64_t>(nominalRateHz_) * (kMillion + driftPpm_);
    }

    // Frames clocked in `elapsed` (100-ns units, not negative) since the clock started.
    std::int64_t FramesIn(platform::VirtualTime elapsed) const {
        // elapsed = s seconds + t ticks; frames = (Q*s)/1e6 + (Q*t)/1e13 with Q the
        // micro-frames per second, split so that no product leaves 64 bits.
        const std::int64_t q = MicroFramesPerSecond();
        const std::int64_t seconds = elapsed / platform::kSecond;
        const std::int64_t ticks = elapsed % platform::kSecond;
        const std::int64_t perSeconds = q * seconds;
        const std::int64_t whole = perSeconds / kMillion;
        const std::int64_t leftoverMicroFrames = perSeconds % kMillion;
        return whole + (leftoverMicroFrames * platform::kSecond + q * ticks) /
                           (kMillion * platform::kSecond);
    }

  private:
    static constexpr std::int64_t kMillion = 1'000'000;

    std::uint32_t nominalRateHz_ = 0;
    std::int32_t driftPpm_ = 0;
};

// Frames at a rate the host states in Q16.16 frames per millisecond, counted in closed
// form from the moment that rate took effect. The count carries a starting phase (the
// fraction of a frame clocked before), so a clock retimed to a new rate goes on where
// the old one stopped: a host that changes its rate every packet loses nothing to
// rounding, and the frames clocked are exactly the integral of the rates it sent.
// Valid for any rate the wire can carry for about 24 days after each retiming.
class PacedFrameClock {
  public:
    PacedFrameClock() = default;
    explicit PacedFrameClock(std::uint32_t framesPerMillisecondQ16)
        : framesPerMillisecondQ16_(framesPerMillisecondQ16) {}

    std::uint32_t FramesPerMillisecondQ16() const { return framesPerMillisecondQ16_; }

    // Frames clocked in `elapsed` (100-ns units, not negative) since the rate took effect.
    std::int64_t FramesIn(platform::VirtualTime elapsed) const { return Split(elapsed).whole; }

    // The clock at `framesPerMillisecondQ16` that takes over `elapsed` into this one,
    // starting from the fraction of a frame this one had clocked by then.
    PacedFrameClock Retimed(std::uint32_t framesPerMillisecondQ16,
                            platform::VirtualTime elapsed) const {
        PacedFrameClock next(framesPerMillisecondQ16);
        next.phase_ = Split(elapsed).phase;
        return next;
    }

  private:
    // The count is kept in units of 1 / (65536 * ticks per millisecond) of a frame: the
    // rate times the ticks elapsed, with no division until the whole frames are taken.
    static constexpr std::int64_t kUnitsPerFrame = std::int64_t{65536} * platform::kMillisecond;

    struct Count {
        std::int64_t whole;  // frames
        std::int64_t phase;  // the fraction of the next frame, in units
    };

    Count Split(platform::VirtualTime elapsed) const {
        // elapsed = m milliseconds + t ticks; units = rate * (m * ticks per ms + t), with
        // the milliseconds' whole frames taken first so that no product leaves 64 bits.
        const std::int64_t rate = framesPerMillisecondQ16_;
        const std::int64_t perMilliseconds = rate * (elapsed / platform::kMillisecond);
        const std::int64_t units = (perMilliseconds & 0xFFFF) * platform::kMillisecond +
                                   rate * (elapsed % platform::kMillisecond) + phase_;
        return {(perMilliseconds >> 16) + units / kUnitsPerFrame, units % kUnitsPerFrame};
    }

    std::uint32_t framesPerMillisecondQ16_ = 0;
    std::int64_t phase_ = 0;  // units, below kUnitsPerFrame
};

}  // namespace sim
