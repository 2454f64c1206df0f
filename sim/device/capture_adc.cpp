/*
 * Turns elapsed virtual time into capture frames. Configure() resets the clock, buffer, counters'
 * baseline and stream index. Take() converts time since that start into newly clocked frames,
 * drops the oldest beyond the buffer, and writes as many whole frames as the packet holds.
 * FramesDueBy() computes the same position without changing any state.
 */
#include "sim/device/capture_adc.h"

#include <algorithm>

namespace sim {

void CaptureAdc::Configure(const StreamFormat& format, std::uint32_t rateHz, std::int32_t driftPpm,
                           const SignalSpec& signal, platform::VirtualTime now) {
    active_ = true;
    format_ = format;
    source_ =
        SignalSource(signal, rateHz, format.channels, format.subslotBytes, format.bitResolution);
    clock_ = FrameClock(rateHz, driftPpm);
    epoch_ = now;
    framesClocked_ = 0;
    // For example, 48000 Hz gives 48000 * 8 / 1000 = 384 frames. The floor of 1 keeps a rate under
    // 125 Hz from giving a zero-sized buffer.
    bufferFrames_ = std::max<std::size_t>(1, std::size_t{rateHz} * kBufferMilliseconds / 1000);
    pendingFrames_ = 0;
    nextIndex_ = 0;
}

std::size_t CaptureAdc::Take(std::span<std::uint8_t> packet, platform::VirtualTime now) {
    const std::size_t bytesPerFrame = format_.BytesPerFrame();
    if (!active_ || bytesPerFrame == 0 || now < epoch_) return 0;
    const std::int64_t clocked = clock_.FramesIn(now - epoch_);
    const auto due = static_cast<std::size_t>(clocked - framesClocked_);
    framesClocked_ = clocked;
    counters_.framesProduced += due;
    pendingFrames_ += due;
    // For example, with a 384-frame buffer and 400 frames pending, 16 are lost and the stream
    // index jumps by 16, so the oldest frames are skipped rather than sent late.
    if (pendingFrames_ > bufferFrames_) {
        const std::size_t lost = pendingFrames_ - bufferFrames_;
        ++counters_.overruns;
        counters_.framesDropped += lost;
        nextIndex_ += lost;
        pendingFrames_ = bufferFrames_;
    }
    const std::size_t frames = std::min(pendingFrames_, packet.size() / bytesPerFrame);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::span<std::uint8_t> frame = packet.subspan(i * bytesPerFrame, bytesPerFrame);
        source_.Frame(nextIndex_++, frame);
        digest_.Add(frame);
    }
    pendingFrames_ -= frames;
    counters_.framesSent += frames;
    return frames * bytesPerFrame;
}

std::uint64_t CaptureAdc::FramesDueBy(platform::VirtualTime when) const {
    const std::int64_t clocked =
        active_ ? clock_.FramesIn(std::max(when, epoch_) - epoch_) : framesClocked_;
    // framesProduced counts this configuration's framesClocked_ and every earlier one's.
    return counters_.framesProduced - counters_.framesDropped +
           static_cast<std::uint64_t>(clocked - framesClocked_);
}

}  // namespace sim
