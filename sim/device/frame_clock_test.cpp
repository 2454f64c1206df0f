#include "sim/device/frame_clock.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using platform::kMillisecond;
using platform::kSecond;

struct ClockCase {
    std::uint32_t rateHz;
    std::int32_t driftPpm;
    platform::VirtualTime elapsed;
    std::int64_t frames;  // floor(rate * (1 + ppm / 1e6) * seconds)
};

TEST(FrameClockTest, CountsExactFramesForAnyElapsedTime) {
    const ClockCase cases[] = {
        {44100, 0, kSecond, 44100},
        {44100, 0, kMillisecond / 2, 22},                     // 22.05
        {48000, 1, kMillisecond, 48},                         // 48.000048
        {44100, 1000, 3600 * kSecond, 158'918'760},           // an hour, 1000 ppm fast
        {44100, -1000, 3600 * kSecond, 158'601'240},          // an hour, 1000 ppm slow
        {384000, 1000, 3600 * kSecond + 1, 1'383'782'400},    // 1 tick adds 0.0384 frame
        {384000, 1000, 24 * 3600 * kSecond, 33'210'777'600},  // a day at the top rate
        {44100, 0, 0, 0},
    };
    for (const ClockCase& c : cases) {
        EXPECT_EQ(FrameClock(c.rateHz, c.driftPpm).FramesIn(c.elapsed), c.frames)
            << c.rateHz << " Hz " << c.driftPpm << " ppm after " << c.elapsed;
    }
}

struct PacedCase {
    std::uint32_t framesPerMillisecondQ16;
    platform::VirtualTime elapsed;
    std::int64_t frames;  // floor(rate / 65536 * milliseconds)
};

TEST(PacedFrameClockTest, CountsTheHostsRateExactly) {
    const PacedCase cases[] = {
        {48 << 16, kSecond, 48000},
        {0x2C1999, kSecond, 44099},               // 44.1 kHz as the host encodes it: 44099.99
        {0x2C1999, kMillisecond / 2, 22},         // 22.05 in half a millisecond
        {0x2C1999, 3600 * kSecond, 158'759'967},  // an hour: no drift beyond the encoding
        {0xFFFFFFFF, 24 * 86400 * kSecond,        // the largest wire value for 24 days
         135'895'449'568'359},
        {0x2C1999, 0, 0},
    };
    for (const PacedCase& c : cases) {
        EXPECT_EQ(PacedFrameClock(c.framesPerMillisecondQ16).FramesIn(c.elapsed), c.frames)
            << std::hex << c.framesPerMillisecondQ16 << std::dec << " after " << c.elapsed;
    }
}

TEST(PacedFrameClockTest, RetimingCarriesTheFractionOfAFrame) {
    // A host switching between 44.1 and 48 frames per ms every 125 us for a second: the
    // frames clocked are the integral of its rates, floor(4000 * 125 us * (a + b)) =
    // 46049.995. Dropping the fraction at each switch would lose thousands.
    constexpr std::uint32_t kRates[] = {0x2C1999, 48 << 16};
    constexpr platform::VirtualTime kStep = 125 * platform::kMicrosecond;
    PacedFrameClock clock(kRates[0]);
    std::int64_t frames = 0;
    for (int step = 1; step <= 8000; ++step) {
        frames += clock.FramesIn(kStep);
        clock = clock.Retimed(kRates[step % 2], kStep);
    }
    EXPECT_EQ(frames, 46'049);
}

}  // namespace
}  // namespace sim
