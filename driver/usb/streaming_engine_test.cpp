// The isochronous engines on the simulated bus: packet sizing, feedback, what start,
// pause and stop send, and streams that arrive bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/iso_transfer.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/testing/model_test_device.h"
#include "driver/usb/testing/usb_device_fixture.h"
#include "driver/usb/usb_stream.h"
#include "platform/usb/usb_audio.h"
#include "sim/device/frame_digest.h"
#include "sim/device/signal_source.h"

namespace {

using platform::kMillisecond;
using platform::kSecond;
using platform::Nt;
using platform::UsbSpeed;
using platform::VirtualTime;
namespace dd = sim::default_device;

constexpr ULONG kChannels = 2;

// The alternate setting of the default device for a sample width.
UCHAR AlternateFor(ULONG bits) {
    return static_cast<UCHAR>(bits / 8 - 1);
}

std::uint64_t FrameIndex(const std::uint8_t* frame, std::size_t bytes) {
    std::uint64_t index = 0;
    std::memcpy(&index, frame, std::min(bytes, sizeof index));
    return index;
}

void Sleep(VirtualTime duration) {
    LARGE_INTEGER interval;
    interval.QuadPart = -duration;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

class EngineTest : public UsbDeviceTest {
  protected:
    // Inside a running body: builds the model, selects `alternate` on `interfaceNumber`,
    // sets the device's rate and opens a stream on that setting.
    void Open(UCHAR interfaceNumber, UCHAR alternate, ULONG rate, ULONG bits, ULONG transfers = 8) {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Nt{AudioFunction::Create(&function_)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{function_->Initialise(device)}, Nt{STATUS_SUCCESS});
        interface_ = function_->FindStreamingInterface(interfaceNumber);
        ASSERT_NE(interface_, nullptr);
        ASSERT_EQ(Nt{UsbStream::Create(function_, &EngineTest::OnTransfer, this, &stream_)},
                  Nt{STATUS_SUCCESS});
        (void)KeWaitForSingleObject(interface_->Mutex(), Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(Nt{interface_->SelectAlternateSetting(alternate)}, Nt{STATUS_SUCCESS});
        stream_->AttachEndpoints(interface_);
        KeReleaseMutex(interface_->Mutex(), FALSE);
        ASSERT_NE(stream_->Data(), nullptr);

        UCHAR frequency[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                              static_cast<UCHAR>(rate >> 16)};
        ASSERT_EQ(
            Nt{device->ClassEndpointRequest(usb_audio::SET_CUR, usb_audio::CS_SAM_FREQ_CONTROL << 8,
                                            stream_->Data()->Pipe().EndpointAddress, frequency,
                                            RequestDirection::kHostToDevice)},
            Nt{STATUS_SUCCESS});
        const bool capture = stream_->Data()->IsCapture();
        ASSERT_EQ(Nt{stream_->Configure(rate, kChannels, bits, capture, transfers)},
                  Nt{STATUS_SUCCESS});
        frameBytes_ = kChannels * bits / 8;
    }

    // Inside a running body: stops the stream and gives everything back.
    void Close() {
        stopFeeding_ = true;
        Sleep(5 * kMillisecond);
        if (stream_ != nullptr) {
            EXPECT_EQ(Nt{stream_->Stop()}, Nt{STATUS_SUCCESS});
            (void)KeWaitForSingleObject(interface_->Mutex(), Executive, KernelMode, FALSE, nullptr);
            stream_->DetachEndpoints();
            EXPECT_EQ(Nt{interface_->SelectAlternateSetting(0)}, Nt{STATUS_SUCCESS});
            KeReleaseMutex(interface_->Mutex(), FALSE);
            stream_->Release();
            stream_ = nullptr;
        }
        if (function_ != nullptr) function_->Release();
        function_ = nullptr;
    }

    // Writes the counting pattern from frame `next_` on, as much as the ring takes.
    // DISPATCH_LEVEL, as the pin writes.
    void WritePattern() {
        std::vector<std::uint8_t> chunk(frameBytes_ * 256);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        for (;;) {
            sim::CountingFrames(next_, frameBytes_, chunk);
            const std::size_t wanted = std::min<std::uint64_t>(256, limit_ - next_) * frameBytes_;
            ULONG taken = 0;
            if (!NT_SUCCESS(stream_->Write(chunk.data(), static_cast<ULONG>(wanted), &taken))) {
                break;
            }
            next_ += taken / frameBytes_;
            if (taken < chunk.size()) break;
        }
        KeLowerIrql(irql);
    }

    // A pin that keeps the ring topped up every millisecond until Close.
    void FeedPattern() {
        scheduler_.Spawn("pin", [this] {
            while (!stopFeeding_) {
                WritePattern();
                Sleep(kMillisecond);
            }
        });
    }

    // A pin that takes every captured frame each millisecond and checks that they
    // count up without a gap or a repeat.
    void DrainCapture() {
        scheduler_.Spawn("pin", [this] {
            std::vector<std::uint8_t> frames(frameBytes_ * 1024);
            while (!stopFeeding_) {
                const ULONG got = stream_->Read(frames.data(), 1024, true);
                for (ULONG f = 0; f < got; ++f) {
                    const std::uint64_t index = FrameIndex(&frames[f * frameBytes_], frameBytes_);
                    if (captured_ != 0 && index != lastCaptured_ + 1) ++captureGaps_;
                    lastCaptured_ = index;
                    ++captured_;
                }
                if (got < 1024) Sleep(kMillisecond);
            }
        });
    }

    static void OnTransfer(PVOID context, ULONG, IsoTransfer* transfer, UsbStream*) {
        auto* self = static_cast<EngineTest*>(context);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        ++self->notifications_;
        self->notifiedBytes_ += transfer->byteCount;
    }

    // The digest of the first `frames` frames of the counting pattern.
    sim::FrameDigest PatternDigest(std::uint64_t frames) const {
        constexpr std::uint64_t kChunkFrames = 4096;
        sim::FrameDigest digest;
        std::vector<std::uint8_t> chunk(frameBytes_ * kChunkFrames);
        for (std::uint64_t first = 0; first < frames; first += kChunkFrames) {
            const std::uint64_t count = std::min(kChunkFrames, frames - first);
            const std::span<std::uint8_t> run = std::span(chunk).first(count * frameBytes_);
            sim::CountingFrames(first, frameBytes_, run);
            digest.AddFrames(run, count);
        }
        return digest;
    }

    // The OUT packets the playback data endpoint sent, as recorded.
    std::vector<WireTap::IsoPacket> DataPackets() {
        std::vector<WireTap::IsoPacket> packets;
        for (const WireTap::IsoPacket& p : Tap().IsoOut()) {
            if (p.endpointAddress == dd::kPlaybackDataEndpoint) packets.push_back(p);
        }
        return packets;
    }

    AudioFunction* function_ = nullptr;
    StreamingInterface* interface_ = nullptr;
    UsbStream* stream_ = nullptr;
    std::size_t frameBytes_ = 0;
    std::uint64_t next_ = 0;
    std::uint64_t limit_ = ~std::uint64_t{0};  // frames the pin has to give
    bool stopFeeding_ = false;
    std::uint64_t notifications_ = 0;
    std::uint64_t notifiedBytes_ = 0;
    std::uint64_t captured_ = 0;
    std::uint64_t lastCaptured_ = 0;
    std::uint64_t captureGaps_ = 0;
};

struct SizingCase {
    const char* name;
    UsbSpeed speed;
    ULONG rate;
    ULONG bits;
    std::vector<std::size_t> packetBytes;  // repeating, where the phase is known; or empty
    std::set<std::size_t> sizes;           // every packet is one of these
    std::size_t window;                    // any this many consecutive packets ...
    std::size_t windowFrames;              // ... carry this many frames, or one more
};

class PacketSizing : public EngineTest, public ::testing::WithParamInterface<SizingCase> {};

// The rate-endpoint variant has no feedback, so every packet is sized from the rate.
TEST_P(PacketSizing, FollowsTheRateWithAnExactFraction) {
    const SizingCase& c = GetParam();
    Plug({.speed = c.speed, .sync = dd::PlaybackSync::kRateOut});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(c.bits), c.rate, c.bits);
        Tap().RecordIso(true);
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(50 * kMillisecond);
        std::vector<std::size_t> lengths;
        for (const WireTap::IsoPacket& p : Tap().IsoOut()) {
            if (p.endpointAddress == dd::kPlaybackDataEndpoint) lengths.push_back(p.bytes.size());
        }
        ASSERT_GE(lengths.size(), 3 * std::max(c.packetBytes.size(), c.window));
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            if (!c.packetBytes.empty()) {
                ASSERT_EQ(lengths[i], c.packetBytes[i % c.packetBytes.size()]) << "packet " << i;
            }
            ASSERT_TRUE(c.sizes.contains(lengths[i])) << "packet " << i << ": " << lengths[i];
        }
        // The spare frames of a fractional rate are spread over the packets: no run of
        // packets falls behind the rate or runs ahead of it by a whole frame.
        for (std::size_t first = 0; first + c.window <= lengths.size(); ++first) {
            std::size_t frames = 0;
            for (std::size_t i = first; i < first + c.window; ++i) {
                frames += lengths[i] / (kChannels * c.bits / 8);
            }
            ASSERT_GE(frames, c.windowFrames) << "packets from " << first;
            ASSERT_LE(frames, c.windowFrames + 1) << "packets from " << first;
        }
        // The rate went to the device once, in frames per millisecond.
        EXPECT_EQ(Sim().HostRatePackets(), 1u);
        Close();
    });
}

