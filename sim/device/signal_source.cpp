#include "sim/device/signal_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace sim {

void CountingFrame(std::uint64_t index, std::span<std::uint8_t> frame) {
    // Whole copies of the index's eight bytes (the host is little-endian, as the
    // descriptor layouts insist), then what is left of the frame.
    std::size_t offset = 0;
    for (; offset + sizeof(index) <= frame.size(); offset += sizeof(index))
        std::memcpy(frame.data() + offset, &index, sizeof(index));
    std::memcpy(frame.data() + offset, &index, frame.size() - offset);
}

namespace {

constexpr std::size_t kWord = sizeof(std::uint64_t);

// Frames `first`, `first` + 1, ... of the counting pattern from `frame` up to `end`, one
// at a time in whole-word stores. A frame's last word may spill into the next frame, whose own
// words then overwrite the spill; only where a word would pass `end` is it cut short.
void CountingFramesByWords(std::uint64_t first, std::size_t frameBytes, std::uint8_t* frame,
                           std::uint8_t* end) {
    const std::size_t frames = static_cast<std::size_t>(end - frame) / frameBytes;
    const std::size_t words = (frameBytes + kWord - 1) / kWord;
    const std::size_t spill = words * kWord - frameBytes;
    const std::size_t cutFrames = std::min(frames, (spill + frameBytes - 1) / frameBytes);
    std::uint64_t index = first;
    // The bulk: whole-word stores and nothing to check.
    std::uint8_t* const bulkEnd = end - cutFrames * frameBytes;
    if (words == 1) {
        for (; frame != bulkEnd; ++index, frame += frameBytes) std::memcpy(frame, &index, kWord);
    } else {
        for (; frame != bulkEnd; ++index, frame += frameBytes)
            for (std::size_t w = 0; w < words; ++w) std::memcpy(frame + w * kWord, &index, kWord);
    }
    for (; frame != end; ++index, frame += frameBytes) {
        for (std::size_t offset = 0; offset < frameBytes; offset += kWord) {
            std::uint8_t* word = frame + offset;
            const auto room = static_cast<std::size_t>(end - word);
            std::memcpy(word, &index, std::min(room, kWord));
        }
    }
}

void StoreWord(std::uint8_t* at, std::uint64_t word) {
    std::memcpy(at, &word, kWord);
}

// `groups` groups of one word (`word`, `step`) or three words (`word`..`word` + 2,
// `step`..`step` + 2) from `out` on, each `step` more than the one before, starting from
// `word` + `step`. Spelt out word by word, so every word stays in a register.
void AddGroupsOfOneWord(std::uint8_t* out, std::size_t groups, const std::uint64_t* word,
                        const std::uint64_t* step) {
    std::uint64_t w = word[0];
    const std::uint64_t add = step[0];
    for (; groups != 0; --groups, out += kWord) StoreWord(out, w += add);
}
void AddGroupsOfThreeWords(std::uint8_t* out, std::size_t groups, const std::uint64_t* word,
                           const std::uint64_t* step) {
    std::uint64_t w0 = word[0], w1 = word[1], w2 = word[2];
    const std::uint64_t add0 = step[0], add1 = step[1], add2 = step[2];
    for (; groups != 0; --groups, out += 3 * kWord) {
        StoreWord(out, w0 += add0);
        StoreWord(out + kWord, w1 += add1);
        StoreWord(out + 2 * kWord, w2 += add2);
    }
}

}  // namespace

