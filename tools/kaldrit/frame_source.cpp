#include "tools/kaldrit/frame_source.h"

#include <algorithm>

namespace kaldrit {

FrameSource FrameSource::Signal(const sim::SignalSpec& signal, std::uint32_t rateHz,
                                unsigned channels, unsigned bits, std::uint64_t frames) {
    FrameSource source;
    source.signal_ = sim::SignalSource(signal, rateHz, channels, bits / 8, bits);
    source.fromSignal_ = true;
    source.frames_ = frames;
    source.bytesPerFrame_ = std::size_t{channels} * (bits / 8);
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
    if (fromSignal_) {
        for (std::size_t f = 0; f < real; ++f)
            signal_.Frame(first + f, out.subspan(f * bytesPerFrame_, bytesPerFrame_));
    } else if (real > 0) {
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(first * bytesPerFrame_),
                    real * bytesPerFrame_, out.begin());
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(real * bytesPerFrame_),
              out.begin() + static_cast<std::ptrdiff_t>(count * bytesPerFrame_), std::uint8_t{0});
}

std::uint64_t FrameSource::LeadingSilence(std::uint64_t limit) const {
    std::vector<std::uint8_t> frame(bytesPerFrame_);
    const std::uint64_t end = std::min(limit, frames_);
    for (std::uint64_t i = 0; i < end; ++i) {
        Read(i, frame);
        if (std::any_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b != 0; }))
            return i;
    }
    return end;
}

}  // namespace kaldrit