std::vector<std::size_t> NineThenOne(std::size_t nine, std::size_t one) {
    std::vector<std::size_t> v(9, nine);
    v.push_back(one);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketSizing,
    ::testing::Values(
        // 44.1 frames a frame: nine of 44 and one of 45, 441 every ten.
        SizingCase{"FullSpeed44100Hz16Bit",
                   UsbSpeed::kFull,
                   44100,
                   16,
                   NineThenOne(176, 180),
                   {176, 180},
                   10,
                   441},
        // 5.5125 frames a microframe: 5 or 6 in each, 44 or 45 in every eight (a
        // millisecond), wherever the eight begin.
        SizingCase{"HighSpeed44100Hz16Bit", UsbSpeed::kHigh, 44100, 16, {}, {20, 24}, 8, 44},
        SizingCase{"HighSpeed96000Hz24Bit", UsbSpeed::kHigh, 96000, 24, {72}, {72}, 8, 96},
        SizingCase{"HighSpeed48000Hz32Bit", UsbSpeed::kHigh, 48000, 32, {48}, {48}, 8, 48}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntervalCase {
    const char* name;
    UsbSpeed speed;
    UCHAR interval;
    NTSTATUS status;
    ULONG packets;      // per transfer
    ULONG framesAt48k;  // per packet
};

class PacketsPerTransfer : public EngineTest, public ::testing::WithParamInterface<IntervalCase> {};

// Every transfer is one millisecond in whole packets: the pipe's period sets how many,
// and a high-speed endpoint whose period gives no whole number of packets a millisecond
// gets no engine rather than one that streams at the wrong rate.
TEST_P(PacketsPerTransfer, FillOneMillisecondOrTheEndpointIsRefused) {
    const IntervalCase& c = GetParam();
    sim::AudioDeviceOptions options =
        model_test::Options({.alternates = {{.dataInterval = c.interval}}});
    options.speed = c.speed;
    Plug(options);
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Nt{AudioFunction::Create(&function_)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{function_->Initialise(device)}, Nt{STATUS_SUCCESS});
        StreamingInterface* streaming = function_->FindStreamingInterface(1);
        ASSERT_NE(streaming, nullptr);
        (void)KeWaitForSingleObject(streaming->Mutex(), Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Nt{streaming->SelectAlternateSetting(1)}, Nt{c.status});
        if (NT_SUCCESS(c.status)) {
            ASSERT_EQ(streaming->dataEndpointCount, 1u);
            DataEndpoint* data =
                CONTAINING_RECORD(streaming->dataEndpoints.Flink, DataEndpoint, link);
            EXPECT_EQ(data->PacketsPerTransfer(), c.packets);
            ASSERT_EQ(
                Nt{data->SetFormat({.rate = 48000, .channels = kChannels, .hostBits = 16}, 0)},
                Nt{STATUS_SUCCESS});
            EXPECT_EQ(data->IntegerFramesPerPacket(), c.framesAt48k);
            EXPECT_EQ(data->FractionFramesPerPacket(), 0u);
        } else {
            EXPECT_EQ(streaming->dataEndpointCount, 0u);
            EXPECT_TRUE(IsListEmpty(&streaming->dataEndpoints));
        }
        EXPECT_EQ(Nt{streaming->SelectAlternateSetting(0)}, Nt{STATUS_SUCCESS});
        KeReleaseMutex(streaming->Mutex(), FALSE);
        Close();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, PacketsPerTransfer,
    ::testing::Values(
        IntervalCase{"HighSpeedEveryMicroframe", UsbSpeed::kHigh, 1, STATUS_SUCCESS, 8, 6},
        IntervalCase{"HighSpeedEverySecond", UsbSpeed::kHigh, 2, STATUS_SUCCESS, 4, 12},
        IntervalCase{"HighSpeedEveryFourth", UsbSpeed::kHigh, 3, STATUS_SUCCESS, 2, 24},
        IntervalCase{"HighSpeedOncePerFrame", UsbSpeed::kHigh, 4, STATUS_SUCCESS, 1, 48},
        IntervalCase{"HighSpeedEverySecondFrame", UsbSpeed::kHigh, 5, STATUS_NOT_SUPPORTED, 0, 0},
        IntervalCase{"HighSpeedNoPeriod", UsbSpeed::kHigh, 0, STATUS_NOT_SUPPORTED, 0, 0},
        IntervalCase{"FullSpeedEveryFrame", UsbSpeed::kFull, 1, STATUS_SUCCESS, 1, 48},
        // The stack serves a full-speed isochronous endpoint every frame, whatever its
        // bInterval says.
        IntervalCase{"FullSpeedIntervalTwo", UsbSpeed::kFull, 2, STATUS_SUCCESS, 1, 48}),
    [](const auto& info) { return std::string(info.param.name); });

struct FeedbackCase {
    const char* name;
    UsbSpeed speed;
    ULONG rate;
    std::vector<std::uint8_t> value;
    ULONG integer;
    ULONG fraction;
    bool applies;
};

void PrintTo(const FeedbackCase& c, std::ostream* out) {
    *out << c.name;
}

class Feedback : public EngineTest, public ::testing::WithParamInterface<FeedbackCase> {};

// The four feedback transfers go out back to back, so the first four transfers' worth
// of packets is what each brings back first, measured before the stream started: here
// it carries a decoy, plausible but never to be used, and every later packet the value
// under test.
TEST_P(Feedback, ReplacesThePacketSizingFromTheSecondRoundOn) {
    const FeedbackCase& c = GetParam();
    Plug({.speed = c.speed});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(16), c.rate, 16);
        DataEndpoint* data = stream_->Data();
        const ULONG nominalInteger = data->IntegerFramesPerPacket();
        const ULONG nominalFraction = data->FractionFramesPerPacket();
        // A tenth below the nominal whole frames: 4 a microframe at 44.1 kHz, 39 a frame.
        const bool high = c.speed == UsbSpeed::kHigh;
        const ULONG decoyFrames = nominalInteger * 9 / 10;
        const ULONG decoyValue = decoyFrames << (high ? 16 : 14);
        std::vector<std::uint8_t> decoy;
        for (int i = 0; i < (high ? 4 : 3); ++i) {
            decoy.push_back(static_cast<std::uint8_t>(decoyValue >> (8 * i)));
        }
        const std::size_t firstRound = 4 * (high ? 8 : 1);
        Tap().ReplaceIsoIn(dd::kPlaybackFeedbackEndpoint, c.value, firstRound, decoy);
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        // Twelve transfers' time, looked at every microframe.
        bool decoyTaken = false;
        bool changed = false;
        for (int step = 0; step < 12 * (high ? 64 : 8); ++step) {
            Sleep(platform::kMicrosecond * 125);
            decoyTaken = decoyTaken || data->IntegerFramesPerPacket() == decoyFrames;
            changed = changed || data->IntegerFramesPerPacket() != nominalInteger ||
                      data->FractionFramesPerPacket() != nominalFraction;
        }
        EXPECT_FALSE(decoyTaken) << "a first completion after start was evaluated";
        EXPECT_EQ(changed, c.applies);
        EXPECT_EQ(data->IntegerFramesPerPacket(), c.applies ? c.integer : nominalInteger);
        EXPECT_EQ(data->FractionFramesPerPacket(), c.applies ? c.fraction : nominalFraction);
        Close();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Feedback,
    ::testing::Values(
        FeedbackCase{
            "HighSpeed", UsbSpeed::kHigh, 44100, {0xCD, 0x8C, 0x05, 0x00}, 5, 0x8CCD * 1000, true},
        FeedbackCase{
            "FullSpeed", UsbSpeed::kFull, 44100, {0x66, 0x06, 0x0B}, 44, 0x0666 * 4000, true},
        // A device's value is believed within a quarter of the nominal 5.5125 frames a
        // microframe (44.1 a frame): 0 would empty every packet and stall playback
        // silently, a value far above would overfill them.
        FeedbackCase{"AFifthAbove",
                     UsbSpeed::kHigh,
                     44100,
                     {0x00, 0x9A, 0x06, 0x00},
                     6,
                     0x9A00 * 1000,
                     true},
        FeedbackCase{"AFifthBelow", UsbSpeed::kFull, 44100, {0x00, 0x40, 0x09}, 37, 0, true},
        FeedbackCase{"Zero", UsbSpeed::kHigh, 44100, {0x00, 0x00, 0x00, 0x00}, 0, 0, false},
        FeedbackCase{"ZeroAtFullSpeed", UsbSpeed::kFull, 44100, {0x00, 0x00, 0x00}, 0, 0, false},
        FeedbackCase{"FarBelow", UsbSpeed::kHigh, 44100, {0x00, 0x00, 0x01, 0x00}, 0, 0, false},
        FeedbackCase{"FarAbove", UsbSpeed::kHigh, 44100, {0x00, 0x00, 0x0A, 0x00}, 0, 0, false},
        // The 16-bit setting's packets hold 196 bytes at high speed, 49 frames of 4 bytes,
        // and 388 at full speed, 97 frames. A plausible value above what a packet holds
        // (a device whose clock runs fast, its buffer low) sizes packets at the most they
        // hold, so the buffer fills back; ignored, it would leave them at the nominal
        // size and the device would run dry for good.
        FeedbackCase{
            "AboveAPacketAtFullSpeed", UsbSpeed::kFull, 96000, {0x00, 0x80, 0x18}, 97, 0, true},
        FeedbackCase{"AboveAPacketAtHighSpeed",
                     UsbSpeed::kHigh,
                     384000,
                     {0x00, 0x80, 0x32, 0x00},
                     49,
                     0,
                     true},
        FeedbackCase{"OneFrameMoreThanAPacketButFarAbove",
                     UsbSpeed::kHigh,
                     44100,
                     {0xFF, 0xFF, 0x32, 0x00},
                     0,
                     0,
                     false},
        FeedbackCase{
            "TooLargeForAPacket", UsbSpeed::kHigh, 44100, {0x00, 0x00, 0xFF, 0x00}, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet asked for more bytes than it holds carries the whole frames that fit, and
// what it could not carry is owed to the packets after it, never taken from them. Here
// the device asks for 6.5 frames of 4 bytes a microframe while a packet holds 27 bytes:
// every other packet is asked for 28, carries 24, and each packet after it still carries
// the 24 that fit.
TEST_F(EngineTest, BytesAPacketCannotHoldAreOwedNotTakenFromTheNext) {
    sim::AudioDeviceOptions options =
        model_test::Options({.alternates = {{.dataMaxPacket = 27, .feedbackEndpoint = true}}});
    options.speed = UsbSpeed::kHigh;
    Plug(options);
    RunOk([&] {
        Open(1, 1, 44100, 16);
        DataEndpoint* data = stream_->Data();
        ASSERT_EQ(data->Pipe().MaximumPacketSize, 27u);
        Tap().ReplaceIsoIn(0x81, {0x00, 0x80, 0x06, 0x00});
        Tap().RecordIso(true);
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        while (data->IntegerFramesPerPacket() != 6) Sleep(kMillisecond);
        // The transfers already queued were sized before.
        const VirtualTime sizedFromFeedback =
            static_cast<VirtualTime>(KeQueryInterruptTime()) + 10 * kMillisecond;
        Sleep(40 * kMillisecond);
        std::size_t packets = 0;
        std::set<std::size_t> sizes;
        for (const WireTap::IsoPacket& p : Tap().IsoOut()) {
            if (p.endpointAddress != 0x01 || p.at < sizedFromFeedback) continue;
            ++packets;
            sizes.insert(p.bytes.size());
        }
        EXPECT_GT(packets, 200u);
        EXPECT_EQ(sizes, std::set<std::size_t>{24});
        Close();
    });
}

TEST_F(EngineTest, DataWrittenBeforeStartIsSentFirstPauseKeepsItAndStopDropsIt) {
    Plug({.speed = UsbSpeed::kHigh});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(16), 48000, 16);
        Tap().RecordIso(true);
        WritePattern();
        Sleep(2 * kMillisecond);
        EXPECT_TRUE(DataPackets().empty()) << "nothing goes out before the start";
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(20 * kMillisecond);
        ASSERT_FALSE(DataPackets().empty());
        EXPECT_EQ(FrameIndex(DataPackets().front().bytes.data(), frameBytes_), 0u);

        stopFeeding_ = true;
        Sleep(2 * kMillisecond);
        ASSERT_EQ(Nt{stream_->Pause()}, Nt{STATUS_SUCCESS});
        // Paused, nothing is in flight: the wire is quiet.
        const std::size_t paused = DataPackets().size();
        Sleep(2 * kMillisecond);
        EXPECT_EQ(DataPackets().size(), paused) << "sent while paused";
        // On the next start the kept transfers go first: the wire picks up right after
        // the last packet the device got, repeating none of it.
        const WireTap::IsoPacket last = DataPackets().back();
        const std::uint64_t nextAfterPause =
            FrameIndex(last.bytes.data(), frameBytes_) + last.bytes.size() / frameBytes_;
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(2 * kMillisecond);
        ASSERT_GT(DataPackets().size(), paused) << "the kept transfers went out";
        EXPECT_EQ(FrameIndex(DataPackets()[paused].bytes.data(), frameBytes_), nextAfterPause);

        // Paused again with transfers kept, then stopped: a start after the stop has
        // nothing of them to send. (A lost transfer would show in the pool at the end.)
        ASSERT_EQ(Nt{stream_->Pause()}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{stream_->Stop()}, Nt{STATUS_SUCCESS});
        const std::size_t stopped = DataPackets().size();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(5 * kMillisecond);
        std::size_t sentAfterStop = 0;
        for (std::size_t i = stopped; i < DataPackets().size(); ++i) {
            sentAfterStop += DataPackets()[i].bytes.size();
        }
        EXPECT_EQ(sentAfterStop, 0u) << "frames kept before the stop went out";
        Close();
    });
}

// Starting resets each pipe and then sends what the engines hold on their own request
// packets. A reset that cannot be sent (no packet for it) does not stop that: the start
// is made, and says so, rather than leaving engines running behind a failed start.
TEST_F(EngineTest, AStartWhosePipeResetsCannotBeSentStillStreams) {
    Plug({.speed = UsbSpeed::kHigh, .keptPlayedFrames = 0});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(16), 48000, 16);
        FeedPattern();
        kernel_.pool().FailTag(kIrpPoolTag);
        EXPECT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        kernel_.pool().ClearFailures();
        EXPECT_TRUE(stream_->IsRunning());
        EXPECT_TRUE(stream_->Sync()->IsRunning());
        EXPECT_EQ(stream_->Data()->CurrentState(), DataEndpoint::State::kRunning);
        Sleep(20 * kMillisecond);
        EXPECT_GT(Sim().Dac().Counters().framesReceived, 48u * 15);
        Close();
    });
}

