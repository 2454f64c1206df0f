#include "sim/device/signal_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sim {
namespace {

// A run of frames made at once must be the frames made one by one: the bulk writer of
// the counting pattern lets a frame's last word spill into the next frame, and makes
// frames of up to a word in groups by adding to the group before, so frame sizes that
// are not whole words, the last frames of a run and the frames where an index's upper
// bytes change are where it could go wrong.
TEST(SignalSourceTest, ARunOfFramesIsTheFramesOneByOne) {
    const struct {
        SignalKind kind;
        unsigned channels;
        unsigned subslotBytes;
        unsigned bitResolution;
        std::uint64_t first;
    } cases[] = {
        {SignalKind::kCounting, 2, 2, 16, 0},            // 4-byte frames
        {SignalKind::kCounting, 2, 3, 24, 1'000'003},    // 6: straddles words
        {SignalKind::kCounting, 2, 4, 32, 0xFFFF'FFF0},  // 8: one word, index past 2^32
        {SignalKind::kCounting, 4, 3, 24, 77},           // 12: a word and a part
        {SignalKind::kCounting, 1, 2, 16, 5},            // 2: a word covers four frames
        {SignalKind::kCounting, 1, 3, 24, 11},           // 3: a word spills over two frames
        {SignalKind::kCounting, 6, 4, 32, 9},            // 24: three whole words
        {SignalKind::kCounting, 2, 3, 24, 0xFF'FFF3},    // 6: a carry past the low bytes
        {SignalKind::kCounting, 1, 1, 8, 200},           // 1: eight frames to a word
        {SignalKind::kCounting, 5, 1, 8, 3},             // 5: five words to eight frames
        {SignalKind::kCounting, 7, 1, 8, 250},           // 7: seven words to eight frames
        {SignalKind::kSine, 2, 3, 24, 191},              // made per frame
        {SignalKind::kSilence, 2, 4, 32, 3},
    };
    for (const auto& c : cases) {
        const SignalSource source({.kind = c.kind, .sineHz = 1000, .sineAmplitude = 0.5}, 48000,
                                  c.channels, c.subslotBytes, c.bitResolution);
        const std::size_t frameBytes = std::size_t{c.channels} * c.subslotBytes;
        // Long runs pass many changes of the upper bytes, where runs of whole words made
        // by adding start again.
        for (std::size_t frames : {0, 1, 2, 3, 17, 600}) {
            // A guard byte past the run: the last frame must not spill beyond it.
            std::vector<std::uint8_t> expected(frames * frameBytes + 1, 0xEE);
            for (std::size_t f = 0; f < frames; ++f) {
                source.Frame(c.first + f, std::span(expected).subspan(f * frameBytes, frameBytes));
            }
            std::vector<std::uint8_t> actual(expected.size(), 0xEE);
            source.Frames(c.first, std::span(actual).first(frames * frameBytes));
            EXPECT_EQ(actual, expected)
                << frameBytes << "-byte frames from " << c.first << ", " << frames << " frames";
        }
    }
}

}  // namespace
}  // namespace sim
