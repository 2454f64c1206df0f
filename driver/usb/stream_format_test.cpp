// Formats on the device: claims and their arbitration, the waiting stream, the
// sampling-frequency control, and the ring and engines a format is given.
#include "driver/usb/stream_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/testing/stream_test_fixture.h"
#include "driver/usb/usb_stream.h"
#include "platform/usb/usb_audio.h"

namespace {

using platform::kMillisecond;
using platform::Nt;
using platform::UsbSpeed;
namespace dd = sim::default_device;

// Advances virtual time by `duration`; the tests use it to let the simulated device take packets
// between checks.
void Sleep(platform::VirtualTime duration) {
    SleepFor(duration);
}

// Helpers fixed on the default device's playback interface, plus filters over the requests the
// fixture records on the wire.
class StreamFormatTest : public StreamTest {
  protected:
    // Sets a stereo playback format with no rate hint and 8 transfers, at 48 kHz and 16-bit host
    // samples unless given; the caller's priority decides any contest for the interface.
    NTSTATUS Playback(UsbStream* stream, UCHAR alternate, ULONG priority, ULONG rate = 48000,
                      ULONG hostBits = 16) {
        return SetStreamFormat(stream, dd::kPlaybackInterface, alternate, priority, rate, 2,
                               hostBits, false, false, 8);
    }
    StreamingInterface* PlaybackInterface() const {
        return function_->FindStreamingInterface(dd::kPlaybackInterface);
    }
    // Counts SET_INTERFACE requests to the playback interface for one alternate setting, adding
    // each comparison as 0 or 1; a release followed by a forced resume selects 0 twice, so it
    // counts 2 for setting 0.
    std::size_t SetInterfaceRequests(UCHAR alternate) const {
        std::size_t n = 0;
        for (const WireRequest& r : Wire()) {
            n += r.setup.bRequest == USB_REQUEST_SET_INTERFACE && r.setup.wValue == alternate &&
                 r.setup.wIndex == dd::kPlaybackInterface;
        }
        return n;
    }
    // The endpoint sampling-frequency writes on the wire.
    std::vector<WireRequest> SamplingFrequencySets() const {
        std::vector<WireRequest> sets;
        for (const WireRequest& r : Wire()) {
            // 0x22 is a host-to-device class request to an endpoint, so SET_CUR requests to the
            // interface's units are not counted.
            if (r.setup.bmRequestType == 0x22 && r.setup.bRequest == usb_audio::SET_CUR) {
                sets.push_back(r);
            }
        }
        return sets;
    }
};

TEST_F(StreamFormatTest, ASecondClaimOfTheSamePriorityIsRefusedAndChangesNothing) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* first = NewStream();
        UsbStream* second = NewStream();
        ASSERT_EQ(Nt{Playback(first, 1, 1)}, Nt{STATUS_SUCCESS});
        ClearWire();
        // Equal priority fails arbitration, which ClaimInterface checks before any selection, so
        // the wire stays empty and the refused stream is not made to wait.
        EXPECT_EQ(Nt{Playback(second, 2, 1)}, Nt{STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_TRUE(Wire().empty());
        EXPECT_EQ(PlaybackInterface()->owner, first);
        EXPECT_EQ(PlaybackInterface()->waiting, nullptr);
        EXPECT_NE(first->Data(), nullptr);
        EXPECT_EQ(second->Interface(), nullptr);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 1);
        Finish();
    });
}