TEST_F(EngineTest, CaptureStopReturnsOnlyAfterEveryTransferCameBackAndFiveMillisecondsMore) {
    Plug({.speed = UsbSpeed::kHigh, .captureSignal = {.kind = sim::SignalKind::kCounting}});
    RunOk([&] {
        Open(dd::kCaptureInterface, AlternateFor(24), 96000, 24);
        DataEndpoint* data = stream_->Data();
        DrainCapture();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(10 * kMillisecond);
        ASSERT_GT(captured_, 0u);
        const VirtualTime before = KeQueryInterruptTime();
        ASSERT_EQ(Nt{stream_->Stop()}, Nt{STATUS_SUCCESS});
        EXPECT_GE(KeQueryInterruptTime() - before, 5 * kMillisecond);
        // Every transfer came back before the stop returned: none completes after it
        // (a lost one would show in the pool at the end).
        const ULONGLONG completed = data->BytesCompleted();
        EXPECT_EQ(completed, 0u);
        Sleep(5 * kMillisecond);
        EXPECT_EQ(data->BytesCompleted(), completed) << "a transfer completed after the stop";
        Close();
    });
}

TEST_F(EngineTest, CapturedFramesTheRingCannotTakeAreCountedNotLost) {
    Plug({.speed = UsbSpeed::kHigh, .captureSignal = {.kind = sim::SignalKind::kCounting}});
    RunOk([&] {
        Open(dd::kCaptureInterface, AlternateFor(16), 48000, 16);
        DataEndpoint* data = stream_->Data();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        // Nobody reads: after the ring's 20 ms the rest has nowhere to go.
        Sleep(50 * kMillisecond);
        const ULONGLONG arrived = data->BytesCompleted() / frameBytes_;
        const ULONGLONG dropped = data->FramesDropped();
        const ULONG held = stream_->Ring().Capacity();
        EXPECT_EQ(held, 960u);
        EXPECT_GT(arrived, held);
        EXPECT_EQ(dropped, arrived - held);
        ASSERT_EQ(Nt{stream_->Stop()}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(data->FramesDropped(), 0u);
        Close();
    });
}

class StreamingPath : public EngineTest, public ::testing::WithParamInterface<UCHAR> {};

// The sanitizer build looks for memory faults, which the first seconds meet as surely as
// the minutes after them; the minutes are the plain build's to run.
#ifdef KALDRIT_SANITIZE
constexpr std::uint64_t kPathSeconds = 12;
#else
constexpr std::uint64_t kPathSeconds = 2 * 60;
#endif

// Minutes of streaming, each way: once started, the engine, the ring and the pin's side
// of it take nothing from the pool and give nothing back, and nothing on the way waits
// at DISPATCH_LEVEL (the verifier would end the run).
TEST_P(StreamingPath, AllocatesNothingAndNeverWaitsAtDispatchLevel) {
    const bool capture = GetParam() == dd::kCaptureInterface;
    Plug({.speed = UsbSpeed::kHigh,
          .captureSignal = {.kind = sim::SignalKind::kCounting},
          .keptPlayedFrames = 0});
    RunOk([&] {
        Open(GetParam(), AlternateFor(24), 192000, 24);
        if (capture) {
            DrainCapture();
        } else {
            FeedPattern();
        }
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(10 * kMillisecond);
        const std::uint64_t allocations = kernel_.pool().TotalAllocations();
        const std::size_t blocks = kernel_.pool().BlocksOutstanding();
        Sleep(static_cast<VirtualTime>(kPathSeconds) * kSecond);
        EXPECT_EQ(kernel_.pool().TotalAllocations(), allocations);
        EXPECT_EQ(kernel_.pool().BlocksOutstanding(), blocks);
        if (capture) {
            EXPECT_EQ(captureGaps_, 0u);
            EXPECT_GT(captured_, 192000u * kPathSeconds - 192000u / 10);
        } else {
            EXPECT_EQ(Sim().Dac().Counters().underruns, 0u);
        }
        EXPECT_GT(notifications_, kPathSeconds * 1000 - 20);
        Close();
    });
}

INSTANTIATE_TEST_SUITE_P(EachWay, StreamingPath,
                         ::testing::Values(dd::kPlaybackInterface, dd::kCaptureInterface),
                         [](const auto& info) {
                             return std::string(info.param == dd::kCaptureInterface ? "Capture"
                                                                                    : "Playback");
                         });

struct EndToEndCase {
    UsbSpeed speed;
    ULONG rate;
    ULONG bits;
    std::int32_t driftPpm;
};

std::string CaseName(const EndToEndCase& c) {
    return std::string(c.speed == UsbSpeed::kHigh ? "HighSpeed" : "FullSpeed") +
           std::to_string(c.rate) + "Hz" + std::to_string(c.bits) + "Bit" +
           (c.driftPpm < 0 ? "Slow" : "Fast") + std::to_string(std::abs(c.driftPpm)) + "ppm";
}

std::vector<EndToEndCase> EveryFormat() {
    std::vector<EndToEndCase> cases;
    for (UsbSpeed speed : {UsbSpeed::kHigh, UsbSpeed::kFull}) {
        for (ULONG rate : dd::SampleRatesHz(speed)) {
            for (ULONG bits : {16u, 24u, 32u}) {
                for (std::int32_t drift : {500, -500}) cases.push_back({speed, rate, bits, drift});
            }
        }
    }
    // Full speed's highest rate with the device's clock so fast that the feedback asks
    // for more than a packet holds until the device's buffer has filled.
    cases.push_back({UsbSpeed::kFull, 96000, 24, 5000});
    return cases;
}

// A minute of every format in the plain build. The sanitizer build runs a tenth of it:
// it is there for memory faults, which the first seconds of a stream meet as surely as
// the last, and 144 sanitized minutes would take most of an hour.
#ifdef KALDRIT_SANITIZE
constexpr std::int64_t kStreamedSeconds = 6;
#else
constexpr std::int64_t kStreamedSeconds = 60;
#endif

class EndToEnd : public EngineTest, public ::testing::WithParamInterface<EndToEndCase> {
  protected:
    // Captures `seconds` of the ADC's counting pattern: every frame comes once and in
    // order, and about as many as the device's clock made.
    void ExpectWholeCapture(const EndToEndCase& c, std::int64_t seconds) {
        Plug({.speed = c.speed,
              .driftPpm = c.driftPpm,
              .captureSignal = {.kind = sim::SignalKind::kCounting}});
        RunOk([&] {
            Open(dd::kCaptureInterface, AlternateFor(c.bits), c.rate, c.bits);
            DrainCapture();
            ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
            Sleep(seconds * kSecond);
            EXPECT_EQ(captureGaps_, 0u);
            const double expected = c.rate * double(seconds) * (1 + c.driftPpm / 1e6);
            EXPECT_NEAR(static_cast<double>(captured_), expected, c.rate / 50.0);
            Close();
        });
    }
};

TEST_P(EndToEnd, PlaybackArrivesBitForBitWithoutUnderrun) {
    const EndToEndCase& c = GetParam();
    Plug({.speed = c.speed, .driftPpm = c.driftPpm, .keptPlayedFrames = 0});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(c.bits), c.rate, c.bits);
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(kStreamedSeconds * kSecond);
        const sim::PlaybackCounters& dac = Sim().Dac().Counters();
        EXPECT_EQ(dac.underruns, 0u);
        EXPECT_EQ(dac.overruns, 0u);
        EXPECT_GT(dac.framesPlayed, std::uint64_t{c.rate} * (kStreamedSeconds - 1));
        EXPECT_EQ(Sim().Dac().PlayedDigest(), PatternDigest(dac.framesPlayed));
        Close();
    });
}

