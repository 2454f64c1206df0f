// Power transitions of the whole audio function on the default device: leaving full
// power parks every streaming interface, coming back restores alternate settings, pipe
// handles, the sampling frequency and every cached control, and streams play again.
#include <gtest/gtest.h>

#include <vector>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/testing/stream_test_fixture.h"
#include "driver/usb/usb_stream.h"
#include "platform/usb/usb_audio.h"

namespace {

using platform::kMillisecond;
using platform::Nt;
using namespace usb_audio;
namespace dd = sim::default_device;

// This is the state the tests leave full power for. Any state other than kFullPower pauses running
// engines and selects alternate setting 0.
constexpr ULONG kD3 = 4;
// This is the wIndex of a class request to the playback feature unit: the unit ID is in the high
// byte and the control interface number in the low byte. Requests() matches recorded requests
// against it.
constexpr USHORT kPlaybackFeatureIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;

class PowerTest : public StreamTest {
  protected:
    // Every later transition then starts from full power, with the current alternate settings
    // selected.
    void BuildAtFullPower() {
        Build();
        ASSERT_EQ(Nt{function_->SetPowerState(kFullPower)}, Nt{STATUS_SUCCESS});
    }
    // Opening a stream selects alternate setting 1 at 48000 Hz. This is the selection and rate
    // that the return to full power has to put back.
    UsbStream* Open(UCHAR interfaceNumber, bool capture) {
        UsbStream* stream = NewStream();
        EXPECT_EQ(
            Nt{SetStreamFormat(stream, interfaceNumber, 1, 1, 48000, 2, 16, false, capture, 8)},
            Nt{STATUS_SUCCESS});
        return stream;
    }
    FeatureUnit* PlaybackFeature() const {
        return static_cast<FeatureUnit*>(
            function_->ControlInterface()->FindEntity(dd::kPlaybackFeatureUnitId));
    }
    // The values are the wValue of each recorded control request that matches the type, request
    // and index, in wire order, so a test checks both which controls were sent and in what order.
    std::vector<USHORT> Requests(UCHAR requestType, UCHAR request, USHORT index) const {
        std::vector<USHORT> values;
        for (const WireRequest& r : Wire()) {
            if (r.setup.bmRequestType == requestType && r.setup.bRequest == request &&
                r.setup.wIndex == index) {
                values.push_back(r.setup.wValue);
            }
        }
        return values;
    }
};

TEST_F(PowerTest, ReturningToFullPowerPutsTheDeviceBackAsTheDriverLeftIt) {
    Plug({});
    RunOk([&] {
        BuildAtFullPower();
        UsbStream* playback = Open(dd::kPlaybackInterface, false);
        Open(dd::kCaptureInterface, true);
        // The unit takes a 4-byte value. The device later reads -10 × 256, so this word is 256
        // times the device's value.
        LONG level = -10 * 65536;
        ASSERT_EQ(Nt{PlaybackFeature()->SetControl(kControlCurrent, FU_VOLUME_CONTROL, 1, &level,
                                                   sizeof level, kSendToDevice | kStoreInCache)},
                  Nt{STATUS_SUCCESS});

        // Power-down parks both streaming interfaces at setting 0 while the driver keeps setting 1
        // as current.
        ASSERT_EQ(Nt{function_->SetPowerState(kD3)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 0);
        EXPECT_EQ(Sim().AlternateSetting(dd::kCaptureInterface), 0);
        // The driver still knows where it was.
        StreamingInterface* streaming = function_->FindStreamingInterface(dd::kPlaybackInterface);
        EXPECT_EQ(streaming->CurrentAlternateSetting(), 1);
        EXPECT_EQ(streaming->PowerState(), kD3);
        EXPECT_EQ(function_->PowerState(), kD3);

        // Powered down, the device forgets its volume.
        USHORT zero = 0;
        // This write goes straight to the device and bypasses the cache, so the volume that comes
        // back after power-up can only have come from the feature unit's cache.
        ULONG transferred = 0;
        ASSERT_EQ(Nt{function_->Device()->ClassInterfaceRequest(
                      SET_CUR, FU_VOLUME_CONTROL << 8 | 1, kPlaybackFeatureIndex, &zero, 2,
                      &transferred, RequestDirection::kHostToDevice)},
                  Nt{STATUS_SUCCESS});

        // Clearing the wire leaves only the requests made by the return to full power.
        ClearWire();
        ASSERT_EQ(Nt{function_->SetPowerState(kFullPower)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 1);
        EXPECT_EQ(Sim().AlternateSetting(dd::kCaptureInterface), 1);
        EXPECT_EQ(Sim().Controls().FeatureValue(dd::kPlaybackFeatureUnitId, FU_VOLUME_CONTROL, 1),
                  -10 * 256);
        // Every declared control of the unit, and the rate to both data endpoints.
        EXPECT_EQ(Requests(0x21, SET_CUR, kPlaybackFeatureIndex),
                  (std::vector<USHORT>{FU_MUTE_CONTROL << 8 | 0, FU_VOLUME_CONTROL << 8 | 1,
                                       FU_VOLUME_CONTROL << 8 | 2}));
        // Each data endpoint must get at least one class request addressed to it (wIndex is the
        // endpoint address). Every such request must carry the current sampling frequency.
        for (const UCHAR endpoint : {dd::kPlaybackDataEndpoint, dd::kCaptureDataEndpoint}) {
            SCOPED_TRACE(int{endpoint});
            bool sent = false;
            for (const WireRequest& r : Wire()) {
                if (r.setup.bmRequestType != 0x22 || r.setup.wIndex != endpoint) continue;
                EXPECT_EQ(r.setup.wValue, CS_SAM_FREQ_CONTROL << 8);
                EXPECT_EQ(r.out, (std::vector<std::uint8_t>{0x80, 0xBB, 0x00}));
                sent = true;
            }
            EXPECT_TRUE(sent);
        }
        // The engines took the handles of the new selection.
        const USBD_INTERFACE_INFORMATION* information = nullptr;
        ASSERT_EQ(Nt{function_->Device()->FindInterfaceInformation(dd::kPlaybackInterface, 1,
                                                                   &information)},
                  Nt{STATUS_SUCCESS});
        for (ULONG i = 0; i < information->NumberOfPipes; ++i) {
            if (information->Pipes[i].EndpointAddress == dd::kPlaybackDataEndpoint) {
                // Selecting the interface again gives new pipe handles. An engine that kept the
                // old handle would send on a pipe that no longer exists.
                EXPECT_EQ(playback->Data()->Pipe().PipeHandle, information->Pipes[i].PipeHandle);
            }
        }

        // A transition to where the function already is sends nothing.
        ClearWire();
        // The streaming interfaces return early when the state is unchanged, and the test expects
        // no request at all from the function.
        ASSERT_EQ(Nt{function_->SetPowerState(kFullPower)}, Nt{STATUS_SUCCESS});
        EXPECT_TRUE(Wire().empty());

        // And the stream plays again.
        Feed(playback);
        ASSERT_EQ(Nt{playback->Start()}, Nt{STATUS_SUCCESS});
        SleepFor(50 * kMillisecond);
        Sim().AdvanceTo(scheduler_.Now());
        EXPECT_GT(Sim().Dac().Counters().framesReceived, 0u);
        // No packet may reach an endpoint while its interface is at setting 0.
        EXPECT_EQ(Sim().PacketsToInactiveEndpoints(), 0u);
        Finish();
    });
}

// The function leaves full power while its streams run: the engines stop sending before
// the streaming interfaces go to their zero-bandwidth setting (nothing is on a pipe the
// selection closes), and start again when it comes back, both ways.
TEST_F(PowerTest, StreamsRunningAcrossAPowerDownStopFirstAndGoOnAfter) {
    Plug({});
    RunOk([&] {
        BuildAtFullPower();
        UsbStream* playback = Open(dd::kPlaybackInterface, false);
        UsbStream* capture = Open(dd::kCaptureInterface, true);
        Feed(playback);
        ASSERT_EQ(Nt{playback->Start()}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{capture->Start()}, Nt{STATUS_SUCCESS});
        SleepFor(20 * kMillisecond);

        // The running engines stop sending before setting 0 is selected. The ones that were
        // running are marked to start again.
        ASSERT_EQ(Nt{function_->SetPowerState(kD3)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 0);
        SleepFor(20 * kMillisecond);
        Sim().AdvanceTo(scheduler_.Now());
        const std::uint64_t played = Sim().Dac().Counters().framesReceived;
        const ULONGLONG captured = capture->Data()->BytesCompleted();

        ASSERT_EQ(Nt{function_->SetPowerState(kFullPower)}, Nt{STATUS_SUCCESS});
        SleepFor(50 * kMillisecond);
        Sim().AdvanceTo(scheduler_.Now());
        // At 48 frames a millisecond, 40 of the 50 ms slept gives 1920 frames. This only holds if
        // playback started again.
        EXPECT_GT(Sim().Dac().Counters().framesReceived, played + 48 * 40);
        // Capture frames are 4 bytes, so 40 ms is 4 × 48 × 40 = 7680 bytes.
        EXPECT_GT(capture->Data()->BytesCompleted(), captured + 4 * 48 * 40);
        EXPECT_EQ(Sim().PacketsToInactiveEndpoints(), 0u);
        Finish();
    });
}

TEST_F(PowerTest, LeavingFullPowerCatchesUpWithAPendingChangeOnly) {
    Plug({});
    RunOk([&] {
        BuildAtFullPower();
        ClearWire();
        // This status word names the playback feature unit, so the unit has a pending change when
        // power goes down.
        const UCHAR word[2] = {0x80, dd::kPlaybackFeatureUnitId};
        DispatchStatusWords(function_, 1, word, nullptr);
        ASSERT_EQ(Nt{function_->SetPowerState(kD3)}, Nt{STATUS_SUCCESS});
        // The changed unit is read again; nothing is written to any unit.
        EXPECT_FALSE(Requests(0xA1, GET_CUR, kPlaybackFeatureIndex).empty());
        EXPECT_TRUE(Requests(0x21, SET_CUR, kPlaybackFeatureIndex).empty());
        EXPECT_EQ(PlaybackFeature()->pendingStatus, 0);
        EXPECT_EQ(PlaybackFeature()->powerState, kD3);
        Finish();
    });
}

}  // namespace