TEST_F(StreamFormatTest, AHigherPriorityStreamParksTheOwnerWhichComesBackWhenItCloses) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* pcm = NewStream();
        ASSERT_EQ(Nt{Playback(pcm, 1, 1)}, Nt{STATUS_SUCCESS});
        Feed(pcm);
        ASSERT_EQ(Nt{pcm->Start()}, Nt{STATUS_SUCCESS});
        // 20 ms of playing gives the device frames to count before the preemption.
        Sleep(20 * kMillisecond);
        const std::uint64_t playedBefore = Sim().Dac().Counters().framesReceived;
        EXPECT_GT(playedBefore, 0u);

        UsbStream* compressed = NewStream();
        ClearWire();
        // Priority 3 beats 1: Preempt stops pcm's engines, selects 0 for it and parks it, then the
        // claim selects 3, one request each.
        ASSERT_EQ(Nt{Playback(compressed, 3, 3)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(SetInterfaceRequests(0), 1u);
        EXPECT_EQ(SetInterfaceRequests(3), 1u);
        EXPECT_EQ(PlaybackInterface()->owner, compressed);
        EXPECT_EQ(PlaybackInterface()->waiting, pcm);
        // The parked stream keeps its setting, format and running flag, not its engines.
        EXPECT_EQ(pcm->Data(), nullptr);
        EXPECT_EQ(pcm->AlternateSetting(), 1);
        EXPECT_TRUE(pcm->IsRunning());
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 3);

        ClearWire();
        // Closing the owner selects 0 and releases; the release resumes pcm with a forced claim of
        // its setting 1, which selects 0 and then 1.
        CloseStreamInterface(compressed);
        EXPECT_EQ(SetInterfaceRequests(1), 1u);
        EXPECT_EQ(PlaybackInterface()->owner, pcm);
        EXPECT_EQ(PlaybackInterface()->waiting, nullptr);
        ASSERT_NE(pcm->Data(), nullptr);
        // Its new engines are sized from its own format, and the endpoint keeps the rate
        // it was given: the resume sends none.
        EXPECT_EQ(pcm->Data()->IntegerFramesPerPacket(), 6u);
        EXPECT_TRUE(SamplingFrequencySets().empty());
        EXPECT_EQ(pcm->Data()->CurrentState(), DataEndpoint::State::kRunning);
        EXPECT_TRUE(pcm->Sync()->IsRunning());
        const std::uint64_t resumedAt = Sim().Dac().Counters().framesReceived;
        Sleep(20 * kMillisecond);
        // At 48 frames a millisecond, 20 ms brings about 960 frames; the bound asks for 720, 15
        // ms' worth, leaving room for the restart.
        EXPECT_GT(Sim().Dac().Counters().framesReceived, resumedAt + 48 * 15);
        Finish();
    });
}

// A parked stream that closes only stops waiting: its claim is refused, so nothing is
// selected for it, the owner streams on, and the owner's close resumes nobody.
TEST_F(StreamFormatTest, AWaitingStreamThatClosesLeavesTheOwnerAlone) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* pcm = NewStream();
        UsbStream* compressed = NewStream();
        ASSERT_EQ(Nt{Playback(pcm, 1, 1)}, Nt{STATUS_SUCCESS});
        Feed(pcm);
        ASSERT_EQ(Nt{pcm->Start()}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{Playback(compressed, 3, 3)}, Nt{STATUS_SUCCESS});
        Feed(compressed);
        ASSERT_EQ(Nt{compressed->Start()}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(PlaybackInterface()->waiting, pcm);

        ClearWire();
        // pcm's close claims with priority 1 against the owner's 3 and is refused, so it only
        // stops waiting; nothing is selected and compressed keeps its engines.
        CloseStreamInterface(pcm);
        EXPECT_TRUE(Wire().empty());
        EXPECT_EQ(PlaybackInterface()->waiting, nullptr);
        EXPECT_EQ(PlaybackInterface()->owner, compressed);
        EXPECT_EQ(pcm->Interface(), nullptr);
        EXPECT_EQ(compressed->Data()->CurrentState(), DataEndpoint::State::kRunning);
        const std::uint64_t received = Sim().Dac().Counters().framesReceived;
        Sleep(5 * kMillisecond);
        EXPECT_GT(Sim().Dac().Counters().framesReceived, received);

        ASSERT_EQ(Nt{compressed->Stop()}, Nt{STATUS_SUCCESS});
        ClearWire();
        CloseStreamInterface(compressed);
        // The owner's close selects 0 once and, with nobody waiting, resumes nothing, so setting 1
        // is never selected.
        EXPECT_EQ(SetInterfaceRequests(0), 1u);
        EXPECT_EQ(SetInterfaceRequests(1), 0u) << "the closed stream is not resumed";
        EXPECT_EQ(PlaybackInterface()->owner, nullptr);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 0);
        Finish();
    });
}