TEST_P(EndToEnd, CaptureDeliversTheAdcPatternWithoutGapOrRepeat) {
    ExpectWholeCapture(GetParam(), kStreamedSeconds);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, EndToEnd, ::testing::ValuesIn(EveryFormat()),
                         [](const auto& info) { return CaseName(info.param); });

// A second of every format across device clock offsets from -2500 to +2500 ppm: where
// the packets fall against the ring's reads moves with the offset, so one fixed offset
// each way can miss an order that a few others meet. The sanitizer build sweeps more
// coarsely.
#ifdef KALDRIT_SANITIZE
constexpr std::int32_t kCaptureDriftStepPpm = 1250;
#else
constexpr std::int32_t kCaptureDriftStepPpm = 250;
#endif

std::vector<EndToEndCase> EveryFormatAcrossClockOffsets() {
    std::vector<EndToEndCase> cases;
    for (UsbSpeed speed : {UsbSpeed::kHigh, UsbSpeed::kFull}) {
        for (ULONG rate : dd::SampleRatesHz(speed)) {
            for (ULONG bits : {16u, 24u, 32u}) {
                for (std::int32_t drift : dd::DriftSweepPpm(kCaptureDriftStepPpm)) {
                    cases.push_back({speed, rate, bits, drift});
                }
            }
        }
    }
    return cases;
}

