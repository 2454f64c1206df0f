#include "sim/device/signal_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace sim {

void CountingFrame(std::uint64_t index, std::span<std::uint8_t> frame) {
    // Whole copies of the index's eight bytes (the host is little-endian, as the
    // descriptor layouts insist), then what is left of the frame.
    std::size_t offset = 0;
    for (; offset + sizeof(index) <= frame.size(); offset += sizeof(index))
        std::memcpy(frame.data() + offset, &index, sizeof(index));
    std::memcpy(frame.data() + offset, &index, frame.size() - offset);
}

void CountingFrames(std::uint64_t first, std::size_t frameBytes, std::span<std::uint8_t> out) {
    if (frameBytes == 0) return;
    const std::size_t frames = out.size() / frameBytes;
    std::uint8_t* const end = out.data() + frames * frameBytes;
    // Whole words, as CountingFrame writes them; a frame's last word may spill into
    // the next frame, whose own words then overwrite the spill. Only where a word would
    // pass the end of the run is it cut short, which concerns the last frames alone:
    // those whose spill reaches past the end.
    constexpr std::size_t kWord = sizeof(std::uint64_t);
    const std::size_t words = (frameBytes + kWord - 1) / kWord;
    const std::size_t spill = words * kWord - frameBytes;
    const std::size_t cutFrames = std::min(frames, (spill + frameBytes - 1) / frameBytes);
    std::uint8_t* frame = out.data();
    std::uint64_t index = first;
    // The bulk: whole-word stores and nothing to check, a frame of up to eight bytes
    // (the usual stereo formats) in a single store.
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
