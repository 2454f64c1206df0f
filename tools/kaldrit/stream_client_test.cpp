// The product's KS client classes streaming as a low-latency client does (its own
// thread, overlapped requests with events): every rate and width the device offers at
// both speeds, played and recorded bit for bit while the device's clock drifts either
// way, and a format no pin takes refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/device/default_device.h"
#include "tools/kaldrit/ks_stream_session.h"

namespace kaldrit {
namespace {

// Long enough for the feedback to have worked both ways, short enough for the matrix.
constexpr std::uint64_t kFramesPerSecondDivisor = 10;  // a tenth of a second
// A device clock off by this much either way is within a crystal's tolerance.
constexpr std::int32_t kDriftPpm = 150;

KsStreamReport Stream(platform::UsbSpeed speed, std::uint32_t rateHz, unsigned bits, bool capture,
                      std::int32_t driftPpm, const FrameSource* source,
                      std::uint64_t divisor = kFramesPerSecondDivisor) {
    KsStreamRequest request;
    request.productClient = true;
    request.capture = capture;
    request.speed = speed;
    request.rateHz = rateHz;
    request.bits = bits;
    request.driftPpm = driftPpm;
    request.playSource = source;
    request.adcSignal.kind = sim::SignalKind::kCounting;
    request.captureFrames = rateHz / divisor;
    return RunKsStream(request);
}

// Playback meets the clock slow and fast in turn from one format to the next; a
// recording meets both at every format, as the order in which the ADC's packets and the
// client's reads meet differs.
TEST(ClientStreamTest, EveryRateAndWidthAtBothSpeedsIsBitExactWithDrift) {
    const std::vector<std::string> stopToRunAndBack = {"STOP",  "ACQUIRE", "PAUSE", "RUN",
                                                       "PAUSE", "ACQUIRE", "STOP"};
    unsigned formats = 0;
    for (platform::UsbSpeed speed : {platform::UsbSpeed::kHigh, platform::UsbSpeed::kFull}) {
        for (std::uint32_t rateHz : sim::default_device::SampleRatesHz(speed)) {
            for (unsigned bits : {16u, 24u, 32u}) {
                const std::int32_t playDrift = ++formats % 2 == 0 ? -kDriftPpm : kDriftPpm;
                struct Run {
                    bool capture;
                    std::int32_t drift;
                };
                for (const Run& run :
                     {Run{false, playDrift}, Run{true, -kDriftPpm}, Run{true, kDriftPpm}}) {
                    const FrameSource source =
                        FrameSource::Signal({sim::SignalKind::kCounting}, rateHz, 2, bits,
                                            rateHz / kFramesPerSecondDivisor);
                    const KsStreamReport report =
                        Stream(speed, rateHz, bits, run.capture, run.drift, &source);
                    const std::string what = std::string(run.capture ? "record " : "play ") +
                                             (speed == platform::UsbSpeed::kHigh ? "hs " : "fs ") +
                                             std::to_string(rateHz) + " Hz " +
                                             std::to_string(bits) + " bits " +
                                             std::to_string(run.drift) + " ppm";
                    EXPECT_EQ(report.outcome, KsStreamReport::Outcome::kDone)
                        << what << ": " << report.error;
                    EXPECT_TRUE(report.comparison.bitExact) << what;
                    EXPECT_EQ(report.underruns + report.overruns, 0u) << what;
                    EXPECT_EQ(report.statePath, stopToRunAndBack) << what;
                }
            }
        }
    }
}

// Where the client's buffers fall against the device's packets moves with the clock
// offset, and with it how many buffers end between two looks of the client: each format
// is recorded for a second across offsets from -2500 to +2500 ppm, and must come back
// whole and in order at every one. The sanitizer build sweeps more coarsely.
#ifdef KALDRIT_SANITIZE
constexpr std::int32_t kCaptureDriftStepPpm = 1250;
#else
constexpr std::int32_t kCaptureDriftStepPpm = 250;
#endif

TEST(ClientStreamTest, EveryCaptureFormatIsBitExactAcrossClockOffsets) {
    for (platform::UsbSpeed speed : {platform::UsbSpeed::kHigh, platform::UsbSpeed::kFull}) {
        for (std::uint32_t rateHz : sim::default_device::SampleRatesHz(speed)) {
            for (unsigned bits : {16u, 24u, 32u}) {
                for (std::int32_t drift :
                     sim::default_device::DriftSweepPpm(kCaptureDriftStepPpm)) {
                    const KsStreamReport report =
                        Stream(speed, rateHz, bits, true, drift, nullptr, 1);
                    const std::string what =
                        std::string(speed == platform::UsbSpeed::kHigh ? "hs " : "fs ") +
                        std::to_string(rateHz) + " Hz " + std::to_string(bits) + " bits " +
                        std::to_string(drift) + " ppm";
                    EXPECT_EQ(report.outcome, KsStreamReport::Outcome::kDone)
                        << what << ": " << report.error;
                    EXPECT_TRUE(report.comparison.bitExact) << what;
                    EXPECT_EQ(report.overruns, 0u) << what;
                }
            }
        }
    }
}

TEST(ClientStreamTest, AFormatNoPinTakesIsRefusedBeforeAnyPinIsMade) {
    const FrameSource source =
        FrameSource::Signal({sim::SignalKind::kCounting}, 192000, 2, 24, 19200);
    const KsStreamReport report = Stream(platform::UsbSpeed::kFull, 192000, 24, false, 0, &source);
    EXPECT_EQ(report.outcome, KsStreamReport::Outcome::kFormatNotOffered) << report.error;
    EXPECT_TRUE(report.statePath.empty());
}

}  // namespace
}  // namespace kaldrit