class CaptureAcrossClockOffsets : public EndToEnd {};

TEST_P(CaptureAcrossClockOffsets, DeliversTheAdcPatternWithoutGapOrRepeat) {
    ExpectWholeCapture(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, CaptureAcrossClockOffsets,
                         ::testing::ValuesIn(EveryFormatAcrossClockOffsets()),
                         [](const auto& info) { return CaseName(info.param); });

// The pin counts in its own bytes: a completed transfer of 24-bit device frames reaches
// it as the 16-bit host bytes those frames came from.
TEST_F(EngineTest, CompletionsReachThePinInHostBytes) {
    Plug({.speed = UsbSpeed::kHigh, .sync = dd::PlaybackSync::kRateOut});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(24), 48000, 16);
        ASSERT_EQ(stream_->Ring().DeviceBytesPerFrame(), 6u);
        ASSERT_EQ(stream_->Ring().HostBytesPerFrame(), 4u);
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(100 * kMillisecond);
        ASSERT_GT(notifications_, 90u);
        // 48 frames a millisecond: 288 bytes on the wire, 192 for the pin.
        EXPECT_EQ(notifiedBytes_, notifications_ * 48 * 4);
        EXPECT_EQ(stream_->Data()->BytesCompleted(), notifications_ * 48 * 6);
        Close();
    });
}

