#include "tools/kaldrit/stream_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kaldrit {
namespace {

bool IsSilent(std::span<const std::uint8_t> frame) {
    return std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0; });
}

// Frames a lead search compares before it settles on a lead: enough that a periodic
// signal cannot line up by chance at a wrong place unless it is the same frames there.
constexpr std::size_t kLeadMatchFrames = 64;

}  // namespace

StreamComparison ComparePlayed(const FrameSource& source, std::span<const std::uint8_t> kept,
                               const sim::FrameDigest& played) {
    StreamComparison result;
    const std::size_t frameBytes = source.BytesPerFrame();
    if (frameBytes == 0) return result;
    const std::uint64_t keptFrames = kept.size() / frameBytes;
    const std::uint64_t playedFrames = played.Frames();

    // The DAC's silence and the source's own opening silence run together; the first
    // sound tells them apart.
    std::uint64_t silentKept = 0;
    while (silentKept < keptFrames && IsSilent(kept.subspan(silentKept * frameBytes, frameBytes)))
        ++silentKept;
    const std::uint64_t sourceSilence = source.LeadingSilence(silentKept);
    const std::uint64_t lead = silentKept - sourceSilence;

    // The expected output a chunk at a time: silence for the lead, then the source,
    // then silence again (the source reads as silence past its end).
    constexpr std::uint64_t kChunkFrames = 4096;
    sim::FrameDigest expected;
    std::vector<std::uint8_t> chunk(kChunkFrames * frameBytes);
    for (std::uint64_t first = 0; first < playedFrames; first += kChunkFrames) {
        const std::uint64_t count = std::min(kChunkFrames, playedFrames - first);
        const std::span<std::uint8_t> bytes = std::span(chunk).first(count * frameBytes);
        const std::uint64_t silent = first < lead ? std::min(count, lead - first) : 0;
        std::fill_n(bytes.begin(), silent * frameBytes, std::uint8_t{0});
        if (silent < count) source.Read(first + silent - lead, bytes.subspan(silent * frameBytes));
        expected.AddFrames(bytes, count);
        if (result.firstDifference || first >= keptFrames) continue;
        const std::uint64_t compared = std::min(count, keptFrames - first);
        const std::uint8_t* output = kept.data() + first * frameBytes;
        if (std::memcmp(bytes.data(), output, compared * frameBytes) == 0) continue;
        std::uint64_t f = 0;
        while (std::memcmp(bytes.data() + f * frameBytes, output + f * frameBytes, frameBytes) == 0)
            ++f;
        result.firstDifference = first + f;
    }
    result.leadFrames = lead;
    result.sourceFrames = std::min(source.Frames(), playedFrames > lead ? playedFrames - lead : 0);
    result.bitExact =
        !result.firstDifference && expected == played && result.sourceFrames == source.Frames();
    return result;
}

CaptureCheck::CaptureCheck(const FrameSource& signal, std::uint64_t maxLeadFrames)
    : signal_(signal), maxLeadFrames_(maxLeadFrames) {}

std::optional<std::uint64_t> CaptureCheck::FindLead(std::span<const std::uint8_t> frames) const {
    const std::size_t frameBytes = signal_.BytesPerFrame();
    const std::size_t compared = std::min(frames.size() / frameBytes, kLeadMatchFrames);
    std::vector<std::uint8_t> expected(compared * frameBytes);
    for (std::uint64_t lead = 0; lead <= maxLeadFrames_; ++lead) {
        // The first frame alone rules out nearly every lead, and costs one frame.
        signal_.Read(lead, std::span(expected).first(frameBytes));
        if (std::memcmp(expected.data(), frames.data(), frameBytes) != 0) continue;
        signal_.Read(lead, expected);
        if (std::memcmp(expected.data(), frames.data(), expected.size()) == 0) return lead;
    }
    return std::nullopt;
}

void CaptureCheck::Add(std::span<const std::uint8_t> frames) {
    const std::size_t frameBytes = signal_.BytesPerFrame();
    const std::size_t count = frameBytes == 0 ? 0 : frames.size() / frameBytes;
    if (count == 0) return;
    if (!lead_) {
        lead_ = FindLead(frames);
        if (!lead_) {
            lead_ = 0;
            firstDifference_ = 0;
        }
    }
    std::vector<std::uint8_t> expected(count * frameBytes);
    signal_.Read(*lead_ + captured_, expected);
    if (!firstDifference_) {
        for (std::size_t f = 0; f < count; ++f) {
            if (std::memcmp(expected.data() + f * frameBytes, frames.data() + f * frameBytes,
                            frameBytes) != 0) {
                firstDifference_ = captured_ + f;
                break;
            }
        }
    }
    captured_ += count;
}

StreamComparison CaptureCheck::Result(std::uint64_t wanted) const {
    StreamComparison result;
    result.leadFrames = lead_.value_or(0);
    result.sourceFrames = captured_;
    result.firstDifference = firstDifference_;
    result.bitExact = !firstDifference_ && captured_ == wanted;
    return result;
}

}  // namespace kaldrit
