// What a frame passes through between leaving the DAC's FIFO and reaching the analog
// output: the converter's oversampling interpolation filter, its modulator and the
// output stage behind it. The pipeline is clocked by the DAC's own clock, one frame in
// and one out per tick, so it delays every frame by the same depth; when the FIFO runs
// dry the converter feeds it silence, and the frames ahead still come out on time.
//
// Its depth is why a host must hold its position back further than the FIFO alone:
// a frame the USB transfer delivered reaches the output only after the FIFO's level
// and this pipeline's depth (the DAC sets it, playback_dac.h says why).
//
// Only counts move here: the samples themselves are recorded as they leave the FIFO,
// so nothing about them changes with the depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace sim {

class OutputPipeline {
  public:
    // Empties the pipeline and fills it with `depthFrames` frames of silence.
    void Reset(std::size_t depthFrames);
    // `samples` frames from the FIFO, then `silence` frames of silence, enter; as many
    // leave at the output. Gives how many of those leaving were samples.
    std::uint64_t Clock(std::uint64_t samples, std::uint64_t silence);
    // The samples still inside, all sent to the output at once (the stream ended and
    // the converter plays out what it holds). Gives their count.
    std::uint64_t Drain();

    std::size_t DepthFrames() const { return depthFrames_; }
    // The samples inside, not yet at the output.
    std::uint64_t SamplesInside() const { return samplesInside_; }

  private:
    // Consecutive frames of one kind; the pipeline holds them oldest first.
    struct Run {
        bool samples;
        std::uint64_t frames;
    };
    void Push(bool samples, std::uint64_t frames);
    // Takes `frames` from the output end; gives the samples among them.
    std::uint64_t Pop(std::uint64_t frames);

    std::size_t depthFrames_ = 0;
    std::uint64_t samplesInside_ = 0;
    std::deque<Run> runs_;  // depthFrames_ frames in all between calls
};

}  // namespace sim