TEST_F(EngineTest, AtTheNominalRateTenMinutesSendExactlyRateTimesTime) {
    Plug({.speed = UsbSpeed::kHigh, .sync = dd::PlaybackSync::kRateOut, .keptPlayedFrames = 0});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(16), 44100, 16);
        // Ten minutes of frames, and not one more.
        const std::uint64_t frames = 44100ull * 600;
        limit_ = frames;
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(10 * 60 * kSecond + 200 * kMillisecond);
        // Every transfer is one millisecond: 600000 of them carried the ten minutes
        // exactly, the 44.1 frames per millisecond coming out whole on average.
        EXPECT_EQ(notifications_, 600'000u);
        EXPECT_EQ(stream_->Data()->BytesCompleted(), frames * frameBytes_);
        EXPECT_EQ(notifiedBytes_, frames * frameBytes_);
        EXPECT_EQ(Sim().Dac().PlayedDigest(), PatternDigest(Sim().Dac().Counters().framesPlayed));
        Close();
    });
}

}  // namespace

namespace {

// A pin that fills the ring once and writes no more: from then on only the completions
// can pack what the ring holds, each into the transfer it frees. At a whole and at a
// fractional number of frames per packet; the ring holds 100 ms, so 60 ms later every
// millisecond of them must have gone out in order.
class DrainedByCompletions : public EngineTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(DrainedByCompletions, ARingWrittenAheadGoesOutWithoutAnotherWrite) {
    const ULONG rate = GetParam();
    Plug({.speed = UsbSpeed::kHigh, .keptPlayedFrames = 0});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(16), rate, 16);
        WritePattern();  // the ring's 100 ms: every transfer and more
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(60 * kMillisecond);
        const std::uint64_t played = Sim().Dac().Counters().framesPlayed;
        EXPECT_GE(played, rate / 1000 * 55);
        EXPECT_EQ(Sim().Dac().PlayedDigest(), PatternDigest(played));
        Close();
    });
}

