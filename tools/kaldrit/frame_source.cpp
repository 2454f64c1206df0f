#include "tools/kaldrit/frame_source.h"

#include <algorithm>
#include <numeric>

namespace kaldrit {
namespace {

// The most memory one period of a tone may take; a longer one is made frame by frame.
// (A period is at most one second of frames, a few megabytes at the highest rates.)
constexpr std::size_t kMaxPeriodBytes = 16u << 20;

// Frames a silence search reads at a time.
constexpr std::size_t kSearchChunkFrames = 1024;

}  // namespace

FrameSource FrameSource::Signal(const sim::SignalSpec& signal, std::uint32_t rateHz,
                                unsigned channels, unsigned bits, std::uint64_t frames) {
    FrameSource source;
    source.signal_ = sim::SignalSource(signal, rateHz, channels, bits / 8, bits);
    source.kind_ = Kind::kSignal;
    source.frames_ = frames;
    source.bytesPerFrame_ = std::size_t{channels} * (bits / 8);
    if (signal.kind == sim::SignalKind::kSine && rateHz != 0 && source.bytesPerFrame_ != 0) {
        // A tone's frame depends on its index only through index * hz mod rate, so it
        // repeats every rate / gcd(rate, hz) frames.
        const std::size_t periodFrames = rateHz / std::gcd(rateHz, signal.sineHz);
        if (periodFrames * source.bytesPerFrame_ <= kMaxPeriodBytes) {
            source.bytes_.resize(periodFrames * source.bytesPerFrame_);
            source.signal_.Frames(0, source.bytes_);
            source.kind_ = Kind::kPeriodic;
        }
    }
    return source;
}

FrameSource FrameSource::Bytes(std::vector<std::uint8_t> bytes, std::size_t bytesPerFrame) {
    FrameSource source;
    source.frames_ = bytesPerFrame == 0 ? 0 : bytes.size() / bytesPerFrame;
    bytes.resize(source.frames_ * bytesPerFrame);
    source.bytes_ = std::move(bytes);
    source.bytesPerFrame_ = bytesPerFrame;
    return source;
}

void FrameSource::Read(std::uint64_t first, std::span<std::uint8_t> out) const {
    const std::size_t count = bytesPerFrame_ == 0 ? 0 : out.size() / bytesPerFrame_;
    const std::uint64_t available = first < frames_ ? frames_ - first : 0;
    const std::size_t real = static_cast<std::size_t>(std::min<std::uint64_t>(count, available));
    const std::span<std::uint8_t> frames = out.first(real * bytesPerFrame_);
    switch (kind_) {
        case Kind::kSignal:
            signal_.Frames(first, frames);
            break;
        case Kind::kBytes:
            std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(first * bytesPerFrame_),
                        frames.size(), frames.begin());
            break;
        case Kind::kPeriodic: {
            // From the first frame's place in the period, a run to the period's end,
            // then whole periods from its start.
            std::size_t offset =
                static_cast<std::size_t>(first % (bytes_.size() / bytesPerFrame_)) * bytesPerFrame_;
            for (std::size_t done = 0; done < frames.size();) {
                const std::size_t run = std::min(bytes_.size() - offset, frames.size() - done);
                std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), run,
                            frames.begin() + static_cast<std::ptrdiff_t>(done));
                done += run;
                offset = 0;
            }
            break;
        }
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(real * bytesPerFrame_),
              out.begin() + static_cast<std::ptrdiff_t>(count * bytesPerFrame_), std::uint8_t{0});
}

std::uint64_t FrameSource::LeadingSilence(std::uint64_t limit) const {
    const std::uint64_t end = std::min(limit, frames_);
    if (bytesPerFrame_ == 0) return end;
    std::vector<std::uint8_t> chunk(kSearchChunkFrames * bytesPerFrame_);
    for (std::uint64_t first = 0; first < end; first += kSearchChunkFrames) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kSearchChunkFrames, end - first));
        const std::span<std::uint8_t> bytes = std::span(chunk).first(count * bytesPerFrame_);
        Read(first, bytes);
        const auto sound =
            std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
        if (sound != bytes.end())
            return first + static_cast<std::uint64_t>(sound - bytes.begin()) / bytesPerFrame_;
    }
    return end;
}

}  // namespace kaldrit
