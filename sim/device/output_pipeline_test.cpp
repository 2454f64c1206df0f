// The output pipeline against a frame-by-frame model of it: every frame that enters
// leaves exactly the depth later, whether the pipeline takes it in a run of its own
// kind, a mixed one, or one longer than the whole depth.
#include "sim/device/output_pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>

namespace sim {
namespace {

// One entry per frame, true for a sample.
class FrameByFrame {
  public:
    explicit FrameByFrame(std::size_t depth) : frames_(depth, false) {}
    std::uint64_t Clock(std::uint64_t samples, std::uint64_t silence) {
        frames_.insert(frames_.end(), samples, true);
        frames_.insert(frames_.end(), silence, false);
        std::uint64_t heard = 0;
        for (std::uint64_t i = 0; i < samples + silence; ++i) {
            heard += frames_.front() ? 1 : 0;
            frames_.pop_front();
        }
        return heard;
    }

  private:
    std::deque<bool> frames_;
};

TEST(OutputPipeline, EveryFrameLeavesOneDepthAfterItEntered) {
    constexpr std::size_t kDepth = 10;
    const struct {
        std::uint64_t samples;
        std::uint64_t silence;
    } steps[] = {
        {0, 4}, {3, 0},  {3, 0},  {3, 0},   // filling: the opening silence leaves first
        {3, 0}, {3, 0},  {3, 0},  {3, 0},   // then nothing but samples inside
        {2, 1}, {3, 0},  {0, 5},  {0, 5},   // a dry spell, and the pipeline full of silence
        {0, 5}, {4, 0},  {1, 20}, {25, 0},  // runs longer than the depth, either kind
        {0, 0}, {25, 0}, {1, 1},  {0, 9},
    };
    OutputPipeline pipeline;
    pipeline.Reset(kDepth);
    FrameByFrame model(kDepth);
    std::uint64_t inside = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto [samples, silence] = steps[i];
        const std::uint64_t heard = model.Clock(samples, silence);
        EXPECT_EQ(pipeline.Clock(samples, silence), heard) << "step " << i;
        inside += samples - heard;
        EXPECT_EQ(pipeline.SamplesInside(), inside) << "step " << i;
    }
    EXPECT_EQ(pipeline.Drain(), inside);
}

}  // namespace
}  // namespace sim