TEST_F(StreamFormatTest, AThirdStreamDropsTheOneAlreadyWaitingInsteadOfStreamingOverIt) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* low = NewStream();
        UsbStream* middle = NewStream();
        UsbStream* high = NewStream();
        ASSERT_EQ(Nt{Playback(low, 1, 1)}, Nt{STATUS_SUCCESS});
        Feed(low);
        ASSERT_EQ(Nt{low->Start()}, Nt{STATUS_SUCCESS});
        Sleep(5 * kMillisecond);
        // middle, at priority 2, takes the interface from low at 1, which waits.
        ASSERT_EQ(Nt{Playback(middle, 2, 2)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(PlaybackInterface()->waiting, low);
        // high takes it from middle: Preempt clears the waiting slot before its release, so low is
        // dropped rather than resumed onto engines about to be destroyed, and middle becomes the
        // one waiting.
        ASSERT_EQ(Nt{Playback(high, 3, 3)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(PlaybackInterface()->owner, high);
        EXPECT_EQ(PlaybackInterface()->waiting, middle);
        EXPECT_EQ(low->Data(), nullptr);
        EXPECT_EQ(middle->Data(), nullptr);
        Sleep(5 * kMillisecond);

        // high's release resumes middle at its own setting 2.
        CloseStreamInterface(high);
        EXPECT_EQ(PlaybackInterface()->owner, middle);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 2);
        // middle's close finds nobody waiting, since low was dropped, so the interface stays at 0.
        CloseStreamInterface(middle);
        EXPECT_EQ(PlaybackInterface()->owner, nullptr);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 0);
        Finish();
    });
}

// A claim of another interface takes the new one first and only then gives up the old
// one, at the zero-bandwidth setting, which resumes the stream waiting there.
TEST_F(StreamFormatTest, AStreamThatMovesToAnotherInterfaceFreesTheOldOne) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* parked = NewStream();
        UsbStream* mover = NewStream();
        ASSERT_EQ(Nt{Playback(parked, 1, 1)}, Nt{STATUS_SUCCESS});
        // mover, at priority 2, preempts parked at 1 on setting 3, so parked waits.
        ASSERT_EQ(Nt{Playback(mover, 3, 2)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(PlaybackInterface()->waiting, parked);

        ClearWire();
        // The capture interface has no owner, so arbitration passes; it is selected first, then
        // the playback interface mover still owns is set to 0 and released.
        ASSERT_EQ(Nt{ClaimInterface(mover, dd::kCaptureInterface, 2, 2, 0, false)},
                  Nt{STATUS_SUCCESS});
        StreamingInterface* capture = function_->FindStreamingInterface(dd::kCaptureInterface);
        EXPECT_EQ(capture->owner, mover);
        EXPECT_EQ(mover->Interface(), capture);
        EXPECT_EQ(mover->InterfaceNumber(), dd::kCaptureInterface);
        EXPECT_EQ(Sim().AlternateSetting(dd::kCaptureInterface), 2);
        ASSERT_NE(mover->Data(), nullptr);
        EXPECT_TRUE(mover->Data()->IsCapture());
        // The playback interface went to 0 and back to the parked stream's setting.
        EXPECT_EQ(PlaybackInterface()->owner, parked);
        EXPECT_EQ(PlaybackInterface()->waiting, nullptr);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 1);
        ASSERT_GE(Wire().size(), 2u);
        EXPECT_EQ(Wire()[0].setup.wIndex, dd::kCaptureInterface) << "the new interface first";
        // Setting 0 goes out twice on playback: once for mover's release, once at the start of
        // parked's forced resume before its setting 1.
        EXPECT_EQ(SetInterfaceRequests(0), 2u) << "the release, then the forced resume";
        EXPECT_EQ(SetInterfaceRequests(1), 1u);
        Finish();
    });
}

// The stream waiting on an interface is resumed once per release: a resume whose
// claim fails releases the interface again, which must not resume the same stream
// again (over and over when the device is gone), nor leave it the owner of an
// interface it no longer knows it holds.
struct FailedResumeCase {
    const char* name;
    bool unplug;  // else the waiting stream's own setting is refused
};

class FailedResume : public StreamFormatTest,
                     public ::testing::WithParamInterface<FailedResumeCase> {};