INSTANTIATE_TEST_SUITE_P(Rates, DrainedByCompletions, ::testing::Values(48000u, 44100u));

}  // namespace

namespace {

// A start races the pin writing on another processor: the transfers filled before the
// start go first, the ones filled meanwhile follow, and every one of them is counted as
// pending, so the stop that follows waits for all. The plain run and a few stress
// seeds, which move the write to every point of the start.
class StartRace : public EngineTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(StartRace, KeepsThePrefilledTransfersFirstAndCountsEveryOneInFlight) {
    if (GetParam() != 0) scheduler_.SetStressSeed(GetParam());
    Plug({.speed = UsbSpeed::kHigh, .keptPlayedFrames = 0});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(16), 48000, 16);
        limit_ = 3 * 48;  // three transfers
        WritePattern();
        ASSERT_EQ(next_, limit_);
        limit_ = ~std::uint64_t{0};
        Tap().RecordIso(true);
        // The pin writes the moment it sees the engine running, then every millisecond.
        scheduler_.Spawn("pin", [this] {
            DataEndpoint* data = stream_->Data();
            while (data->CurrentState() != DataEndpoint::State::kRunning) {
                Sleep(5 * platform::kMicrosecond);
            }
            while (!stopFeeding_) {
                WritePattern();
                Sleep(kMillisecond);
            }
        });
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        Sleep(10 * kMillisecond);
        ASSERT_FALSE(Tap().IsoOut().empty());
        EXPECT_EQ(FrameIndex(Tap().IsoOut().front().bytes.data(), frameBytes_), 0u);
        EXPECT_EQ(Sim().Dac().PlayedDigest(), PatternDigest(Sim().Dac().Counters().framesPlayed));
        // The stop waits for every transfer out; one it missed would be freed while on
        // the wire, or left in the pool.
        Close();
    });
}

