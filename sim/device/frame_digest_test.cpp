#include "sim/device/frame_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace sim {
namespace {

constexpr std::size_t kFrameBytes = 6;  // 24-bit stereo: frames that straddle words
constexpr std::size_t kFrames = 61;

std::vector<std::uint8_t> Frames() {
    std::vector<std::uint8_t> bytes(kFrames * kFrameBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Adds the frames in runs of the given sizes, in frames, cycling through them.
FrameDigest InRuns(std::span<const std::uint8_t> bytes, std::vector<std::size_t> runs) {
    FrameDigest digest;
    const std::size_t frames = bytes.size() / kFrameBytes;
    for (std::size_t done = 0, r = 0; done < frames; ++r) {
        const std::size_t run = std::min(runs[r % runs.size()], frames - done);
        digest.AddFrames(bytes.subspan(done * kFrameBytes, run * kFrameBytes), run);
        done += run;
    }
    return digest;
}

// The sender and the receiver add frames in runs of their own: the digest must not
// depend on where the runs break, down to a run ending in the middle of a word.
TEST(FrameDigestTest, RunsOfAnySizeGiveOneDigest) {
    const std::vector<std::uint8_t> bytes = Frames();
    const FrameDigest oneByOne = InRuns(bytes, {1});
    const std::vector<std::vector<std::size_t>> splits = {
        {kFrames},     // all at once
        {4},           // 24 bytes: whole words
        {3, 1, 5},     // runs that end inside words
        {7, 60},       // a short run, then the rest
        {2, 2, 9, 1},  // mixed
        {11, 16},      // 66 and 96 bytes: past a whole block of four words, and several
    };
    for (const auto& runs : splits) {
        const FrameDigest digest = InRuns(bytes, runs);
        EXPECT_EQ(digest, oneByOne) << "runs starting " << runs.front();
        EXPECT_EQ(digest.Frames(), kFrames);
    }
}

// What the digest is there to catch, each a small change to the same frames.
TEST(FrameDigestTest, TellsChangedStreamsApart) {
    const std::vector<std::uint8_t> bytes = Frames();
    const FrameDigest original = InRuns(bytes, {kFrames});
    const struct {
        const char* what;
        void (*change)(std::vector<std::uint8_t>&);
    } changes[] = {
        {"one bit of the last byte", [](auto& b) { b.back() ^= 1; }},
        {"one bit of the first byte", [](auto& b) { b.front() ^= 0x80; }},
        {"two frames swapped",
         [](auto& b) {
             std::swap_ranges(b.begin(), b.begin() + kFrameBytes, b.begin() + kFrameBytes);
         }},
        {"a frame dropped",
         [](auto& b) { b.erase(b.begin() + 10 * kFrameBytes, b.begin() + 11 * kFrameBytes); }},
        // Words are dealt round lanes: moves between lanes and within one must both show.
        {"two neighbouring words swapped (two lanes)",
         [](auto& b) { std::swap_ranges(b.begin() + 32, b.begin() + 40, b.begin() + 40); }},
        {"two words a block apart swapped (one lane)",
         [](auto& b) { std::swap_ranges(b.begin() + 32, b.begin() + 40, b.begin() + 64); }},
        {"a frame repeated in place of the next",
         [](auto& b) {
             std::copy_n(b.begin() + 20 * kFrameBytes, kFrameBytes, b.begin() + 21 * kFrameBytes);
         }},
    };
    for (const auto& c : changes) {
        std::vector<std::uint8_t> changed = bytes;
        c.change(changed);
        EXPECT_NE(InRuns(changed, {3, 1, 5}), original) << c.what;
    }
    // A silent tail: zeros that pad the last word must still count as frames.
    std::vector<std::uint8_t> silentTail = bytes;
    silentTail.insert(silentTail.end(), kFrameBytes, 0);
    EXPECT_NE(InRuns(silentTail, {kFrames + 1}), original);
}

// The digest written out from its definition, a word at a time with nothing kept in
// blocks: little-endian words (the last zero-padded) dealt round four lanes, each lane
// from its own start, folded in order. The digest keeps lanes in registers and bytes in
// blocks for speed; this is what it must still compute, so a digest stored by one build
// means the same in the next.
std::uint64_t DefinedHash(std::span<const std::uint8_t> bytes) {
    const auto mix = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * 0x100000001B3ull;
        return hash ^ (hash >> 29);
    };
    constexpr std::uint64_t kBasis = 0xCBF29CE484222325ull;
    std::uint64_t lanes[4] = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
    for (std::size_t k = 0; k * 8 < bytes.size(); ++k) {
        std::uint64_t word = 0;
        for (std::size_t b = 0; b < 8 && k * 8 + b < bytes.size(); ++b)
            word |= std::uint64_t{bytes[k * 8 + b]} << (8 * b);
        lanes[k % 4] = mix(lanes[k % 4], word);
    }
    std::uint64_t hash = kBasis;
    for (std::uint64_t lane : lanes) hash = mix(hash, lane);
    return hash;
}

TEST(FrameDigestTest, ComputesItsDefinition) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    // Empty, inside the first word, one word, a block and a byte, blocks and a partial
    // word, and a long run handed over in uneven pieces.
    for (const std::size_t length : {0, 5, 8, 33, 366, 1000}) {
        const std::span<const std::uint8_t> stream = std::span(bytes).first(length);
        FrameDigest whole;
        whole.AddFrames(stream, 1);
        FrameDigest pieces;
        for (std::size_t done = 0, piece = 1; done < length; done += piece, piece = piece * 3 % 41)
            pieces.AddFrames(stream.subspan(done, std::min(piece, length - done)), 0);
        EXPECT_EQ(whole.Hash(), DefinedHash(stream)) << length << " bytes at once";
        EXPECT_EQ(pieces.Hash(), DefinedHash(stream)) << length << " bytes in pieces";
    }
}

}  // namespace
}  // namespace sim
