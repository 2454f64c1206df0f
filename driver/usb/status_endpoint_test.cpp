// The status endpoint's reader stopped at the very moment a status word comes back: the
// completion that brings it may be about to send the transfer again when Stop marks the
// reader stopping and cancels. Each stop runs under a stress seed of its own, so the
// two meet at many different points; the device sends nothing after the word, so a
// transfer sent again after the cancel would never come back by itself.
#include <gtest/gtest.h>

#include "driver/usb/status_endpoint.h"
#include "driver/usb/testing/stream_test_fixture.h"
#include "sim/device/front_panel.h"

namespace {

using platform::Nt;
using platform::VirtualTime;

TEST_F(StreamTest, StoppingTheStatusReaderAsAWordComesBackEndsAtOnce) {
    constexpr int kStops = 64;
    constexpr VirtualTime kFirstWord = 20 * platform::kMillisecond;
    // Far longer than a stop may take: a stop still waiting at the next word has hung.
    constexpr VirtualTime kGap = 100 * platform::kMillisecond;
    // A stop ends within a few polls of the endpoint, whatever it met.
    constexpr VirtualTime kStopBound = 30 * platform::kMillisecond;
    sim::FrontPanelPlan plan;
    for (int i = 0; i < kStops; ++i) plan.knob.push_back({kFirstWord + i * kGap, -1.0 - i % 40});
    Plug({.speed = platform::UsbSpeed::kHigh, .frontPanel = plan});
    RunOk([&] { Build(); });
    for (int i = 0; i < kStops; ++i) {
        scheduler_.SetStressSeed(static_cast<std::uint64_t>(i + 1));
        RunOk([&] {
            StatusEndpoint reader;
            ASSERT_EQ(Nt{reader.Start(function_->Device(), function_)}, Nt{STATUS_SUCCESS});
            ASSERT_TRUE(reader.Reading());
            SleepFor(kFirstWord + i * kGap - scheduler_.Now());
            const VirtualTime start = scheduler_.Now();
            reader.Stop();
            EXPECT_LT(scheduler_.Now() - start, kStopBound) << "stress seed " << i + 1;
            EXPECT_FALSE(reader.Reading());
        });
    }
    scheduler_.SetStressSeed(std::nullopt);
    RunOk([&] { Finish(); });
}

}  // namespace