INSTANTIATE_TEST_SUITE_P(PlainAndStressed, StartRace, ::testing::Range<std::uint64_t>(0, 9),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("Plain")
                                                    : "Seed" + std::to_string(info.param);
                         });

}  // namespace

namespace {

// A pause cancels what is in flight, and what the device already has is played: a
// transfer that completed once the pause had begun, or the packets a cancel let through,
// go out only once, and only what never reached the device is sent on the restart. The
// device plays the source without a repeated packet, and the engine counts as played
// exactly what the device got. At full speed a transfer is one packet, which reached the
// device whole or not at all; at high speed a cancel can catch a transfer halfway. The
// stress seeds move the pause to every side of a completion.
class PauseAndRestart : public EngineTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PauseAndRestart, SendNothingTheDeviceAlreadyHas) {
    if (GetParam() != 0) scheduler_.SetStressSeed(GetParam());
    for (UsbSpeed speed : {UsbSpeed::kFull, UsbSpeed::kHigh}) {
        SCOPED_TRACE(speed == UsbSpeed::kFull ? "full speed" : "high speed");
        stopFeeding_ = false;
        next_ = 0;
        Plug({.speed = speed, .keptPlayedFrames = 0});
        // The seed also picks which of its not-sent statuses the stack gives the packets
        // a cancel leaves: the engine must take each alike.
        Host().SeedStatuses(GetParam());
        RunOk([&] {
            Open(dd::kPlaybackInterface, AlternateFor(16), 44100, 16);
            DataEndpoint* data = stream_->Data();
            FeedPattern();
            ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
            for (int round = 0; round < 12; ++round) {
                // Pauses fall on frame boundaries, on microframe ones and between them.
                Sleep(5 * kMillisecond + round * 160 * platform::kMicrosecond);
                ASSERT_EQ(Nt{stream_->Pause()}, Nt{STATUS_SUCCESS});
                Sleep(2 * kMillisecond);
                ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
            }
            Sleep(10 * kMillisecond);
            ASSERT_EQ(Nt{stream_->Pause()}, Nt{STATUS_SUCCESS});
            const sim::PlaybackCounters& dac = Sim().Dac().Counters();
            EXPECT_EQ(dac.overruns, 0u);
            EXPECT_EQ(Sim().Dac().PlayedDigest(), PatternDigest(dac.framesPlayed));
            // Nothing is in flight: what the engine counts as played is what the device
            // got.
            EXPECT_EQ(data->BytesCompleted(), dac.framesReceived * frameBytes_);
            Close();
            StopDevice();
        });
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndStressed, PauseAndRestart, ::testing::Range<std::uint64_t>(0, 9),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("Plain")
                                                    : "Seed" + std::to_string(info.param);
                         });

// The pin stops writing and the ring (100 ms) runs dry: nothing is left on the wire. When it
// writes again after a gap shorter than the stack's window, a transfer submitted as
// soon as possible would be scheduled right after the last one, in frames long gone,
// and the stack would send none of those packets. The engine starts anew instead: the
// device plays the source on without a missing frame, and what the engine counts as
// played is exactly what reached the device.
class UnderrunAndResume : public EngineTest, public ::testing::WithParamInterface<UsbSpeed> {};

TEST_P(UnderrunAndResume, LosesNoFrameAndCountsOnlyWhatReachedTheDevice) {
    Plug({.speed = GetParam(), .keptPlayedFrames = 0});
    RunOk([&] {
        Open(dd::kPlaybackInterface, AlternateFor(16), 48000, 16);
        DataEndpoint* data = stream_->Data();
        FeedPattern();
        ASSERT_EQ(Nt{stream_->Start()}, Nt{STATUS_SUCCESS});
        for (VirtualTime gap : {300 * kMillisecond, 150 * kMillisecond, 900 * kMillisecond}) {
            Sleep(30 * kMillisecond);
            stopFeeding_ = true;
            Sleep(gap);
            stopFeeding_ = false;
            FeedPattern();
        }
        Sleep(30 * kMillisecond);
        ASSERT_EQ(Nt{stream_->Pause()}, Nt{STATUS_SUCCESS});
        const sim::PlaybackCounters& dac = Sim().Dac().Counters();
        EXPECT_GT(dac.framesPlayed, 48u * 100);
        EXPECT_EQ(Sim().Dac().PlayedDigest(), PatternDigest(dac.framesPlayed));
        EXPECT_EQ(data->BytesCompleted(), dac.framesReceived * frameBytes_);
        Close();
    });
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, UnderrunAndResume,
                         ::testing::Values(UsbSpeed::kFull, UsbSpeed::kHigh), [](const auto& info) {
                             return info.param == UsbSpeed::kFull ? std::string("Full")
                                                                  : std::string("High");
                         });

}  // namespace
