#include "sim/device/output_pipeline.h"

#include <algorithm>

namespace sim {

void OutputPipeline::Reset(std::size_t depthFrames) {
    depthFrames_ = depthFrames;
    samplesInside_ = 0;
    runs_.clear();
    Push(false, depthFrames);
}

std::uint64_t OutputPipeline::Clock(std::uint64_t samples, std::uint64_t silence) {
    // Steady playing (or steady silence), every packet once the pipeline has filled: it
    // holds one run of the kind that enters, and as much of that kind leaves.
    if (runs_.size() == 1 && (runs_.front().samples ? silence == 0 : samples == 0)) return samples;
    Push(true, samples);
    Push(false, silence);
    return Pop(samples + silence);
}

std::uint64_t OutputPipeline::Drain() {
    const std::uint64_t drained = samplesInside_;
    Reset(depthFrames_);
    return drained;
}

void OutputPipeline::Push(bool samples, std::uint64_t frames) {
    if (frames == 0) return;
    if (samples) samplesInside_ += frames;
    if (!runs_.empty() && runs_.back().samples == samples) {
        runs_.back().frames += frames;
    } else {
        runs_.push_back({samples, frames});
    }
}

std::uint64_t OutputPipeline::Pop(std::uint64_t frames) {
    std::uint64_t samples = 0;
    while (frames != 0 && !runs_.empty()) {
        Run& oldest = runs_.front();
        const std::uint64_t taken = std::min(frames, oldest.frames);
        if (oldest.samples) samples += taken;
        oldest.frames -= taken;
        frames -= taken;
        if (oldest.frames == 0) runs_.pop_front();
    }
    samplesInside_ -= samples;
    return samples;
}

}  // namespace sim
