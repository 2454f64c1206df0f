// The device unplugged at any moment of play or record through a stream, whatever
// statuses the stack gives its transfers then: the engines stop on their own, count nothing that
// did not cross the wire, the pin's writer is told the device is gone instead of finding room
// without end, and closing the stream leaves nothing behind.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "driver/usb/data_endpoint.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/testing/stream_test_fixture.h"
#include "driver/usb/usb_stream.h"
#include "sim/device/default_device.h"

namespace {

using platform::kMillisecond;
using platform::Nt;
using platform::VirtualTime;
namespace dd = sim::default_device;

constexpr std::uint64_t kUnplugSeed = 15;
constexpr int kUnplugPoints = 200;
// The unplug falls anywhere from the start (its pipe resets included) to this much
// later, at microsecond resolution, so it meets every phase of a (micro)frame.
constexpr VirtualTime kUnplugWindow = 40 * kMillisecond;
// The hub notices a device gone up to 32 frames after it left; until then its
// transfers fail on the wire.
constexpr VirtualTime kNoticeAllowance = 40 * kMillisecond;
constexpr ULONG kRate = 48000;
constexpr ULONG kFrameBytes = 4;  // 16-bit stereo at alternate setting 1

struct UnplugCase {
    const char* name;
    bool capture;
};

class Unplug : public StreamTest, public ::testing::WithParamInterface<UnplugCase> {
  protected:
    // Inside a running body: one stream, started, the device unplugged `after` later.
    void PlayOrRecordUntilUnplugged(VirtualTime after) {
        const bool capture = GetParam().capture;
        Build();
        UsbStream* stream = NewStream();
        ASSERT_EQ(
            Nt{SetStreamFormat(stream, capture ? dd::kCaptureInterface : dd::kPlaybackInterface, 1,
                               1, kRate, 2, 16, false, capture, 8)},
            Nt{STATUS_SUCCESS});
        DataEndpoint* data = stream->Data();
        ASSERT_NE(data, nullptr);

        // The pin: a writer tops the ring up every millisecond until it is full; a
        // reader empties it. A writer that never finds the ring full is stuck.
        bool told = false;
        bool stuck = false;
        scheduler_.Spawn("pin", [&] {
            std::vector<std::uint8_t> chunk(kFrameBytes * 480);
            while (!stop_ && !told && !stuck) {
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                if (capture) {
                    stream->Read(nullptr, stream->Ring().Capacity(), true);
                } else {
                    for (int round = 0;; ++round) {
                        ULONG taken = 0;
                        const NTSTATUS status =
                            stream->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &taken);
                        if (!NT_SUCCESS(status)) {
                            EXPECT_EQ(Nt{status}, Nt{STATUS_DEVICE_NOT_CONNECTED});
                            told = true;
                        }
                        if (told || taken == 0) break;
                        // The ring holds 100 ms: far fewer rounds fill it.
                        if (round == 1000) {
                            stuck = true;
                            break;
                        }
                    }
                }
                KeLowerIrql(irql);
                SleepFor(kMillisecond);
            }
        });

        const VirtualTime start = static_cast<VirtualTime>(KeQueryInterruptTime());
        Sim().Disconnect(start + after);
        const NTSTATUS started = stream->Start();
        if (NT_SUCCESS(started)) SleepFor(after + kNoticeAllowance);
        EXPECT_FALSE(stuck) << "the writer found room without end";
        EXPECT_TRUE(data->IsDeviceGone());
        if (!capture) {
            EXPECT_TRUE(told || !NT_SUCCESS(started)) << "the writer was not told";
        }
        // Nothing is counted that went out after the hub noticed the device gone (until
        // then a transfer the wire fails counts in the position, as a damaged one does).
        const std::uint64_t frames = data->BytesCompleted() / kFrameBytes;
        EXPECT_LE(frames, kRate * ((after + kNoticeAllowance) / kMillisecond + 1) / 1000);
        framesMoved_ += frames;
        EXPECT_EQ(Nt{stream->Stop()}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{stream->Start()}, Nt{STATUS_DEVICE_NOT_CONNECTED});
        Finish();
        StopDevice();
        EXPECT_EQ(kernel_.pool().Counters(kObjectTag).blocksOutstanding(), 0u)
            << kernel_.pool().LeakReport();
        EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), 0u)
            << kernel_.pool().LeakReport();
    }

    std::uint64_t framesMoved_ = 0;  // over every point
};

TEST_P(Unplug, AtRandomPointsEndsWithTheDeviceGoneAndNothingLeft) {
    std::mt19937_64 random(kUnplugSeed);
    for (int point = 0; point < kUnplugPoints && !HasFailure(); ++point) {
        const auto after = static_cast<VirtualTime>(random() % (kUnplugWindow / 10)) * 10;
        SCOPED_TRACE("unplugged " + platform::FormatVirtualTime(after) + " after the start");
        stop_ = false;
        Plug({});
        // Each point meets the stack's removal statuses in another of its choices: which
        // a transfer queued at the hub's notice gets, which a submission gets after it,
        // and how long the hub takes.
        Host().SeedStatuses(static_cast<std::uint64_t>(point));
        RunOk([&] { PlayOrRecordUntilUnplugged(after); });
    }
    // About 20 ms of audio a point, on average: the streams did stream.
    EXPECT_GT(framesMoved_, std::uint64_t{kUnplugPoints} * kRate / 1000 * 10);
}

INSTANTIATE_TEST_SUITE_P(PlayAndRecord, Unplug,
                         ::testing::Values(UnplugCase{"Play", false}, UnplugCase{"Record", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