TEST_P(FailedResume, LeavesTheInterfaceFreeAndTheWaitingStreamWithout) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* pcm = NewStream();
        UsbStream* compressed = NewStream();
        ASSERT_EQ(Nt{Playback(pcm, 1, 1)}, Nt{STATUS_SUCCESS});
        Feed(pcm);
        ASSERT_EQ(Nt{pcm->Start()}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{Playback(compressed, 3, 3)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(PlaybackInterface()->waiting, pcm);
        // Either the device vanishes or SET_INTERFACE to setting 1, pcm's, is stalled; the
        // resume's claim fails in both cases.
        if (GetParam().unplug) {
            Sim().Disconnect(static_cast<platform::VirtualTime>(KeQueryInterruptTime()));
        } else {
            Sim().Faults().StallRequest({.bRequest = USB_REQUEST_SET_INTERFACE, .wValue = 1});
        }
        Sleep(2 * kMillisecond);

        // The close's own claim selects nothing (same setting, not forced), so it succeeds despite
        // the fault; its release then resumes pcm, whose forced claim fails and releases the
        // interface with nobody left waiting.
        CloseStreamInterface(compressed);
        EXPECT_EQ(PlaybackInterface()->owner, nullptr);
        EXPECT_EQ(PlaybackInterface()->waiting, nullptr);
        EXPECT_EQ(pcm->Interface(), nullptr);
        EXPECT_EQ(pcm->Data(), nullptr);
        // Stopped, and a start says there is nothing to run rather than succeeding.
        EXPECT_FALSE(pcm->IsRunning());
        Sim().Faults().ClearRequestFaults();
        // Faults are cleared first, so the refusal comes from pcm having no interface or engines,
        // not from a stall.
        EXPECT_EQ(Nt{pcm->Start()}, Nt{STATUS_INVALID_DEVICE_REQUEST});
        Finish();
    });
}