void CountingFrames(std::uint64_t first, std::size_t frameBytes, std::span<std::uint8_t> out) {
    if (frameBytes == 0) return;
    const std::size_t frames = out.size() / frameBytes;
    std::uint8_t* const end = out.data() + frames * frameBytes;
    std::uint8_t* frame = out.data();
    std::uint64_t index = first;
    if (frameBytes > kWord) {
        CountingFramesByWords(index, frameBytes, frame, end);
        return;
    }
    // Frames of up to a word (the usual stereo formats) go in groups that fill whole
    // words: `group` frames, `words` words. Within a stretch of 256 frames whose indices
    // share all but their lowest byte, a group differs from the one before only in the first
    // byte of each frame, which is `group` more: each word is the previous group's plus
    // a constant, with no carry. Groups start at indices that are multiples of `group`,
    // which divides 256, so no group straddles a change of the upper bytes.
    const std::size_t group = kWord / std::gcd(frameBytes, kWord);
    const std::size_t words = group * frameBytes / kWord;  // at most 7
    const std::size_t head = std::min<std::size_t>(frames, (group - index % group) % group);
    CountingFramesByWords(index, frameBytes, frame, frame + head * frameBytes);
    frame += head * frameBytes;
    index += head;
    std::uint64_t step[kWord] = {};
    for (std::size_t f = 0; f < group; ++f) {
        const std::size_t offset = f * frameBytes;
        step[offset / kWord] += std::uint64_t{group} << (8 * (offset % kWord));
    }
    const std::size_t groupBytes = group * frameBytes;
    std::size_t groupsLeft = static_cast<std::size_t>(end - frame) / groupBytes;
    while (groupsLeft != 0) {
        // The first group of this stretch of 256 made frame by frame, then the rest of the
        // stretch by adding.
        std::uint64_t word[kWord];
        CountingFramesByWords(index, frameBytes, frame, frame + groupBytes);
        std::memcpy(word, frame, groupBytes);
        const std::size_t groups = std::min(groupsLeft, (256 - index % 256) / group);
        switch (words) {  // the usual counts unrolled: 1 (2-, 4- and 8-byte frames), 3 (6)
            case 1:
                AddGroupsOfOneWord(frame + groupBytes, groups - 1, word, step);
                break;
            case 3:
                AddGroupsOfThreeWords(frame + groupBytes, groups - 1, word, step);
                break;
            default:
                for (std::size_t g = 1; g < groups; ++g) {
                    std::uint8_t* const at = frame + g * groupBytes;
                    for (std::size_t w = 0; w < words; ++w) {
                        word[w] += step[w];
                        std::memcpy(at + w * kWord, &word[w], kWord);
                    }
                }
        }
        frame += groups * groupBytes;
        index += groups * group;
        groupsLeft -= groups;
    }
    CountingFramesByWords(index, frameBytes, frame, end);
}

SignalSource::SignalSource(SignalSpec spec, std::uint32_t rateHz, unsigned channels,
                           unsigned subslotBytes, unsigned bitResolution)
    : spec_(spec),
      rateHz_(rateHz),
      channels_(channels),
      subslotBytes_(subslotBytes),
      bitResolution_(bitResolution) {}

void SignalSource::Frame(std::uint64_t index, std::span<std::uint8_t> frame) const {
    switch (spec_.kind) {
        case SignalKind::kSilence:
            std::fill(frame.begin(), frame.end(), std::uint8_t{0});
            return;
        case SignalKind::kCounting:
            CountingFrame(index, frame);
            return;
        case SignalKind::kSine:
            break;
    }
    // The phase is taken from the frame index modulo the tone's period in frames, so a
    // long run does not lose precision in the argument.
    const std::uint64_t phaseFrames = (index * spec_.sineHz) % rateHz_;
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(phaseFrames) / rateHz_;
    const double fullScale = std::ldexp(1.0, static_cast<int>(bitResolution_) - 1) - 1.0;
    const auto sample =
        static_cast<std::int64_t>(std::lround(spec_.sineAmplitude * fullScale * std::sin(phase)));
    // Significant bits sit at the top of the subslot; the bits below are zero.
    const int shift = static_cast<int>(8 * subslotBytes_ - bitResolution_);
    const auto slot = static_cast<std::uint64_t>(sample) << shift;
    for (unsigned channel = 0; channel < channels_; ++channel)
        for (unsigned b = 0; b < subslotBytes_; ++b)
            frame[channel * subslotBytes_ + b] = static_cast<std::uint8_t>(slot >> (8 * b));
}

void SignalSource::Frames(std::uint64_t first, std::span<std::uint8_t> out) const {
    const std::size_t frameBytes = std::size_t{channels_} * subslotBytes_;
    if (frameBytes == 0) return;
    const std::size_t frames = out.size() / frameBytes;
    switch (spec_.kind) {
        case SignalKind::kSilence:
            std::fill_n(out.begin(), frames * frameBytes, std::uint8_t{0});
            return;
        case SignalKind::kCounting:
            CountingFrames(first, frameBytes, out.first(frames * frameBytes));
            return;
        case SignalKind::kSine:
            break;
    }
    for (std::size_t f = 0; f < frames; ++f)
        Frame(first + f, out.subspan(f * frameBytes, frameBytes));
}

}  // namespace sim
