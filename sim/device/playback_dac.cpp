#include "sim/device/playback_dac.h"

#include <algorithm>

namespace sim {

void PlaybackDac::Configure(const StreamFormat& format, std::uint32_t rateHz, std::int32_t driftPpm,
                            std::uint32_t packetsPerSecond, platform::VirtualTime now) {
    // Whatever an earlier stream left in the pipeline plays out.
    counters_.framesAtOutput += pipeline_.Drain();
    pipeline_.Reset(std::size_t{rateHz} * kPipelineMicroseconds / 1'000'000);
    active_ = true;
    format_ = format;
    bytesPerFrame_ = format.BytesPerFrame();
    clock_ = FrameClock(rateHz, driftPpm);
    hostPaced_ = false;
    packetsPerSecond_ = packetsPerSecond;
    epoch_ = now;
    framesClocked_ = 0;
    targetFrames_ = std::max<std::size_t>(1, std::size_t{rateHz} * kTargetMilliseconds / 1000);
    capacityFrames_ = 2 * targetFrames_;
    thresholdFrames_ = std::max<std::size_t>(1, targetFrames_ / 2);
    fifo_.assign(capacityFrames_ * bytesPerFrame_, 0);
    readFrame_ = 0;
    levelFrames_ = 0;
    playing_ = false;
}

void PlaybackDac::Stop() {
    // The converter plays out what it holds as the stream ends.
    counters_.framesAtOutput += pipeline_.Drain();
    active_ = false;
    levelFrames_ = 0;
    playing_ = false;
}

void PlaybackDac::Advance(platform::VirtualTime now) {
    if (!active_ || now < epoch_) return;
    const std::int64_t clocked =
        hostPaced_ ? pacedClock_.FramesIn(now - epoch_) : clock_.FramesIn(now - epoch_);
    const auto due = static_cast<std::size_t>(clocked - framesClocked_);
    framesClocked_ = clocked;
    if (due == 0) return;
    if (!playing_) {
        ClockPipeline(0, due);
        return;
    }
    if (due > levelFrames_) {
        // Ran dry: play what there is, then silence until the FIFO refills to the
        // threshold. One event however long the silence lasts.
        const std::size_t left = levelFrames_;
        PlayFrames(left);
        ClockPipeline(left, due - left);
        playing_ = false;
        ++counters_.underruns;
        return;
    }
    PlayFrames(due);
    ClockPipeline(due, 0);
}

void PlaybackDac::ClockPipeline(std::uint64_t played, std::uint64_t silent) {
    counters_.framesAtOutput += pipeline_.Clock(played, silent);
}

void PlaybackDac::PlayFrames(std::size_t frames) {
    // Out of the ring in at most two runs: up to its end, then from its start.
    const std::size_t firstRun = std::min(frames, capacityFrames_ - readFrame_);
    PlayRun(fifo_.data() + readFrame_ * bytesPerFrame_, firstRun);
    if (firstRun < frames) PlayRun(fifo_.data(), frames - firstRun);
    readFrame_ = RingIndex(readFrame_ + frames);
    levelFrames_ -= frames;
    counters_.framesPlayed += frames;
}

void PlaybackDac::PlayRun(const std::uint8_t* run, std::size_t frames) {
    const std::span<const std::uint8_t> bytes(run, frames * bytesPerFrame_);
    digest_.AddFrames(bytes, frames);
    const std::size_t keptLimitBytes = keptFramesLimit_ * bytesPerFrame_;
    if (kept_.size() < keptLimitBytes) {
        const std::size_t keep = std::min(bytes.size(), keptLimitBytes - kept_.size());
        kept_.insert(kept_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    if (sink_ && frames != 0) sink_(bytes);
}

void PlaybackDac::Receive(std::span<const std::uint8_t> packet, platform::VirtualTime now) {
    if (!active_ || bytesPerFrame_ == 0) return;
    Advance(now);
    const std::size_t frames = packet.size() / bytesPerFrame_;
    const std::size_t accepted = std::min(frames, capacityFrames_ - levelFrames_);
    if (accepted < frames) {
        ++counters_.overruns;
        counters_.framesDropped += frames - accepted;
    }
    // Into the ring in at most two runs: up to its end, then from its start.
    const std::size_t writeFrame = RingIndex(readFrame_ + levelFrames_);
    const std::size_t firstRun = std::min(accepted, capacityFrames_ - writeFrame);
    std::copy_n(packet.data(), firstRun * bytesPerFrame_,
                fifo_.data() + writeFrame * bytesPerFrame_);
    std::copy_n(packet.data() + firstRun * bytesPerFrame_, (accepted - firstRun) * bytesPerFrame_,
                fifo_.data());
    levelFrames_ += accepted;
    counters_.framesReceived += accepted;
    if (!playing_ && levelFrames_ >= thresholdFrames_) playing_ = true;
}

std::uint32_t PlaybackDac::Feedback(platform::VirtualTime now) {
    Advance(now);
    // Real rate per packet interval, Q16.16: micro-frames per second * 2^16 / (1e6 * pps).
    const std::int64_t nominalQ16 =
        (clock_.MicroFramesPerSecond() << 16) / (std::int64_t{1'000'000} * packetsPerSecond_);
    const auto target = static_cast<std::int64_t>(targetFrames_);
    const std::int64_t distance =
        std::clamp(target - static_cast<std::int64_t>(levelFrames_), -target, target);
    const std::int64_t trimQ16 =
        distance * kFeedbackTimeConstantInverseSeconds * 65536 / packetsPerSecond_;
    const auto value = static_cast<std::uint32_t>(std::max<std::int64_t>(0, nominalQ16 + trimQ16));
    ++counters_.feedbackSent;
    counters_.lastFeedbackQ16 = value;
    return value;
}

void PlaybackDac::FollowHostRate(std::uint32_t framesPerMillisecondQ16, platform::VirtualTime now) {
    if (!active_ || now < epoch_) return;
    if (hostPaced_ && pacedClock_.FramesPerMillisecondQ16() == framesPerMillisecondQ16) return;
    Advance(now);
    // The new clock starts at `now`. Leaving the crystal drops the fraction of a frame
    // it had clocked, once per stream; between host rates the fraction carries over.
    pacedClock_ = hostPaced_ ? pacedClock_.Retimed(framesPerMillisecondQ16, now - epoch_)
                             : PacedFrameClock(framesPerMillisecondQ16);
    hostPaced_ = true;
    epoch_ = now;
    framesClocked_ = 0;
}

}  // namespace sim