// Every allocation a resume makes (the engines of the setting, their transfers, the
// transfers of the stream's format) is failed in turn. Each failure leaves the waiting
// stream either playing again or stopped without its claim and the interface free;
// none leaves it "running" on engines that move nothing. The fixture finds nothing
// left in the pool once everything is closed.
TEST_F(StreamFormatTest, AResumeFailingAtAnyAllocationLeavesTheStreamPlayingOrStopped) {
    Plug({});
    RunOk([&] {
        Build();
        platform::Pool& pool = kernel_.pool();
        bool restoredWithoutFailure = false;
        std::uint64_t stoppedAfterTheClaim = 0;  // resumes failed after their claim held
        // Each pass moves the single injected kObjectTag failure to a different point; the loop
        // ends at the first pass whose close met no failure, or after 100 passes.
        for (std::uint64_t skip = 0; !restoredWithoutFailure && skip < 100; ++skip) {
            SCOPED_TRACE(skip);
            UsbStream* pcm = nullptr;
            UsbStream* compressed = nullptr;
            ASSERT_EQ(Nt{UsbStream::Create(function_, nullptr, nullptr, &pcm)}, Nt{STATUS_SUCCESS});
            ASSERT_EQ(Nt{UsbStream::Create(function_, nullptr, nullptr, &compressed)},
                      Nt{STATUS_SUCCESS});
            ASSERT_EQ(Nt{Playback(pcm, 1, 1)}, Nt{STATUS_SUCCESS});
            ASSERT_EQ(Nt{pcm->Start()}, Nt{STATUS_SUCCESS});
            ASSERT_EQ(Nt{Playback(compressed, 3, 3)}, Nt{STATUS_SUCCESS});
            ASSERT_EQ(PlaybackInterface()->waiting, pcm);

            // Comparing the pool's failure counter before and after the close tells whether the
            // injected failure was reached at all.
            const std::uint64_t failuresBefore = pool.Counters(kObjectTag).failures;
            ClearWire();
            // Only the close, with the resume its release triggers, runs under the injected
            // failure.
            pool.FailTag(kObjectTag, skip, 1);
            CloseStreamInterface(compressed);
            pool.ClearFailures();
            const bool failed = pool.Counters(kObjectTag).failures != failuresBefore;
            EXPECT_EQ(PlaybackInterface()->waiting, nullptr);
            // A failure that still left pcm running counts as a resume, and any resume must own
            // the interface and move frames.
            if (!failed || pcm->IsRunning()) {
                // Resumed: its engines run and the device receives frames.
                restoredWithoutFailure = !failed;
                EXPECT_EQ(PlaybackInterface()->owner, pcm);
                ASSERT_NE(pcm->Data(), nullptr);
                EXPECT_EQ(pcm->Data()->CurrentState(), DataEndpoint::State::kRunning);
                Feed(pcm);
                const std::uint64_t received = Sim().Dac().Counters().framesReceived;
                Sleep(5 * kMillisecond);
                EXPECT_GT(Sim().Dac().Counters().framesReceived, received);
                stop_ = true;
                Sleep(2 * kMillisecond);
                stop_ = false;
            } else {
                // Otherwise pcm must be stopped with no interface, no engines and no ownership,
                // and its start is refused.
                EXPECT_EQ(PlaybackInterface()->owner, nullptr);
                EXPECT_EQ(pcm->Interface(), nullptr);
                EXPECT_EQ(pcm->Data(), nullptr);
                EXPECT_EQ(Nt{pcm->Start()}, Nt{STATUS_INVALID_DEVICE_REQUEST});
                // A failed claim puts the setting back; a failed restore parks the
                // interface at the zero-bandwidth setting after its one selection.
                stoppedAfterTheClaim += SetInterfaceRequests(1) == 1 &&
                                        Sim().AlternateSetting(dd::kPlaybackInterface) == 0;
            }
            // What the pin does at its stop and close.
            EXPECT_EQ(Nt{pcm->Stop()}, Nt{STATUS_SUCCESS});
            // compressed has no interface after its first close, so its second close returns at
            // once; pcm closes as owner when resumed and returns at once when it lost its claim.
            CloseStreamInterface(pcm);
            CloseStreamInterface(compressed);
            pcm->Release();
            compressed->Release();
        }
        // Both outcomes must have been seen: a resume that met no failure, and at least one
        // failure hitting the engines' restore after a successful claim.
        EXPECT_TRUE(restoredWithoutFailure);
        EXPECT_GT(stoppedAfterTheClaim, 0u) << "some failures hit the engines' restore";
        Finish();
    });
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, FailedResume,
                         ::testing::Values(FailedResumeCase{"DeviceGone", true},
                                           FailedResumeCase{"SettingRefused", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream parked on an interface that moves to another one only stops waiting on the
// old one: the old interface and its engines are its owner's.
TEST_F(StreamFormatTest, AWaitingStreamThatMovesLeavesTheOwnerStreaming) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* pcm = NewStream();
        UsbStream* compressed = NewStream();
        ASSERT_EQ(Nt{Playback(pcm, 1, 1)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{Playback(compressed, 3, 3)}, Nt{STATUS_SUCCESS});
        Feed(compressed);
        ASSERT_EQ(Nt{compressed->Start()}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(PlaybackInterface()->waiting, pcm);
        DataEndpoint* engine = compressed->Data();

        ClearWire();
        // pcm only waited on playback, so moving it to capture at priority 1 clears the waiting
        // slot and neither selects nor releases the owner's interface.
        ASSERT_EQ(Nt{ClaimInterface(pcm, dd::kCaptureInterface, 2, 1, 0, false)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(SetInterfaceRequests(0), 0u) << "the playback interface is left alone";
        EXPECT_EQ(PlaybackInterface()->owner, compressed);
        EXPECT_EQ(PlaybackInterface()->waiting, nullptr);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 3);
        // The same engine object, still running: pcm's move neither stopped nor rebuilt
        // compressed's engines.
        EXPECT_EQ(compressed->Data(), engine);
        EXPECT_EQ(engine->CurrentState(), DataEndpoint::State::kRunning);
        const std::uint64_t received = Sim().Dac().Counters().framesReceived;
        Sleep(5 * kMillisecond);
        EXPECT_GT(Sim().Dac().Counters().framesReceived, received);
        Finish();
    });
}

// A move to another interface that fails there leaves the stream where it was, with
// the engines of the interface it still owns.
TEST_F(StreamFormatTest, AFailedMoveKeepsTheOldInterfaceAndItsEngines) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        ASSERT_EQ(Nt{Playback(stream, 1, 1)}, Nt{STATUS_SUCCESS});
        DataEndpoint* engine = stream->Data();
        ASSERT_NE(engine, nullptr);
        // Stalling SET_INTERFACE to the capture interface makes the move's selection fail after it
        // has detached the stream's playback engines.
        Sim().Faults().StallRequest(
            {.bRequest = USB_REQUEST_SET_INTERFACE, .wIndex = dd::kCaptureInterface});
        EXPECT_NE(Nt{ClaimInterface(stream, dd::kCaptureInterface, 2, 1, 0, false)},
                  Nt{STATUS_SUCCESS});
        Sim().Faults().ClearRequestFaults();
        // The failed claim released the capture interface and reattached the engines of playback,
        // which the stream still owns.
        EXPECT_EQ(function_->FindStreamingInterface(dd::kCaptureInterface)->owner, nullptr);
        EXPECT_EQ(PlaybackInterface()->owner, stream);
        EXPECT_EQ(stream->Interface(), PlaybackInterface());
        EXPECT_EQ(stream->Data(), engine);
        ASSERT_NE(engine->Port(), nullptr);
        // Comparing addresses checks that the engine's port works on this stream's own format
        // object.
        EXPECT_EQ(&engine->Port()->Format(), &stream->Format())
            << "the engine works on this stream";
        // And it still plays.
        Feed(stream);
        ASSERT_EQ(Nt{stream->Start()}, Nt{STATUS_SUCCESS});
        Sleep(10 * kMillisecond);
        EXPECT_GT(Sim().Dac().Counters().framesReceived, 0u);
        Finish();
    });
}

