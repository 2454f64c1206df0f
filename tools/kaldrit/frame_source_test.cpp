#include "tools/kaldrit/frame_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kaldrit {
namespace {

// A tone's source copies one period of the tone instead of computing each sample: any
// read, from any place in the period and across its end, must give the frames the
// signal makes, and silence past the source's end.
TEST(FrameSourceTest, AToneReadsAsTheSignalFromAnyPlace) {
    const struct {
        std::uint32_t rateHz;
        std::uint32_t toneHz;
        unsigned bits;
        std::uint64_t frames;  // the source's length
        std::uint64_t first;   // where the read starts
        std::size_t count;     // frames read
    } cases[] = {
        {48000, 1000, 16, 10'000, 0, 100},           // period 48 frames: two whole periods and more
        {44100, 1000, 24, 10'000, 437, 20},          // period 441: across the period's end
        {192000, 1000, 24, 1'000'000, 999'990, 30},  // the read passes the source's end
        {48000, 997, 32, 200'000, 95'990, 40},       // period 48000: the second period's start
        {48000, 0, 16, 100, 3, 5},                   // no tone: a period of one frame
    };
    for (const auto& c : cases) {
        const sim::SignalSpec tone{.kind = sim::SignalKind::kSine, .sineHz = c.toneHz};
        const FrameSource source = FrameSource::Signal(tone, c.rateHz, 2, c.bits, c.frames);
        const sim::SignalSource signal(tone, c.rateHz, 2, c.bits / 8, c.bits);
        const std::size_t frameBytes = source.BytesPerFrame();
        std::vector<std::uint8_t> expected(c.count * frameBytes, 0);
        for (std::size_t f = 0; f < c.count && c.first + f < c.frames; ++f) {
            signal.Frame(c.first + f, std::span(expected).subspan(f * frameBytes, frameBytes));
        }
        std::vector<std::uint8_t> actual(expected.size(), 0xEE);
        source.Read(c.first, actual);
        EXPECT_EQ(actual, expected)
            << c.rateHz << " Hz, " << c.toneHz << " Hz tone from " << c.first;
    }
}

// The leading-silence search reads in chunks; silence that ends on either side of a
// chunk's edge, or that the limit cuts short, is counted exactly.
TEST(FrameSourceTest, LeadingSilenceIsCountedExactly) {
    constexpr std::size_t kFrameBytes = 4;
    const struct {
        std::uint64_t silent;  // silent frames before the first sound
        std::uint64_t limit;
        std::uint64_t expected;
    } cases[] = {
        {0, 5000, 0},       {1023, 5000, 1023}, {1024, 5000, 1024},
        {1025, 5000, 1025}, {3000, 2000, 2000},  // the limit comes first
        {4096, 9000, 4096},                      // silent to the source's end: its length
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(4096 * kFrameBytes, 0);
        for (std::size_t i = c.silent * kFrameBytes; i < bytes.size(); ++i) bytes[i] = 1;
        // The sound starts on the frame's last byte, so a search that rounds wrongly shows.
        if (c.silent < 4096) bytes[c.silent * kFrameBytes] = 0;
        const FrameSource source = FrameSource::Bytes(bytes, kFrameBytes);
        EXPECT_EQ(source.LeadingSilence(c.limit), c.expected) << c.silent << " silent frames";
    }
}

}  // namespace
}  // namespace kaldrit
