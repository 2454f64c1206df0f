// The session under unplugs: the device goes at seeded random points of play and of
// record, from before the driver has come up to the middle of the stream, and every
// run must end with the device fault said plainly, on a machine that finishes (no
// livelock, no verifier report) with no pool block left.
#include "tools/kaldrit/usb_session.h"

#include <gtest/gtest.h>

#include <random>

namespace kaldrit {
namespace {

using platform::kMillisecond;
using platform::kSecond;
using platform::VirtualTime;

// Points per direction. Each run streams kRunSeconds, so a point falls before the
// source is through; an unplugged run takes milliseconds of real time.
constexpr int kUnplugPoints = 200;
constexpr double kRunSeconds = 0.1;
constexpr std::uint64_t kSeed = 2026;
// A run ends this soon after the unplug: the session gives a stream that stopped
// moving five seconds, and the closing is quick.
constexpr VirtualTime kEndsWithin = 6 * kSecond;

UsbStreamRequest Request(bool capture, const FrameSource& source) {
    UsbStreamRequest request;
    request.capture = capture;
    request.rateHz = 48000;
    request.bits = 24;
    request.channels = 2;
    if (capture) {
        request.captureFrames = static_cast<std::uint64_t>(kRunSeconds * request.rateHz);
    } else {
        request.playSource = &source;
    }
    return request;
}

class UnplugAnywhere : public ::testing::TestWithParam<bool> {};

TEST_P(UnplugAnywhere, EndsEveryRunWithTheDeviceFault) {
    const bool capture = GetParam();
    const FrameSource source =
        FrameSource::Signal({.kind = sim::SignalKind::kCounting}, 48000, 2, 24,
                            static_cast<std::uint64_t>(kRunSeconds * 48000));
    std::mt19937_64 random(kSeed + capture);
    std::uniform_int_distribution<VirtualTime> point(
        1, static_cast<VirtualTime>(kRunSeconds * kSecond) - 1);
    for (int i = 0; i < kUnplugPoints; ++i) {
        UsbStreamRequest request = Request(capture, source);
        const VirtualTime at = point(random);
        request.faults.unplugAt = at;
        const UsbStreamReport report = RunUsbStream(request);
        const std::string where = "unplugged at " + platform::FormatVirtualTime(at);
        ASSERT_EQ(report.outcome, UsbStreamReport::Outcome::kDeviceFault)
            << where << ": " << report.error;
        EXPECT_EQ(
            report.error.find("the device was unplugged at " + platform::FormatVirtualTime(at)), 0u)
            << report.error;
        EXPECT_LE(report.finishedAt, at + kEndsWithin) << where;
        EXPECT_EQ(report.faults.unpluggedAt, at);
    }
}

INSTANTIATE_TEST_SUITE_P(Session, UnplugAnywhere, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Record" : "Play"; });

}  // namespace
}  // namespace kaldrit