TEST_F(StreamFormatTest, TheSameSettingAgainSelectsNothingUnlessForced) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        ASSERT_EQ(Nt{Playback(stream, 2, 1)}, Nt{STATUS_SUCCESS});
        ClearWire();
        // Same setting and not forced: ClaimInterface skips selection, so no request goes out and
        // the engines stay.
        ASSERT_EQ(Nt{ClaimInterface(stream, dd::kPlaybackInterface, 2, 1, 0, false)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(SetInterfaceRequests(0) + SetInterfaceRequests(2), 0u);
        EXPECT_NE(stream->Data(), nullptr);
        // Forced: setting 0 and then 2 are selected again, rebuilding the engines.
        ASSERT_EQ(Nt{ClaimInterface(stream, dd::kPlaybackInterface, 2, 1, 0, true)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(SetInterfaceRequests(0), 1u);
        EXPECT_EQ(SetInterfaceRequests(2), 1u);
        EXPECT_NE(stream->Data(), nullptr);
        Finish();
    });
}

TEST_F(StreamFormatTest, TheRateGoesToTheDataEndpointAsThreeBytes) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        ClearWire();
        ASSERT_EQ(Nt{Playback(stream, 1, 1, 44100)}, Nt{STATUS_SUCCESS});
        const std::vector<WireRequest> rateSets = SamplingFrequencySets();
        ASSERT_EQ(rateSets.size(), 1u);
        // The high byte of wValue is the control selector: 0x0100 is selector 1, the
        // sampling-frequency control.
        EXPECT_EQ(rateSets[0].setup.wValue, 0x0100);
        EXPECT_EQ(rateSets[0].setup.wIndex, dd::kPlaybackDataEndpoint);
        // 44100 is 0x00AC44, sent as three little-endian bytes 0x44, 0xAC, 0x00.
        EXPECT_EQ(rateSets[0].out, (std::vector<std::uint8_t>{0x44, 0xAC, 0x00}));
        EXPECT_EQ(Sim().SampleRateHz(), 44100u);
        ULONG rate = 0;
        // GetSamplingFrequency reads the engine's currentFrequency rather than asking the device.
        EXPECT_EQ(Nt{GetSamplingFrequency(stream, 1, &rate)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(rate, 44100u);
        Finish();
    });
}

