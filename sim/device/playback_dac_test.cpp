// The DAC's output pipeline: a frame is heard a fixed depth after it leaves the FIFO,
// the pipeline keeps moving on silence when the FIFO runs dry, and what it holds when
// the stream ends plays out.
#include <gtest/gtest.h>

#include <vector>

#include "sim/device/playback_dac.h"

namespace sim {
namespace {

using platform::kMillisecond;

// 48 kHz: the pipeline is 8.125 ms deep, 390 frames; the FIFO starts playing at 2 ms
// (96 frames) and holds at most 8 ms (384 frames).
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kDepth = 390;
constexpr StreamFormat kFormat{2, 3, 24};

TEST(PlaybackDac, FramesReachTheOutputOnePipelineDepthAfterTheyLeaveTheFifo) {
    PlaybackDac dac(0);
    dac.Configure(kFormat, kRate, 0, 1000, 0);
    // 6 ms of frames at once: playing starts, and the FIFO then drains at 48 a ms.
    const std::vector<std::uint8_t> packet(288 * kFormat.BytesPerFrame());
    dac.Receive(packet, 0);
    struct Check {
        platform::VirtualTime at;
        std::uint64_t played;  // frames out of the FIFO
        std::uint64_t heard;   // frames out of the pipeline
    } checks[] = {
        {5 * kMillisecond, 240, 0},     // still behind the pipeline's 390 frames of silence
        {8 * kMillisecond, 288, 0},     // the FIFO ran dry at 6 ms: silence follows
        {14 * kMillisecond, 288, 282},  // 672 clocked, 390 of them still inside
        {15 * kMillisecond, 288, 288},  // the silence pushed the last frame out
    };
    for (const Check& check : checks) {
        dac.Advance(check.at);
        EXPECT_EQ(dac.Counters().framesPlayed, check.played) << check.at;
        EXPECT_EQ(dac.Counters().framesAtOutput, check.heard) << check.at;
    }
    EXPECT_EQ(dac.Counters().underruns, 1u);
}

TEST(PlaybackDac, WhatThePipelineHoldsPlaysOutWhenTheStreamEnds) {
    for (const bool reconfigure : {false, true}) {
        PlaybackDac dac(0);
        dac.Configure(kFormat, kRate, 0, 1000, 0);
        const std::vector<std::uint8_t> packet(200 * kFormat.BytesPerFrame());
        dac.Receive(packet, 0);
        dac.Advance(2 * kMillisecond);  // 96 frames out of the FIFO, none heard yet
        ASSERT_EQ(dac.Counters().framesAtOutput, 0u);
        if (reconfigure) {
            dac.Configure(kFormat, kRate, 0, 1000, 2 * kMillisecond);
        } else {
            dac.Stop();
        }
        EXPECT_EQ(dac.Counters().framesAtOutput, 96u) << "reconfigured: " << reconfigure;
        EXPECT_EQ(dac.Counters().framesAtOutput, dac.Counters().framesPlayed);
    }
}

}  // namespace
}  // namespace sim
