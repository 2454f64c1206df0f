#include "tools/kaldrit/stream_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kaldrit {
namespace {

// 16-bit stereo: four bytes a frame.
constexpr std::size_t kFrameBytes = 4;
constexpr std::uint32_t kRateHz = 48000;
constexpr std::uint64_t kSourceFrames = 1000;

const sim::SignalSpec kCounting{.kind = sim::SignalKind::kCounting};

FrameSource Counting(std::uint64_t frames) {
    return FrameSource::Signal(kCounting, kRateHz, 2, 16, frames);
}

// What a test stream puts out: runs of silence and of source frames.
struct Piece {
    enum Kind { kSilence, kSource } kind;
    std::uint64_t first;  // kSource: the first source frame
    std::uint64_t count;
};

std::vector<std::uint8_t> Assemble(const FrameSource& source, const std::vector<Piece>& pieces) {
    std::vector<std::uint8_t> bytes;
    for (const Piece& piece : pieces) {
        std::vector<std::uint8_t> run(piece.count * kFrameBytes);
        if (piece.kind == Piece::kSource) source.Read(piece.first, run);
        bytes.insert(bytes.end(), run.begin(), run.end());
    }
    return bytes;
}

sim::FrameDigest Digest(const std::vector<std::uint8_t>& bytes) {
    sim::FrameDigest digest;
    for (std::size_t i = 0; i < bytes.size(); i += kFrameBytes)
        digest.Add(std::span(bytes).subspan(i, kFrameBytes));
    return digest;
}

struct PlayedCase {
    const char* name;
    std::vector<Piece> played;
    std::optional<std::size_t> corruptByte;   // flipped in the output
    std::optional<std::uint64_t> keptFrames;  // all when empty
    bool bitExact;
    std::uint64_t lead;
    std::uint64_t sourceFrames;
    std::optional<std::uint64_t> firstDifference;
};

using S = Piece;

const PlayedCase kPlayed[] = {
    {"WholeSourceThenSilence",
     {{S::kSource, 0, kSourceFrames}, {S::kSilence, 0, 30}},
     {},
     {},
     true,
     0,
     kSourceFrames,
     {}},
    // The DAC's silence before the source is allowed for, however long.
    {"SilenceFirst",
     {{S::kSilence, 0, 50}, {S::kSource, 0, kSourceFrames}, {S::kSilence, 0, 30}},
     {},
     {},
     true,
     50,
     kSourceFrames,
     {}},
    // Frame 500 lost: 501 stands where 500 should, and silence where 999 should.
    {"Gap",
     {{S::kSource, 0, 500}, {S::kSource, 501, 499}, {S::kSilence, 0, 30}},
     {},
     {},
     false,
     0,
     kSourceFrames,
     500},
    {"Repeat",
     {{S::kSource, 0, 501}, {S::kSource, 500, 500}, {S::kSilence, 0, 30}},
     {},
     {},
     false,
     0,
     kSourceFrames,
     501},
    // One bit of frame 700, left channel.
    {"FlippedBit",
     {{S::kSource, 0, kSourceFrames}},
     700 * kFrameBytes + 1,
     {},
     false,
     0,
     kSourceFrames,
     700},
    // Every frame played is right, but the source did not all come out.
    {"CutShort", {{S::kSource, 0, 900}}, {}, {}, false, 0, 900, {}},
    // After the source only silence may come.
    {"SoundAfterTheSource",
     {{S::kSource, 0, kSourceFrames}, {S::kSource, 5, 1}},
     {},
     {},
     false,
     0,
     kSourceFrames,
     kSourceFrames},
    // Past the frames kept as bytes the digest still sees the fault, though not where.
    {"FaultPastTheKeptFrames",
     {{S::kSource, 0, kSourceFrames}},
     800 * kFrameBytes,
     600,
     false,
     0,
     kSourceFrames,
     {}},
};

void PrintTo(const PlayedCase& c, std::ostream* out) {
    *out << c.name;
}

class ComparePlayedTest : public ::testing::TestWithParam<PlayedCase> {};

TEST_P(ComparePlayedTest, FindsTheLeadAndEveryFault) {
    const PlayedCase& c = GetParam();
    const FrameSource source = Counting(kSourceFrames);
    std::vector<std::uint8_t> played = Assemble(source, c.played);
    if (c.corruptByte) played[*c.corruptByte] ^= 0x10;
    const std::size_t keptBytes =
        c.keptFrames ? static_cast<std::size_t>(*c.keptFrames * kFrameBytes) : played.size();
    const StreamComparison result =
        ComparePlayed(source, std::span(played).first(keptBytes), Digest(played));
    EXPECT_EQ(result.bitExact, c.bitExact);
    EXPECT_EQ(result.leadFrames, c.lead);
    EXPECT_EQ(result.sourceFrames, c.sourceFrames);
    EXPECT_EQ(result.firstDifference, c.firstDifference);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComparePlayedTest, ::testing::ValuesIn(kPlayed),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that opens with its own silence: the DAC's lead is told apart from it by
// where the first sound falls.
TEST(ComparePlayed, TheSourcesOwnOpeningSilenceIsNotTakenForTheLead) {
    std::vector<std::uint8_t> bytes(10 * kFrameBytes);  // ten silent frames
    const std::vector<std::uint8_t> sound = Assemble(Counting(91), {{S::kSource, 1, 90}});
    bytes.insert(bytes.end(), sound.begin(), sound.end());
    const FrameSource source = FrameSource::Bytes(bytes, kFrameBytes);
    for (std::uint64_t lead : {0u, 25u}) {
        std::vector<std::uint8_t> played(lead * kFrameBytes);
        played.insert(played.end(), bytes.begin(), bytes.end());
        const StreamComparison result = ComparePlayed(source, played, Digest(played));
        EXPECT_TRUE(result.bitExact) << "lead " << lead;
        EXPECT_EQ(result.leadFrames, lead);
    }
}

struct CapturedCase {
    const char* name;
    sim::SignalSpec signal;
    std::vector<Piece> captured;
    std::uint64_t wanted;
    bool bitExact;
    std::uint64_t lead;
    std::optional<std::uint64_t> firstDifference;
};

constexpr std::uint64_t kMaxLead = 1000;

const CapturedCase kCaptured[] = {
    {"FromTheFirstFrame", kCounting, {{S::kSource, 0, 800}}, 800, true, 0, {}},
    {"FromALaterFrame", kCounting, {{S::kSource, 137, 800}}, 800, true, 137, {}},
    {"Gap", kCounting, {{S::kSource, 137, 300}, {S::kSource, 440, 500}}, 800, false, 137, 300},
    {"Repeat", kCounting, {{S::kSource, 0, 300}, {S::kSource, 299, 500}}, 800, false, 0, 300},
    {"FewerThanWanted", kCounting, {{S::kSource, 0, 700}}, 800, false, 0, {}},
    // A lead longer than the stream can have is no lead: the capture is wrong.
    {"BeyondTheLongestLead", kCounting, {{S::kSource, kMaxLead + 1, 800}}, 800, false, 0, 0},
    // A tone repeats every 48 frames at 1 kHz: frame 100 is frame 4 again.
    {"ATonesFirstMatchingPeriod",
     {.kind = sim::SignalKind::kSine, .sineHz = 1000},
     {{S::kSource, 100, 800}},
     800,
     true,
     4,
     {}},
};

void PrintTo(const CapturedCase& c, std::ostream* out) {
    *out << c.name;
}

class CaptureCheckTest : public ::testing::TestWithParam<CapturedCase> {};

TEST_P(CaptureCheckTest, FindsTheLeadAndEveryFault) {
    const CapturedCase& c = GetParam();
    const FrameSource signal = FrameSource::Signal(c.signal, kRateHz, 2, 16, FrameSource::kEndless);
    const std::vector<std::uint8_t> captured = Assemble(signal, c.captured);
    CaptureCheck check(signal, kMaxLead);
    // Delivered in uneven pieces, the first a single frame, as a ring is read.
    const std::size_t pieces[] = {1, 7, 100, 33};
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < captured.size(); ++i) {
        const std::size_t bytes =
            std::min(pieces[i % std::size(pieces)] * kFrameBytes, captured.size() - offset);
        check.Add(std::span(captured).subspan(offset, bytes));
        offset += bytes;
    }
    const StreamComparison result = check.Result(c.wanted);
    EXPECT_EQ(result.bitExact, c.bitExact);
    EXPECT_EQ(result.leadFrames, c.lead);
    EXPECT_EQ(result.sourceFrames, captured.size() / kFrameBytes);
    EXPECT_EQ(result.firstDifference, c.firstDifference);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureCheckTest, ::testing::ValuesIn(kCaptured),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kaldrit