TEST_F(StreamFormatTest, TheSamplingFrequencyControlChecksItsCallers) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* unattached = NewStream();
        ULONG rate = 0;
        // An unattached stream has no data engine, so all three calls stop at
        // QuerySamplingFrequency's first check.
        EXPECT_EQ(Nt{QuerySamplingFrequency(unattached)}, Nt{STATUS_INVALID_DEVICE_REQUEST});
        EXPECT_EQ(Nt{GetSamplingFrequency(unattached, 1, &rate)},
                  Nt{STATUS_INVALID_DEVICE_REQUEST});
        EXPECT_EQ(Nt{SetSamplingFrequency(unattached, 1, 48000)},
                  Nt{STATUS_INVALID_DEVICE_REQUEST});

        UsbStream* stream = NewStream();
        ASSERT_EQ(Nt{Playback(stream, 1, 1, 96000)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{QuerySamplingFrequency(stream)}, Nt{STATUS_SUCCESS});
        // The selector is checked only after the query succeeds, so an attached stream with
        // selector 2 gets STATUS_INVALID_PARAMETER.
        EXPECT_EQ(Nt{GetSamplingFrequency(stream, 2, &rate)}, Nt{STATUS_INVALID_PARAMETER});
        EXPECT_EQ(Nt{SetSamplingFrequency(stream, 2, 48000)}, Nt{STATUS_INVALID_PARAMETER});
        // A refused set leaves what the endpoint had.
        Sim().Faults().StallRequest({.bmRequestType = 0x22, .bRequest = usb_audio::SET_CUR});
        EXPECT_NE(Nt{SetSamplingFrequency(stream, 1, 48000)}, Nt{STATUS_SUCCESS});
        // The get reads currentFrequency without a request, so 96000 shows the stalled set left it
        // unchanged.
        EXPECT_EQ(Nt{GetSamplingFrequency(stream, 1, &rate)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(rate, 96000u);
        // A set format whose rate is refused fails with the interface still claimed.
        EXPECT_NE(Nt{Playback(stream, 2, 1, 44100)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(PlaybackInterface()->owner, stream);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 2);
        Sim().Faults().ClearRequestFaults();
        Finish();
    });
}

TEST_F(StreamFormatTest, AFreshEngineReadsTheRateTheEndpointHas) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        ASSERT_EQ(Nt{Playback(stream, 1, 1, 88200)}, Nt{STATUS_SUCCESS});
        // A new alternate setting makes new engines, which ask the endpoint.
        ASSERT_EQ(Nt{ClaimInterface(stream, dd::kPlaybackInterface, 2, 1, 0, false)},
                  Nt{STATUS_SUCCESS});
        // The claim sent no SET_CUR, so 88200 reached the new engine from the endpoint, which kept
        // the rate of the earlier format.
        EXPECT_EQ(stream->Data()->currentFrequency, 88200u);
        Finish();
    });
}

// One ring configuration and what it should come to; deviceBytesPerFrame covers both channels.
struct RingCase {
    const char* name;
    UCHAR interfaceNumber;
    UCHAR alternate;
    ULONG rate;
    ULONG hostBits;
    ULONG frames;
    ULONG deviceBytesPerFrame;
    bool converts;
};

class Rings : public StreamFormatTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(Rings, HoldTheirTimeInTheDevicesWidth) {
    const RingCase& c = GetParam();
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        const bool capture = c.interfaceNumber == dd::kCaptureInterface;
        ASSERT_EQ(Nt{SetStreamFormat(stream, c.interfaceNumber, c.alternate, 1, c.rate, 2,
                                     c.hostBits, false, capture, 8)},
                  Nt{STATUS_SUCCESS});
        // Capacities are 100 ms for playback (19200 frames at 192 kHz, 4800 at 48 kHz) and 20 ms
        // for capture (3840 at 192 kHz).
        EXPECT_EQ(stream->Ring().Capacity(), c.frames);
        EXPECT_EQ(stream->Ring().FreeFrames(), c.frames) << "L + 1 slots hold L frames";
        EXPECT_EQ(stream->Ring().DeviceBytesPerFrame(), c.deviceBytesPerFrame);
        // Host bytes per frame are two channels of hostBits/8, e.g. 2 × 16/8 = 4.
        EXPECT_EQ(stream->Ring().HostBytesPerFrame(), 2 * c.hostBits / 8);
        EXPECT_EQ(stream->Ring().WidthsDiffer(), c.converts);
        // Device bits per sample are the frame bytes over two channels, times 8: 6 bytes gives 24
        // bits, 8 gives 32.
        EXPECT_EQ(stream->Format().deviceBits, c.deviceBytesPerFrame * 4);
        Finish();
    });
}

// The last case pairs 16-bit host samples with setting 2's 6-byte frames, so the widths differ and
// the ring converts.
INSTANTIATE_TEST_SUITE_P(Cases, Rings,
                         ::testing::Values(RingCase{"Playback192k", dd::kPlaybackInterface, 3,
                                                    192000, 32, 19200, 8, false},
                                           RingCase{"Capture192k", dd::kCaptureInterface, 3, 192000,
                                                    32, 3840, 8, false},
                                           RingCase{"Host16OnDevice24", dd::kPlaybackInterface, 2,
                                                    48000, 16, 4800, 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamFormatTest, SixteenBitHostSamplesReachATwentyFourBitDeviceWidened) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        ASSERT_EQ(Nt{Playback(stream, 2, 1, 48000, 16)}, Nt{STATUS_SUCCESS});
        Tap().RecordIso(true);
        // 480 stereo frames of 16-bit samples, each 0x8000 stored little-endian.
        std::vector<std::uint8_t> host(4 * 480);
        for (std::size_t i = 0; i < host.size(); i += 2) {
            host[i] = 0x00;
            host[i + 1] = 0x80;  // -32768
        }
        KIRQL irql;
        // Write runs with IRQL raised to DISPATCH_LEVEL; Start runs after it is lowered again.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        ULONG taken = 0;
        EXPECT_EQ(Nt{stream->Write(host.data(), static_cast<ULONG>(host.size()), &taken)},
                  Nt{STATUS_SUCCESS});
        // A ring of 4800 frames at this format takes all 480 frames in one write.
        EXPECT_EQ(taken, host.size());
        KeLowerIrql(irql);
        ASSERT_EQ(Nt{stream->Start()}, Nt{STATUS_SUCCESS});
        Sleep(3 * kMillisecond);
        ASSERT_FALSE(Tap().IsoOut().empty());
        const std::vector<std::uint8_t>& packet = Tap().IsoOut().front().bytes;
        // One packet is 6 frames of 6 bytes, two 3-byte samples each.
        ASSERT_EQ(packet.size(), 6u * 6);
        // Each -32768 becomes 0x800000: the 16-bit sample fills the upper two bytes and the low
        // byte is zero.
        for (std::size_t i = 0; i < packet.size(); i += 3) {
            EXPECT_EQ(packet[i], 0x00);
            EXPECT_EQ(packet[i + 1], 0x00);
            EXPECT_EQ(packet[i + 2], 0x80);
        }
        Finish();
    });
}

TEST_F(StreamFormatTest, AFailedSelectionRestoresThePreviousSettingAndReleases) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        ASSERT_EQ(Nt{Playback(stream, 1, 1)}, Nt{STATUS_SUCCESS});
        // Stalling SET_INTERFACE to setting 3 makes ClaimInterface's second selection fail after
        // it has already selected 0.
        Sim().Faults().StallRequest({.bRequest = USB_REQUEST_SET_INTERFACE, .wValue = 3});
        ClearWire();
        EXPECT_EQ(Nt{Playback(stream, 3, 1)}, Nt{STATUS_DEVICE_CONFIGURATION_ERROR});
        // After the failure the previous setting 1 is selected again, one request, and the claim
        // is released and left.
        EXPECT_EQ(SetInterfaceRequests(1), 1u);
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 1);
        EXPECT_EQ(PlaybackInterface()->owner, nullptr);
        EXPECT_EQ(stream->Interface(), nullptr);
        Sim().Faults().ClearRequestFaults();
        // The interface is free for another stream.
        UsbStream* other = NewStream();
        // Priority 1 is enough here because the failed claim left the interface without an owner.
        EXPECT_EQ(Nt{Playback(other, 2, 1)}, Nt{STATUS_SUCCESS});
        Finish();
    });
}

TEST_F(StreamFormatTest, ARingThePoolCannotHoldKeepsTheOldRingAndEngines) {
    Plug({});
    RunOk([&] {
        Build();
        UsbStream* stream = NewStream();
        ASSERT_EQ(Nt{Playback(stream, 1, 1, 48000)}, Nt{STATUS_SUCCESS});
        const ULONG frames = stream->Ring().Capacity();
        const ULONG integer = stream->Data()->IntegerFramesPerPacket();
        const ULONG transfers = stream->Data()->TransferCount();
        // With kBufferTag allocations failing, Configure cannot get the new ring, and the stream
        // must keep its ring, engines and 48 kHz format.
        kernel_.pool().FailTag(kBufferTag, 0, 1);
        EXPECT_EQ(Nt{stream->Configure(96000, 2, 16, false, 8)}, Nt{STATUS_INSUFFICIENT_RESOURCES});
        kernel_.pool().ClearFailures();
        EXPECT_EQ(stream->Ring().Capacity(), frames);
        EXPECT_EQ(stream->Data()->IntegerFramesPerPacket(), integer);
        EXPECT_EQ(stream->Data()->TransferCount(), transfers);
        EXPECT_EQ(stream->Format().rate, 48000u);
        Finish();
    });
}

}  // namespace
