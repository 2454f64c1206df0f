// The driver's streaming pins driven from a user-mode process on a machine with the
// simulated device plugged in: KsCreatePin with a wave format, states through
// KSPROPERTY_CONNECTION_STATE, overlapped IOCTL_KS_WRITE_STREAM and IOCTL_KS_READ_STREAM,
// resets, position and the pin's other properties, power and closing, checked against
// what the DAC played and the ADC sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/ks/audio_device.h"
#include "driver/ks/audio_pin.h"
#include "driver/ks/filter_factory.h"
#include "driver/ks/filter_properties.h"
#include "driver/ks/installation.h"
#include "driver/ks/pin_format.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/data_range.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/stream_ring.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_stream.h"
#include "platform/audio/audio_engine.h"
#include "platform/io/build_request.h"
#include "platform/io/device_object.h"
#include "platform/ks/ks_framing.h"
#include "platform/ks/ks_object.h"
#include "platform/ks/ks_stream.h"
#include "platform/ks/ksuser.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usb_audio.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"
#include "sim/device/signal_source.h"
#include "tools/kaldrit/mixer_client.h"

namespace {

using PinCreate = platform::audio::AudioPinRequest;
using platform::Nt;

PinCreate Request(ULONG pinId, DWORD rate, WORD bits,
                  ULONG interfaceId = KSINTERFACE_STANDARD_STREAMING) {
    return platform::audio::MakeAudioPinRequest(
        pinId, {rate, 2, bits}, interfaceId == KSINTERFACE_STANDARD_LOOPED_STREAMING);
}

// One overlapped stream request over frames of its own buffers.
struct StreamIo {
    std::vector<KSSTREAM_HEADER> headers;
    std::vector<std::vector<UCHAR>> buffers;
    OVERLAPPED overlapped{};

    StreamIo(const std::vector<std::vector<UCHAR>>& frames, ULONG options = 0) {
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        buffers = frames;
        for (std::vector<UCHAR>& frame : buffers) {
            KSSTREAM_HEADER header = {};
            header.Size = sizeof header;
            header.FrameExtent = static_cast<ULONG>(frame.size());
            header.DataUsed = static_cast<ULONG>(frame.size());
            header.Data = frame.data();
            header.OptionsFlags = options;
            headers.push_back(header);
        }
    }
    ~StreamIo() { CloseHandle(overlapped.hEvent); }
    DWORD Send(HANDLE pin, ULONG code) {
        const BOOL done = DeviceIoControl(
            pin, code, nullptr, 0, headers.data(),
            static_cast<DWORD>(headers.size() * sizeof(KSSTREAM_HEADER)), nullptr, &overlapped);
        return done ? ERROR_SUCCESS : GetLastError();
    }
    bool Ended() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
    DWORD Wait(HANDLE pin) {
        DWORD bytes = 0;
        return GetOverlappedResult(pin, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
    std::vector<UCHAR> Filled() const {
        std::vector<UCHAR> all;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            all.insert(all.end(), buffers[i].begin(), buffers[i].begin() + headers[i].DataUsed);
        }
        return all;
    }
};

// `frames` stereo frames of `bits` of the counting pattern from frame `first`.
std::vector<UCHAR> Pattern(std::uint64_t first, std::size_t frames, WORD bits) {
    std::vector<UCHAR> bytes(frames * 2 * (bits / 8));
    sim::CountingFrames(first, 2 * (bits / 8), bytes);
    return bytes;
}
std::vector<std::vector<UCHAR>> Split(const std::vector<UCHAR>& bytes, std::size_t frameBytes) {
    std::vector<std::vector<UCHAR>> frames;
    for (std::size_t at = 0; at < bytes.size(); at += frameBytes) {
        frames.emplace_back(bytes.begin() + at,
                            bytes.begin() + std::min(bytes.size(), at + frameBytes));
    }
    return frames;
}

// Silence after what a test plays: the engine sends whole transfers only, so a client
// keeps streaming to carry the last frames of its source out.
std::vector<std::vector<UCHAR>> Silence(std::size_t frames, std::size_t bytes) {
    return std::vector<std::vector<UCHAR>>(frames, std::vector<UCHAR>(bytes));
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<UCHAR>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

constexpr ULONG kRate = 48000;
constexpr WORD kBits = 24;
constexpr std::size_t kFrameBytes = 2 * kBits / 8;
// 10 ms of client frames.
constexpr std::size_t kTenMilliseconds = kRate / 100 * kFrameBytes;

class PinTest : public ::testing::Test {
  protected:
    explicit PinTest(
        sim::AudioDeviceOptions options = {.speed = platform::UsbSpeed::kHigh,
                                           .captureSignal = {sim::SignalKind::kCounting}})
        : device_(std::move(options)) {
        Ok(machine_.Run([&] { kaldrit_setup::InstallDriverPackage(machine_.pnp()); }));
        Ok(machine_.PlugUsb(device_));
        Ok(machine_.Run([&] {
            const KSFILTER_DESCRIPTOR& filter = *Factory()->FilterDescriptor;
            for (ULONG id = 0; id < filter.PinDescriptorsCount; ++id) {
                const KSPIN_DESCRIPTOR_EX& pin = filter.PinDescriptors[id];
                if (pin.Dispatch != &kStreamingPinDispatch) continue;
                (pin.PinDescriptor.DataFlow == KSPIN_DATAFLOW_IN ? renderId_ : captureId_) = id;
            }
        }));
    }
    ~PinTest() override {
        if (machine_.scheduler().IsFaulted()) return;
        if (plugged_) Ok(machine_.Unplug());
        Ok(machine_.Advance(0));
        auto& pool = machine_.kernel().pool();
        EXPECT_EQ(pool.Counters(kObjectTag).blocksOutstanding() +
                      pool.Counters(kBufferTag).blocksOutstanding(),
                  0u)
            << pool.LeakReport();
    }

    static void Ok(const platform::RunOutcome& outcome) { ASSERT_TRUE(outcome.Ok()) << outcome; }
    void User(std::function<void()> body) { Ok(machine_.RunIn(process_, std::move(body))); }
    void Kernel(std::function<void()> body) { Ok(machine_.Run(std::move(body))); }

    platform::DeviceNode& Audio() {
        return *machine_.pnp().Root().Children().at(0)->Children().back()->Children().at(1);
    }
    AudioDevice* Driver() {
        return AudioDeviceOf(KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice));
    }
    PKSFILTERFACTORY Factory() {
        return static_cast<PKSFILTERFACTORY>(
            KsGetFirstChild(KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice)));
    }
    // The one open pin of the one open filter, from a kernel thread.
    AudioPin* OpenPin() {
        auto* filter = static_cast<PKSFILTER>(KsGetFirstChild(Factory()));
        auto* pin = static_cast<PKSPIN>(KsGetFirstChild(filter));
        return pin != nullptr ? static_cast<AudioPin*>(pin->Context) : nullptr;
    }

    static std::string FilterPath() {
        HDEVINFO set = SetupDiGetClassDevs(&KSCATEGORY_RENDER, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{sizeof data};
        std::string path;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 0, &data)) {
            std::vector<char> buffer(512);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, 512, nullptr, nullptr)) {
                path = detail->DevicePath;
            }
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }
    static HANDLE OpenFilter() {
        return CreateFileA(FilterPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    static HANDLE CreatePin(HANDLE filter, const PinCreate& request, DWORD* error = nullptr) {
        HANDLE pin = INVALID_HANDLE_VALUE;
        const DWORD result =
            KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin);
        if (error != nullptr) *error = result;
        return pin;
    }
    static DWORD SetState(HANDLE pin, KSSTATE state) {
        KSPROPERTY property = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                               KSPROPERTY_TYPE_SET};
        DWORD bytes = 0;
        return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state,
                               sizeof state, &bytes, nullptr)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
    static DWORD ResetState(HANDLE pin, KSRESET value) {
        DWORD bytes = 0;
        return DeviceIoControl(pin, IOCTL_KS_RESET_STATE, &value, sizeof value, nullptr, 0, &bytes,
                               nullptr)
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
    static KSAUDIO_POSITION Position(HANDLE pin) {
        KSPROPERTY property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
        KSAUDIO_POSITION position = {~0ull, ~0ull};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &position,
                                    sizeof position, &bytes, nullptr));
        return position;
    }
    // From a kernel thread: a client's new format for `pin`, delivered as the framework
    // delivers it (under the pin's control mutex, the new format in place, the old one
    // handed over). The framework's own copy goes back in place after, as it owns that
    // memory.
    NTSTATUS ChangeFormat(AudioPin* pin, ULONG rate, WORD bits) {
        PinCreate other = Request(pin->KsPin()->Id, rate, bits);
        PKSPIN ksPin = pin->KsPin();
        PKSDATAFORMAT old = ksPin->ConnectionFormat;
        KsPinAcquireControl(ksPin);
        ksPin->ConnectionFormat = &other.format.DataFormat;
        const NTSTATUS status = AudioPin::SetDataFormat(
            ksPin, old, nullptr, ksPin->Descriptor->PinDescriptor.DataRanges[0], nullptr);
        ksPin->ConnectionFormat = old;
        KsPinReleaseControl(ksPin);
        return status;
    }
    // The alternate setting of the default device for a sample width.
    static UCHAR AlternateFor(WORD bits) { return static_cast<UCHAR>(bits / 8 - 1); }

    // Writes `bytes` in 10 ms frames, then silence to carry their last frames out, and
    // waits until the DAC has played them. The silence is still queued: the caller keeps
    // its request until the pin is closed.
    [[nodiscard]] static std::unique_ptr<StreamIo> PlayToTheEnd(HANDLE pin,
                                                                const std::vector<UCHAR>& bytes) {
        StreamIo frames(Split(bytes, kTenMilliseconds));
        auto tail = std::make_unique<StreamIo>(Silence(4, kTenMilliseconds));
        EXPECT_EQ(frames.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(tail->Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(frames.Wait(pin), ERROR_SUCCESS);
        Wait(20);
        return tail;
    }
    // Lets virtual time pass in the client.
    static void Wait(DWORD milliseconds) { Sleep(milliseconds); }

    platform::Machine machine_;
    platform::Process& process_ = machine_.NewProcess("audiodg.exe");
    sim::AudioDevice device_{
        {.speed = platform::UsbSpeed::kHigh, .captureSignal = {sim::SignalKind::kCounting}}};
    bool plugged_ = true;
    ULONG renderId_ = ~0u;
    ULONG captureId_ = ~0u;
};

TEST_F(PinTest, FormatsThatAPinTakesAndThoseItRefuses) {
    struct Case {
        const char* what;
        void (*change)(PinCreate&);
        DWORD error;
    };
    const Case cases[] = {
        {"48 kHz, 24 bits, extensible", [](PinCreate&) {}, ERROR_SUCCESS},
        {"plain PCM wave format",
         [](PinCreate& r) {
             r.format.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_PCM;
             r.format.WaveFormatExt.Format.cbSize = 0;
         },
         ERROR_SUCCESS},
        {"a major format that is not audio",
         [](PinCreate& r) { r.format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_WILDCARD; },
         ERROR_NO_MATCH},
        {"an extensible subformat that is not PCM",
         [](PinCreate& r) {
             r.format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_EXTENSIBLE;
             r.format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_WMA_SPDIF;
         },
         ERROR_NO_MATCH},
        {"the extensible subtype resolved to PCM",
         [](PinCreate& r) { r.format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_EXTENSIBLE; },
         ERROR_NO_MATCH /* the ranges publish PCM itself */},
        {"one channel", [](PinCreate& r) { r.format.WaveFormatExt.Format.nChannels = 1; },
         ERROR_NO_MATCH},
        {"20-bit samples", [](PinCreate& r) { r.format.WaveFormatExt.Format.wBitsPerSample = 20; },
         ERROR_NO_MATCH},
        {"a rate the clock lacks",
         [](PinCreate& r) { r.format.WaveFormatExt.Format.nSamplesPerSec = 47999; },
         ERROR_NO_MATCH},
        {"a block alignment off by one",
         [](PinCreate& r) { r.format.WaveFormatExt.Format.nBlockAlign = 7; }, ERROR_NO_MATCH},
        {"a format cut before its wave format",
         [](PinCreate& r) { r.format.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + 10; },
         ERROR_NO_MATCH},
    };
    User([&] {
        HANDLE filter = OpenFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        for (const Case& c : cases) {
            PinCreate request = Request(renderId_, kRate, kBits);
            c.change(request);
            DWORD error = 0;
            HANDLE pin = CreatePin(filter, request, &error);
            EXPECT_EQ(error, c.error) << c.what;
            if (pin != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(CloseHandle(pin));
            }
        }
        EXPECT_TRUE(CloseHandle(filter));
    });
}

// The ranges of a device that offers several resolutions for one format.
struct ResolutionCase {
    const char* what;
    std::vector<UCHAR> offered;  // bit resolutions of the ranges, in list order
    WORD bits;                   // the format's wBitsPerSample
    ULONG chosen;                // 0: none
};

TEST(PinFormatTest, TheBitResolutionClosestToTheContainerIsChosen) {
    const ResolutionCase cases[] = {
        // A 24-bit container is carried at 24 bits, whichever comes first.
        {"24 on a device offering 32 and 24", {32, 24}, 24, 24},
        {"24 on a device offering 24 and 32", {24, 32}, 24, 24},
        // 20 significant bits take a 24-bit container.
        {"20 bits", {16, 24, 32}, 20, 24},
        // Equally far below and above: the wider one keeps every bit.
        {"24 between 16 and 32", {16, 32}, 24, 32},
        {"16 alone", {16}, 16, 16},
        {"nothing offered", {}, 24, 0},
    };
    for (const ResolutionCase& c : cases) {
        std::vector<DataRangeEntry> entries(c.offered.size());
        std::vector<PKSDATARANGE> pointers;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            DataRangeEntry& e = entries[i];
            e.DataRange = {sizeof(DataRangeEntry),
                           0,
                           0,
                           0,
                           KSDATAFORMAT_TYPE_AUDIO,
                           KSDATAFORMAT_SUBTYPE_PCM,
                           KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
            e.MaximumChannels = 2;
            e.MinimumBitsPerSample = 16;
            e.MaximumBitsPerSample = 32;
            e.MinimumSampleFrequency = 44100;
            e.MaximumSampleFrequency = 192000;
            e.bitResolution = c.offered[i];
            pointers.push_back(&e.DataRange);
        }
        KSPIN_DESCRIPTOR pin = {};
        pin.DataRangesCount = static_cast<ULONG>(pointers.size());
        pin.DataRanges = pointers.data();
        PinCreate request = Request(0, 48000, c.bits);
        ULONG chosen = 0;
        const bool found = ChooseBitResolution(pin, request.format.DataFormat, &chosen);
        EXPECT_EQ(found, c.chosen != 0) << c.what;
        if (found) {
            EXPECT_EQ(chosen, c.chosen) << c.what;
        }
    }
}

TEST_F(PinTest, EveryStateStepDoesWhatItShouldToTheStream) {
    HANDLE filter = INVALID_HANDLE_VALUE, pin = INVALID_HANDLE_VALUE;
    User([&] {
        filter = OpenFilter();
        pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
    });
    Kernel([&] {
        AudioPin* audio = OpenPin();
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(Driver()->ActiveStreams(), 1);
        EXPECT_EQ(machine_.kernel().TimerResolution(), 10000u);
        // Framing: two frames of 10 ms of the format.
        const KS_FRAMING_ITEM& item = audio->KsPin()->Descriptor->AllocatorFraming->FramingItem[0];
        EXPECT_EQ(item.Frames, 2u);
        EXPECT_EQ(item.FramingRange.Range.MinFrameSize, kTenMilliseconds);
        EXPECT_EQ(item.FramingRange.Range.Stepping, kFrameBytes);
        // Steps the framework never takes by itself are refused.
        struct Step {
            KSSTATE from, to;
            NTSTATUS status;
        };
        for (const Step& s : {Step{KSSTATE_STOP, KSSTATE_PAUSE, STATUS_INVALID_DEVICE_REQUEST},
                              Step{KSSTATE_STOP, KSSTATE_RUN, STATUS_INVALID_DEVICE_REQUEST},
                              Step{KSSTATE_STOP, KSSTATE_STOP, STATUS_SUCCESS}}) {
            EXPECT_EQ(AudioPin::SetDeviceState(audio->KsPin(), s.to, s.from), s.status)
                << s.from << " -> " << s.to;
        }
    });
    // STOP → RUN through ACQUIRE and PAUSE: the engine runs and the status record says so.
    User([&] { EXPECT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS); });
    Kernel([&] {
        AudioPin* audio = OpenPin();
        EXPECT_EQ(audio->State(), KSSTATE_RUN);
        EXPECT_EQ(audio->Stream()->Data()->CurrentState(), DataEndpoint::State::kRunning);
        const StreamStatusRecord& record = Driver()->GetAudioFunction()->playbackStatus;
        EXPECT_EQ(record.running, 1u);
        EXPECT_EQ(record.format[0], 2u);
        EXPECT_EQ(record.format[1], kRate);
        EXPECT_EQ(record.format[2], kBits);
        for (KSSTATE to : {KSSTATE_STOP, KSSTATE_ACQUIRE}) {
            EXPECT_EQ(AudioPin::SetDeviceState(audio->KsPin(), to, KSSTATE_RUN),
                      STATUS_INVALID_DEVICE_REQUEST);
        }
        // A format change while running is refused and leaves the stream as it was.
        EXPECT_EQ(ChangeFormat(audio, 96000, 16), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(audio->Rate(), kRate);
        EXPECT_EQ(device_.SampleRateHz(), kRate);
        EXPECT_EQ(device_.AlternateSetting(sim::default_device::kPlaybackInterface),
                  AlternateFor(kBits));
    });
    // RUN → PAUSE pauses; PAUSE → STOP goes through ACQUIRE, which stops.
    User([&] { EXPECT_EQ(SetState(pin, KSSTATE_PAUSE), ERROR_SUCCESS); });
    Kernel([&] {
        AudioPin* audio = OpenPin();
        EXPECT_EQ(audio->Stream()->Data()->CurrentState(), DataEndpoint::State::kPaused);
        EXPECT_EQ(Driver()->GetAudioFunction()->playbackStatus.running, 0u);
        // A render pin processes in PAUSE: a new format there is refused too, and the
        // ring the processing writes into stays.
        const StreamRing* ring = &audio->Stream()->Ring();
        const ULONG capacity = ring->Capacity();
        EXPECT_EQ(AudioPin::SetDataFormat(audio->KsPin(), audio->KsPin()->ConnectionFormat, nullptr,
                                          audio->KsPin()->Descriptor->PinDescriptor.DataRanges[0],
                                          nullptr),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(&audio->Stream()->Ring(), ring);
        EXPECT_EQ(audio->Stream()->Ring().Capacity(), capacity);
    });
    User([&] { EXPECT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS); });
    Kernel([&] {
        EXPECT_EQ(OpenPin()->State(), KSSTATE_STOP);
        EXPECT_EQ(OpenPin()->Stream()->Data()->CurrentState(), DataEndpoint::State::kStopped);
        // Stopped, the pin takes the other format, and the device follows.
        EXPECT_EQ(ChangeFormat(OpenPin(), 96000, 16), STATUS_SUCCESS);
        EXPECT_EQ(OpenPin()->Rate(), 96000u);
        EXPECT_EQ(device_.SampleRateHz(), 96000u);
        EXPECT_EQ(device_.AlternateSetting(sim::default_device::kPlaybackInterface),
                  AlternateFor(16));
    });
    User([&] {
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    Kernel([&] {
        EXPECT_EQ(Driver()->ActiveStreams(), 0);
        EXPECT_EQ(Driver()->GetAudioFunction()->streamCount, 0u);
    });
}

TEST_F(PinTest, RenderFramesReachTheDacBitForBitEvenWhenTheRingTakesAFramePartly) {
    // 300 ms in one frame: three times what the ring holds, so the frame is the pending
    // clone twice over before the ring has taken it all; then ordinary 10 ms frames.
    const std::vector<UCHAR> long_ = Pattern(1, kRate * 3 / 10, kBits);
    const std::vector<UCHAR> rest = Pattern(1 + kRate * 3 / 10, kRate / 10, kBits);
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        const KSAUDIO_POSITION atRest = Position(pin);
        EXPECT_EQ(atRest.PlayOffset, 0u);
        EXPECT_EQ(atRest.WriteOffset, 0u);
        StreamIo first({long_});
        StreamIo second(Split(rest, kTenMilliseconds));
        StreamIo silence(Silence(4, kTenMilliseconds));
        EXPECT_EQ(first.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(second.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(silence.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(50);
        const KSAUDIO_POSITION running = Position(pin);
        EXPECT_GT(running.PlayOffset, 0u);
        EXPECT_LT(running.PlayOffset, running.WriteOffset);
        EXPECT_FALSE(first.Ended());
        EXPECT_EQ(first.Wait(pin), ERROR_SUCCESS);
        EXPECT_EQ(second.Wait(pin), ERROR_SUCCESS);
        const KSAUDIO_POSITION end = Position(pin);
        // The engine has sent the source; the DAC is still playing its last 12 ms.
        EXPECT_GE(end.PlayOffset, long_.size() + rest.size() - 12 * kTenMilliseconds / 10);
        EXPECT_LE(end.PlayOffset, end.WriteOffset);
        EXPECT_EQ(end.WriteOffset, long_.size() + rest.size() + 4 * kTenMilliseconds);
        Wait(20);
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    std::vector<UCHAR> all = long_;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), all));
    EXPECT_EQ(device_.Dac().Counters().underruns, 0u);
}

TEST_F(PinTest, ALoopedBufferPlaysOverAndOverAndItsPositionWraps) {
    const std::vector<UCHAR> loop = Pattern(1, kRate / 100, kBits);  // 10 ms
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(
            filter, Request(renderId_, kRate, kBits, KSINTERFACE_STANDARD_LOOPED_STREAMING));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        StreamIo io({loop}, KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        EXPECT_EQ(io.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        // Read every 7 ms: once playing (by the second read), each read finds the
        // position 7 ms on, modulo the 10 ms loop, give or take the 1 ms transfer it
        // moves by at either read (a read on the instant a transfer completes sees it
        // or not, as the schedule falls).
        constexpr std::size_t kStep = 7 * kRate / 1000 * kFrameBytes;
        constexpr std::size_t kTransfer = kRate / 1000 * kFrameBytes;
        ULONGLONG last = 0;
        int wraps = 0;
        for (int i = 0; i < 10; ++i) {
            Wait(7);
            const KSAUDIO_POSITION position = Position(pin);
            EXPECT_LT(position.PlayOffset, loop.size());
            EXPECT_LT(position.WriteOffset, loop.size());
            if (i >= 2) {
                const std::size_t moved = (position.PlayOffset + loop.size() - last) % loop.size();
                EXPECT_NEAR(static_cast<double>(moved), kStep, 2 * kTransfer) << "read " << i;
            }
            if (i >= 2 && position.PlayOffset < last) ++wraps;
            last = position.PlayOffset;
        }
        EXPECT_GE(wraps, 4) << "49 ms of a 10 ms loop";
        EXPECT_FALSE(io.Ended());
        EXPECT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
        EXPECT_EQ(io.Wait(pin), ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    std::vector<UCHAR> thrice = loop;
    for (int i = 0; i < 2; ++i) thrice.insert(thrice.end(), loop.begin(), loop.end());
    EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), thrice));
}

TEST_F(PinTest, CaptureFillsBuffersShorterThanATransferWithWhatTheAdcSent) {
    // 7 frames a buffer: far less than the 48 a transfer brings.
    constexpr std::size_t kSmall = 7 * kFrameBytes;
    std::vector<UCHAR> captured;
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(filter, Request(captureId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        EXPECT_EQ(Position(pin).PlayOffset, 0u) << "nothing captured yet";
        std::vector<std::unique_ptr<StreamIo>> reads;
        for (int i = 0; i < 40; ++i) {
            reads.push_back(std::make_unique<StreamIo>(
                std::vector<std::vector<UCHAR>>(3, std::vector<UCHAR>(kSmall))));
            EXPECT_EQ(reads.back()->Send(pin, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        }
        Wait(1);  // the pin processes the reads in the framework's own time
        const KSAUDIO_POSITION queued = Position(pin);
        EXPECT_EQ(queued.WriteOffset, 40u * 3 * kSmall);
        for (auto& read : reads) {
            ASSERT_EQ(read->Wait(pin), ERROR_SUCCESS);
            const std::vector<UCHAR> filled = read->Filled();
            EXPECT_EQ(filled.size(), 3 * kSmall);
            captured.insert(captured.end(), filled.begin(), filled.end());
        }
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    ASSERT_EQ(captured.size(), 40u * 3 * kSmall);
    // Consecutive frames of the ADC's counting pattern, from wherever the capture began.
    std::vector<UCHAR> first(captured.begin(), captured.begin() + kFrameBytes);
    std::uint64_t start = 0;
    for (; start < 100000; ++start) {
        if (Pattern(start, 1, kBits) == first) break;
    }
    EXPECT_EQ(captured, Pattern(start, captured.size() / kFrameBytes, kBits));
}

TEST_F(PinTest, AResetInRunDropsWhatIsQueuedAndPlaybackGoesOn) {
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        StreamIo queued(Split(Pattern(1, kRate / 2, kBits), kTenMilliseconds));
        EXPECT_EQ(queued.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(30);
        EXPECT_GT(Position(pin).WriteOffset, 0u);
        ASSERT_EQ(ResetState(pin, KSRESET_BEGIN), ERROR_SUCCESS);
        // Every clone is gone: the request ends at once.
        EXPECT_TRUE(queued.Ended());
        EXPECT_EQ(Position(pin).WriteOffset, 0u);
        ASSERT_EQ(ResetState(pin, KSRESET_END), ERROR_SUCCESS);
        const std::vector<UCHAR> after = Pattern(1000000, kRate / 10, kBits);
        const auto tail = PlayToTheEnd(pin, after);
        EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), after));
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
}

// Frames whose sizes are not whole client frames (6 bytes here): the whole frames in
// each are played or filled in order, the bytes past the last one are passed over, and
// every request ends, also one whose frames hold no whole client frame at all.
TEST_F(PinTest, FramesThatAreNotWholeClientFramesEndAndTheirWholeFramesStream) {
    // Each row: the sizes in bytes of one request's frames.
    const std::vector<std::vector<std::size_t>> rows = {
        {4},                          // no whole frame, and the first frame the pin sees
        {1000},                       // 166 frames and 4 bytes
        {kTenMilliseconds + 5, 7},    // 10 ms and 5 bytes, then one frame and 1 byte
        {1, 2, 3},                    // none holds a frame, behind frames still playing
        {605, kTenMilliseconds * 3},  // 100 frames and 5 bytes, then whole frames
    };
    constexpr DWORD kEndsWithin = 2000;  // ms; the rows carry 50 ms of audio in all
    // Render: counting frames from 1 through the rows, each frame's tail of junk.
    std::vector<UCHAR> played;
    std::vector<std::vector<std::vector<UCHAR>>> renderRows;
    std::uint64_t next = 1;
    for (const auto& row : rows) {
        std::vector<std::vector<UCHAR>> frames;
        for (std::size_t size : row) {
            std::vector<UCHAR> frame = Pattern(next, size / kFrameBytes, kBits);
            played.insert(played.end(), frame.begin(), frame.end());
            frame.resize(size, 0xEE);
            next += size / kFrameBytes;
            frames.push_back(std::move(frame));
        }
        renderRows.push_back(std::move(frames));
    }
    std::vector<UCHAR> captured;
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE render = CreatePin(filter, Request(renderId_, kRate, kBits));
        HANDLE capture = CreatePin(filter, Request(captureId_, kRate, kBits));
        ASSERT_NE(render, INVALID_HANDLE_VALUE);
        ASSERT_NE(capture, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
        ASSERT_EQ(SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
        // Made in the client's process, which owns their events.
        std::vector<std::unique_ptr<StreamIo>> writes, reads;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            writes.push_back(std::make_unique<StreamIo>(renderRows[i]));
            std::vector<std::vector<UCHAR>> buffers;
            for (std::size_t size : rows[i]) buffers.emplace_back(size, 0xEE);
            reads.push_back(std::make_unique<StreamIo>(buffers));
        }
        for (auto& write : writes)
            EXPECT_EQ(write->Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        StreamIo tail(Silence(4, kTenMilliseconds));
        EXPECT_EQ(tail.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        for (auto& read : reads)
            EXPECT_EQ(read->Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(WaitForSingleObject(writes[i]->overlapped.hEvent, kEndsWithin), WAIT_OBJECT_0)
                << "write " << i << " stalled";
            EXPECT_EQ(writes[i]->Wait(render), ERROR_SUCCESS) << "write " << i;
            ASSERT_EQ(WaitForSingleObject(reads[i]->overlapped.hEvent, kEndsWithin), WAIT_OBJECT_0)
                << "read " << i << " stalled";
            EXPECT_EQ(reads[i]->Wait(capture), ERROR_SUCCESS) << "read " << i;
            for (std::size_t k = 0; k < rows[i].size(); ++k) {
                EXPECT_EQ(reads[i]->headers[k].DataUsed, rows[i][k] / kFrameBytes * kFrameBytes)
                    << "read " << i << " frame " << k;
            }
            const std::vector<UCHAR> filled = reads[i]->Filled();
            captured.insert(captured.end(), filled.begin(), filled.end());
        }
        Wait(20);
        writes.clear();
        reads.clear();
        EXPECT_TRUE(CloseHandle(render));
        EXPECT_TRUE(CloseHandle(capture));
        EXPECT_TRUE(CloseHandle(filter));
    });
    EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), played));
    // The filled frames are consecutive frames of the ADC's counting pattern.
    ASSERT_GE(captured.size(), kFrameBytes);
    const std::vector<UCHAR> first(captured.begin(), captured.begin() + kFrameBytes);
    std::uint64_t start = 0;
    while (start < 100000 && Pattern(start, 1, kBits) != first) ++start;
    EXPECT_EQ(captured, Pattern(start, captured.size() / kFrameBytes, kBits));
}

TEST_F(PinTest, SleepWhileRunningStopsTheStreamAndWakeResumesIt) {
    HANDLE filter = INVALID_HANDLE_VALUE, pin = INVALID_HANDLE_VALUE;
    User([&] {
        filter = OpenFilter();
        pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    });
    Ok(machine_.Sleep());
    Kernel([&] {
        EXPECT_EQ(OpenPin()->PowerState(), PowerDeviceD3);
        EXPECT_EQ(OpenPin()->State(), KSSTATE_RUN);
        EXPECT_EQ(OpenPin()->Stream()->Data()->CurrentState(), DataEndpoint::State::kStopped);
    });
    Ok(machine_.Resume());
    const std::vector<UCHAR> after = Pattern(1, kRate / 10, kBits);
    User([&] {
        const auto tail = PlayToTheEnd(pin, after);
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), after));
}

// A pin that ran when the device went to sleep and was paused, or reset, before it woke
// processes again once it runs: the gate the sleep closed opens at the wake.
TEST_F(PinTest, APinPausedOrResetWhileTheDeviceSleptPlaysAfterTheWake) {
    struct Case {
        const char* what;
        void (*whileAsleep)(HANDLE pin);
    };
    const Case cases[] = {
        {"paused", [](HANDLE pin) { EXPECT_EQ(SetState(pin, KSSTATE_PAUSE), ERROR_SUCCESS); }},
        {"reset",
         [](HANDLE pin) {
             EXPECT_EQ(ResetState(pin, KSRESET_BEGIN), ERROR_SUCCESS);
             EXPECT_EQ(ResetState(pin, KSRESET_END), ERROR_SUCCESS);
         }},
    };
    HANDLE filter = INVALID_HANDLE_VALUE, pin = INVALID_HANDLE_VALUE;
    User([&] {
        filter = OpenFilter();
        pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
    });
    std::uint64_t first = 1;
    for (const Case& c : cases) {
        User([&] { ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS); });
        Ok(machine_.Sleep());
        User([&] { c.whileAsleep(pin); });
        Ok(machine_.Resume());
        const std::vector<UCHAR> after = Pattern(first, kRate / 10, kBits);
        first += kRate / 10;
        User([&] {
            ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
            StreamIo frames(Split(after, kTenMilliseconds));
            StreamIo tail(Silence(4, kTenMilliseconds));
            EXPECT_EQ(frames.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
            EXPECT_EQ(tail.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
            // 100 ms of audio; a closed gate never lets it start.
            EXPECT_EQ(WaitForSingleObject(frames.overlapped.hEvent, 2000), WAIT_OBJECT_0) << c.what;
            Wait(20);
            EXPECT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
            (void)frames.Wait(pin);
            (void)tail.Wait(pin);
        });
        EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), after)) << c.what;
    }
    User([&] {
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
}

// A looped buffer paused and run again goes on from where the ring stopped taking it:
// the DAC hears the loop with no jump, and the position's wrap stays on the loop. After
// a stop the next looped buffer, of another size, wraps at its own size.
TEST_F(PinTest, ALoopedBufferGoesOnAcrossAPauseAndAStopStartsTheNextLoopAfresh) {
    // A little over 10 ms: neither the ring nor a transfer holds a whole number of them.
    constexpr std::size_t kLoopFrames = 500;
    const std::vector<UCHAR> loop = Pattern(1, kLoopFrames, kBits);
    // Frames of its own, which the check of the first loop below does not know.
    const std::vector<UCHAR> shorter = Pattern(100000, kLoopFrames / 2, kBits);
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(
            filter, Request(renderId_, kRate, kBits, KSINTERFACE_STANDARD_LOOPED_STREAMING));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        {
            StreamIo io({loop}, KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA);
            ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
            EXPECT_EQ(io.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
            // Paused and run again twice, each time part way through a round.
            for (DWORD played : {23, 17}) {
                Wait(played);
                ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), ERROR_SUCCESS);
                Wait(5);
                ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
            }
            // Longer than the ring holds, so what was written after the pauses plays.
            Wait(150);
            EXPECT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
            EXPECT_EQ(io.Wait(pin), ERROR_OPERATION_ABORTED);
        }
        StreamIo next({shorter}, KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        EXPECT_EQ(next.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        for (int i = 0; i < 6; ++i) {
            Wait(3);
            const KSAUDIO_POSITION position = Position(pin);
            EXPECT_LT(position.WriteOffset, shorter.size());
            EXPECT_LT(position.PlayOffset, shorter.size());
        }
        EXPECT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
        EXPECT_EQ(next.Wait(pin), ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    // Every frame of the first loop the DAC played follows the one before it round the
    // loop (frames of silence between them aside).
    std::map<std::vector<UCHAR>, std::size_t> index;
    for (std::size_t i = 0; i < kLoopFrames; ++i) {
        index[{loop.begin() + i * kFrameBytes, loop.begin() + (i + 1) * kFrameBytes}] = i;
    }
    const std::vector<std::uint8_t>& dac = device_.Dac().KeptFrames();
    std::optional<std::size_t> last;
    std::size_t seen = 0;
    for (std::size_t at = 0; at + kFrameBytes <= dac.size(); at += kFrameBytes) {
        const auto found = index.find({dac.begin() + at, dac.begin() + at + kFrameBytes});
        if (found == index.end()) continue;
        if (last.has_value() && found->second != (*last + 1) % kLoopFrames) {
            ADD_FAILURE() << "frame " << found->second << " played after frame " << *last
                          << " at byte " << at;
            break;
        }
        last = found->second;
        ++seen;
    }
    EXPECT_GT(seen, 15 * kLoopFrames);
}

// Every OUT packet fails on the wire for a while: the transfers fail whole, yet what
// they took from the ring is gone, and the clones they let go of ended their frames. The
// position counts those bytes, so once the source has gone out it stands where the
// written count does, less what the ring still holds.
TEST_F(PinTest, APlaybackTransferTheWireFailsCountsInThePosition) {
    constexpr DWORD kFailingMilliseconds = 200;
    // What the ring and the engine may hold back once the source has gone out (the
    // silence tail that follows it, no more than 40 ms), plus the 12 ms a render
    // position holds back: far less than the failed stretch.
    constexpr std::size_t kHeldBack = 60 * kTenMilliseconds / 10;
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        StreamIo frames(Split(Pattern(1, kRate / 2, kBits), kTenMilliseconds));
        StreamIo tail(Silence(4, kTenMilliseconds));
        EXPECT_EQ(frames.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(tail.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(50);
        device_.Faults().DamagePackets(1'000'000, 1, sim::default_device::kPlaybackDataEndpoint);
        Wait(kFailingMilliseconds);
        device_.Faults().DamagePackets(0, 1, sim::default_device::kPlaybackDataEndpoint);
        EXPECT_EQ(frames.Wait(pin), ERROR_SUCCESS);
        Wait(20);
        const KSAUDIO_POSITION position = Position(pin);
        EXPECT_LE(position.PlayOffset, position.WriteOffset);
        EXPECT_LT(position.WriteOffset - position.PlayOffset, kHeldBack)
            << "play " << position.PlayOffset << ", write " << position.WriteOffset;
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    EXPECT_GT(device_.Faults().PacketsDamaged(), 0u);
}

// The bus fails a transfer the moment it is sent (here because the stream's pipes were
// closed under the running pin): its completion runs in the thread that sent it, which
// is the pin's processing when a write fills it. The processing must not hold the pin's
// lock then, or the completion, which takes that lock, deadlocks on its own thread.
TEST_F(PinTest, ATransferTheBusFailsAtOnceDoesNotDeadlockTheProcessingThatSentIt) {
    HANDLE filter = INVALID_HANDLE_VALUE, pin = INVALID_HANDLE_VALUE;
    User([&] {
        filter = OpenFilter();
        pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        Wait(5);
    });
    Kernel([&] {
        machine_.UsbHost()->CloseFunctionInterfaces(sim::default_device::kPlaybackInterface, 1);
    });
    User([&] {
        StreamIo frames(Split(Pattern(1, kRate / 20, kBits), kTenMilliseconds));
        EXPECT_EQ(frames.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        // Sent and failed, every transfer ends its frames: none of them played.
        EXPECT_EQ(WaitForSingleObject(frames.overlapped.hEvent, 1000), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(pin));
        (void)frames.Wait(filter);
        EXPECT_TRUE(CloseHandle(filter));
    });
}

TEST_F(PinTest, ClosingARunningPinStopsTheStreamAndLetsTheDeviceGo) {
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        StreamIo queued(Split(Pattern(1, kRate / 5, kBits), kTenMilliseconds));
        EXPECT_EQ(queued.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(20);
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_EQ(WaitForSingleObject(queued.overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(static_cast<NTSTATUS>(queued.overlapped.Internal), STATUS_CANCELLED);
        EXPECT_TRUE(CloseHandle(filter));
    });
    Kernel([&] {
        EXPECT_EQ(Driver()->ActiveStreams(), 0);
        EXPECT_EQ(Driver()->GetAudioFunction()->playbackStatus.running, 0u);
        // The pin's request for a 1 ms timer is withdrawn: the clock's default is back.
        EXPECT_EQ(machine_.kernel().TimerResolution(), 156250u);
    });
}

TEST_F(PinTest, APinCannotBeMadeOnADeviceThatIsGone) {
    HANDLE filter = INVALID_HANDLE_VALUE;
    User([&] { filter = OpenFilter(); });
    Ok(machine_.Unplug());
    plugged_ = false;
    User([&] {
        DWORD error = 0;
        EXPECT_EQ(CreatePin(filter, Request(renderId_, kRate, kBits), &error),
                  INVALID_HANDLE_VALUE);
        EXPECT_NE(error, ERROR_SUCCESS);
        EXPECT_TRUE(CloseHandle(filter));
    });
}

// Unplugged while a pin runs with transfers on the bus and its handles open: the device's
// stack and its controller stay while the files hold them (a stress switch may have left
// the frame clock in the middle of a tick), the driver is told at once and removed at the
// last close, and only then does the machine let the device go; until then the port
// takes no other device.
TEST_F(PinTest, AnUnplugWithARunningPinKeepsTheDeviceUntilItsLastHandleCloses) {
    const std::string instance = Audio().InstancePath();
    const std::vector<std::string>& log = machine_.pnp().Log();
    const auto logged = [&](const std::string& line) {
        return std::find(log.begin(), log.end(), line) != log.end();
    };
    HANDLE filter = INVALID_HANDLE_VALUE;
    HANDLE pin = INVALID_HANDLE_VALUE;
    std::unique_ptr<StreamIo> queued;  // made and closed in the client's process
    User([&] {
        filter = OpenFilter();
        pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        queued = std::make_unique<StreamIo>(Split(Pattern(1, kRate / 5, kBits), kTenMilliseconds));
        EXPECT_EQ(queued->Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(20);
    });
    Kernel([&] { EXPECT_GT(Driver()->ActiveStreams(), 0); });

    Ok(machine_.Unplug());
    plugged_ = false;
    EXPECT_TRUE(logged("IRP_MN_SURPRISE_REMOVAL " + instance + ": STATUS_SUCCESS"));
    EXPECT_FALSE(logged("IRP_MN_REMOVE_DEVICE " + instance + ": STATUS_SUCCESS"));
    EXPECT_FALSE(machine_.UsbReleased()) << "the open files hold the device";
    sim::AudioDevice other{{.speed = platform::UsbSpeed::kFull}};
    Ok(machine_.PlugUsb(other));
    EXPECT_EQ(log.back(), "plug refused: the port is taken");

    User([&] {
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_EQ(WaitForSingleObject(queued->overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
        EXPECT_NE(static_cast<NTSTATUS>(queued->overlapped.Internal), STATUS_PENDING);
        queued.reset();
        EXPECT_FALSE(machine_.UsbReleased()) << "the filter is still open";
        EXPECT_TRUE(CloseHandle(filter));
    });
    Ok(machine_.Advance(0));
    EXPECT_TRUE(logged("IRP_MN_REMOVE_DEVICE " + instance + ": STATUS_SUCCESS"));
    EXPECT_TRUE(logged("unload BRNHDUAC.sys"));
    EXPECT_TRUE(machine_.UsbReleased());
    EXPECT_EQ(machine_.kernel().pool().Counters(kDeviceObjectPoolTag).blocksOutstanding(), 0u)
        << "the controller's and the functions' device objects are gone too\n"
        << machine_.kernel().pool().LeakReport();

    // The port is free again.
    Ok(machine_.PlugUsb(other));
    EXPECT_EQ(Audio().State(), platform::PnpState::kStarted);
    Ok(machine_.Unplug());
}

// Plug and Play may stop the device (to move its resources) while a client still holds
// a pin: the stop must not take the USB side away under the pin, so it waits, polling,
// until the pin is gone, however long the client takes.
TEST_F(PinTest, AStopWaitsForTheOpenPinToCloseAndThenTheDeviceStartsAgain) {
    const std::string instance = Audio().InstancePath();
    const std::vector<std::string>& log = machine_.pnp().Log();
    const auto stopped = [&] {
        return std::find(log.begin(), log.end(),
                         "IRP_MN_STOP_DEVICE " + instance + ": STATUS_SUCCESS") != log.end();
    };
    HANDLE filter = INVALID_HANDLE_VALUE;
    HANDLE pin = INVALID_HANDLE_VALUE;
    User([&] {
        filter = OpenFilter();
        pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
    });
    platform::VirtualTime stopEnded = 0;
    machine_.Spawn("pnp", [&] {
        machine_.pnp().Rebalance(Audio());
        stopEnded = machine_.Now();
    });
    platform::VirtualTime closed = 0;
    User([&] {
        Wait(1000);
        EXPECT_FALSE(stopped()) << "the stop went on with a pin open";
        closed = machine_.Now();
        EXPECT_TRUE(CloseHandle(pin));
        // Noticed at the stop's next poll.
        Wait(60);
        EXPECT_TRUE(stopped());
        EXPECT_TRUE(CloseHandle(filter));
    });
    ASSERT_NE(stopEnded, 0);
    EXPECT_GE(stopEnded, closed);
    // Started again after the stop; the unplug at the end finds no pool left.
    EXPECT_EQ(Audio().State(), platform::PnpState::kStarted);
    Kernel([&] { EXPECT_EQ(Driver()->ActiveStreams(), 0); });
}

// The instance count covers the pins of every filter of the device, and asking for it
// waits for no other filter: two filters asked at once, while Plug and Play holds the
// device mutex, both answer once it lets go.
struct InstanceQuery {
    HANDLE filter;
    ULONG pins[2];
    KSPIN_CINSTANCES answers[2];
    BOOL ok[2];
};

DWORD AskInstances(LPVOID context) {
    auto* query = static_cast<InstanceQuery*>(context);
    for (int i = 0; i < 2; ++i) {
        KSP_PIN request = {{KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, KSPROPERTY_TYPE_GET},
                           query->pins[i],
                           0};
        DWORD bytes = 0;
        query->ok[i] =
            DeviceIoControl(query->filter, IOCTL_KS_PROPERTY, &request, sizeof request,
                            &query->answers[i], sizeof query->answers[i], &bytes, nullptr);
    }
    return 0;
}

TEST_F(PinTest, GlobalInstancesCountEveryFilterAndWaitForNoOtherFilter) {
    HANDLE filters[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE pins[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    User([&] {
        filters[0] = OpenFilter();
        filters[1] = OpenFilter();
        pins[0] = CreatePin(filters[0], Request(renderId_, kRate, kBits));
        pins[1] = CreatePin(filters[1], Request(captureId_, kRate, kBits));
        ASSERT_NE(pins[0], INVALID_HANDLE_VALUE);
        ASSERT_NE(pins[1], INVALID_HANDLE_VALUE);
    });
    bool held = false;
    machine_.Spawn("pnp", [&] {
        PKSDEVICE device = KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice);
        KsAcquireDevice(device);
        held = true;
        LARGE_INTEGER hold{.QuadPart = -100 * 10'000};  // 100 ms, relative
        (void)KeDelayExecutionThread(KernelMode, FALSE, &hold);
        KsReleaseDevice(device);
    });
    User([&] {
        while (!held) Wait(1);
        InstanceQuery queries[2] = {{filters[0], {renderId_, captureId_}, {}, {}},
                                    {filters[1], {captureId_, renderId_}, {}, {}}};
        HANDLE threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = CreateThread(nullptr, 0, AskInstances, &queries[i], 0, nullptr);
        }
        ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, 5000), WAIT_OBJECT_0);
        for (const InstanceQuery& query : queries) {
            for (int i = 0; i < 2; ++i) {
                EXPECT_TRUE(query.ok[i]);
                // One pin of each kind is open, on one filter or the other.
                EXPECT_EQ(query.answers[i].PossibleCount, 1u);
                EXPECT_EQ(query.answers[i].CurrentCount, 1u);
            }
        }
        EXPECT_TRUE(CloseHandle(pins[0]));
        queries[1].pins[0] = renderId_;
        (void)AskInstances(&queries[1]);
        EXPECT_EQ(queries[1].answers[0].CurrentCount, 0u) << "the closed pin is no longer counted";
        for (HANDLE handle : {threads[0], threads[1], pins[1], filters[0], filters[1]}) {
            EXPECT_TRUE(CloseHandle(handle));
        }
    });
}

TEST_F(PinTest, PinPropertiesAnswerWithTheirSizesAndStatuses) {
    struct Case {
        const char* what;
        GUID set;
        ULONG id;
        ULONG flags;
        DWORD length;
        BOOL ok;
        DWORD error;
        DWORD bytes;
    };
    const Case cases[] = {
        {"latency", KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, KSPROPERTY_TYPE_GET, 16, TRUE,
         ERROR_SUCCESS, 16},
        {"latency too short", KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, KSPROPERTY_TYPE_GET, 8,
         FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
        {"position-ex", KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITIONEX, KSPROPERTY_TYPE_GET, 40,
         TRUE, ERROR_SUCCESS, 40},
        {"sampling rate", KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, KSPROPERTY_TYPE_GET, 4,
         TRUE, ERROR_SUCCESS, 4},
        {"dynamic rate get", KSPROPSETID_Audio, KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE,
         KSPROPERTY_TYPE_GET, 4, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"dynamic rate set", KSPROPSETID_Audio, KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE,
         KSPROPERTY_TYPE_SET, 4, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"dynamic rate support", KSPROPSETID_Audio, KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE,
         KSPROPERTY_TYPE_BASICSUPPORT, 40, TRUE, ERROR_SUCCESS, 40},
        {"rate support, flags only", KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,
         KSPROPERTY_TYPE_BASICSUPPORT, 8, TRUE, ERROR_SUCCESS, 4},
        {"jack description", KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, 36,
         TRUE, ERROR_SUCCESS, 36},
        {"jack description size", KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
         KSPROPERTY_TYPE_GET, 0, FALSE, ERROR_MORE_DATA, 36},
        {"jack description 2", KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, KSPROPERTY_TYPE_GET,
         16, TRUE, ERROR_SUCCESS, 16},
        // Rights are not a user program's to set.
        {"DRM content id from user mode", KSPROPSETID_DrmAudioStream,
         KSPROPERTY_DRMAUDIOSTREAM_CONTENTID, KSPROPERTY_TYPE_SET, 16, FALSE,
         ERROR_INVALID_FUNCTION, 0},
    };
    User([&] {
        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        for (const Case& c : cases) {
            // Big enough for a DRM request; the others read what they need of it.
            UCHAR request[88] = {};
            const KSPROPERTY property = {c.set, c.id, c.flags};
            std::memcpy(request, &property, sizeof property);
            std::vector<UCHAR> out(c.length);
            DWORD bytes = 99;
            SetLastError(ERROR_SUCCESS);
            const BOOL ok =
                DeviceIoControl(pin, IOCTL_KS_PROPERTY, request, sizeof request,
                                out.empty() ? nullptr : out.data(), c.length, &bytes, nullptr);
            EXPECT_EQ(ok, c.ok) << c.what;
            EXPECT_EQ(GetLastError(), c.ok ? ERROR_SUCCESS : c.error) << c.what;
            EXPECT_EQ(bytes, c.bytes) << c.what;
            if (c.id == KSPROPERTY_AUDIO_SAMPLING_RATE && c.flags == KSPROPERTY_TYPE_GET) {
                ULONG rate = 0;
                std::memcpy(&rate, out.data(), 4);
                EXPECT_EQ(rate, kRate);
            }
            if (c.id == KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE && c.ok) {
                KSPROPERTY_DESCRIPTION description;
                std::memcpy(&description, out.data(), sizeof description);
                EXPECT_EQ(description.AccessFlags, 0x203u);
                EXPECT_EQ(description.PropTypeSet.Id, VT_BOOL);
            }
            if (c.id == KSPROPERTY_JACK_DESCRIPTION && c.ok && c.set == KSPROPSETID_Jack) {
                KSJACK_DESCRIPTION jack;
                std::memcpy(&jack, out.data() + 8, sizeof jack);
                EXPECT_EQ(jack.ConnectionType, 5u);
                EXPECT_EQ(jack.Color, 0x00B3C98Cu);
            }
        }
        // The sampling rate the pin's format has is taken; another would put the
        // device's clock at odds with the ring and the packets.
        for (const auto& [rate, error] : {std::pair{ULONG{96000}, DWORD{ERROR_INVALID_PARAMETER}},
                                          std::pair{ULONG{1}, DWORD{ERROR_INVALID_PARAMETER}},
                                          std::pair{ULONG{kRate}, DWORD{ERROR_SUCCESS}}}) {
            // The item asks for a 32-byte request, as KSNODEPROPERTY is.
            UCHAR request[32] = {};
            const KSPROPERTY property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,
                                         KSPROPERTY_TYPE_SET};
            std::memcpy(request, &property, sizeof property);
            ULONG value = rate;
            DWORD bytes = 0;
            SetLastError(ERROR_SUCCESS);
            (void)DeviceIoControl(pin, IOCTL_KS_PROPERTY, request, sizeof request, &value,
                                  sizeof value, &bytes, nullptr);
            EXPECT_EQ(GetLastError(), error) << rate;
            EXPECT_EQ(device_.SampleRateHz(), kRate) << rate;
        }
        // Setting the position to zero resets both counters.
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        StreamIo some(Split(Pattern(1, kRate / 20, kBits), kTenMilliseconds));
        EXPECT_EQ(some.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(30);
        ASSERT_GT(Position(pin).WriteOffset, 0u);
        ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), ERROR_SUCCESS);
        KSPROPERTY set = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_SET};
        KSAUDIO_POSITION zero = {0, 0};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(pin, IOCTL_KS_PROPERTY, &set, sizeof set, &zero, sizeof zero,
                                    &bytes, nullptr));
        const KSAUDIO_POSITION after = Position(pin);
        EXPECT_EQ(after.PlayOffset, 0u);
        EXPECT_EQ(after.WriteOffset, 0u);
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
}

// The render stream status as the vendor control set reports it: running, channels,
// rate and bits, at 32 and again at 56 of a 72-byte request.
std::vector<ULONG> RenderStatus(HANDLE filter) {
    std::vector<UCHAR> buffer(72);
    const KSPROPERTY header = {KSPROPSETID_VendorControl, KSPROPERTY_VENDORCONTROL_STREAM_STATUS,
                               KSPROPERTY_TYPE_GET};
    std::memcpy(buffer.data(), &header, sizeof header);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, buffer.data(), 72, buffer.data(), 72,
                                &bytes, nullptr))
        << GetLastError();
    std::vector<ULONG> first(4), second(4);
    std::memcpy(first.data(), &buffer[32], 16);
    std::memcpy(second.data(), &buffer[56], 16);
    EXPECT_EQ(first, second) << "the two copies of the answer differ";
    return first;
}

TEST_F(PinTest, TheVendorStreamStatusFollowsARealRenderPin) {
    using Status = std::vector<ULONG>;
    User([&] {
        HANDLE filter = OpenFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        EXPECT_EQ(RenderStatus(filter), (Status{0, 0, 0, 0})) << "before any stream";
        // A capture pin running beside it is not the render stream.
        HANDLE capture = CreatePin(filter, Request(captureId_, 96000, 24));
        ASSERT_NE(capture, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
        EXPECT_EQ(RenderStatus(filter), (Status{0, 0, 0, 0}));

        HANDLE pin = CreatePin(filter, Request(renderId_, 96000, 24));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        EXPECT_EQ(RenderStatus(filter), (Status{0, 0, 0, 0})) << "made, not started";
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        StreamIo some(Split(Pattern(1, 96000 / 20, 24), 96000 / 100 * 6));
        EXPECT_EQ(some.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(20);
        EXPECT_EQ(RenderStatus(filter), (Status{1, 2, 96000, 24}));
        // What the status says is what the device was set to.
        EXPECT_EQ(device_.SampleRateHz(), 96000u);
        EXPECT_NE(device_.AlternateSetting(sim::default_device::kPlaybackInterface), 0);
        // Paused: not running, the format kept.
        ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), ERROR_SUCCESS);
        EXPECT_EQ(RenderStatus(filter), (Status{0, 2, 96000, 24}));
        ASSERT_EQ(SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
        EXPECT_EQ(RenderStatus(filter), (Status{0, 2, 96000, 24}));
        EXPECT_TRUE(CloseHandle(pin));

        // A new pin of another format starts afresh; closing it while it runs stops it.
        pin = CreatePin(filter, Request(renderId_, 44100, 16));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        EXPECT_EQ(RenderStatus(filter), (Status{1, 2, 44100, 16}));
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_EQ(RenderStatus(filter)[0], 0u) << "closed while running";
        EXPECT_TRUE(CloseHandle(capture));
        EXPECT_TRUE(CloseHandle(filter));
    });
}

// The mixer's volume and mute land on the device while the render pin streams: the
// analogue stage's level follows every set, the DAC still receives the stream bit for
// bit, and no transfer is missed for it.
TEST_F(PinTest, MixerSetsMidStreamMoveTheAnalogueLevelAndLeaveTheStreamBitExact) {
    namespace dd = sim::default_device;
    ULONG volumeNode = ~0u, muteNode = ~0u;
    Kernel([&] {
        const Topology& topology = AudioFilterFactory::FromKsFactory(Factory())->GetTopology();
        for (ULONG id = 0; id < topology.NodeCount(); ++id) {
            const TopologyNode* node = topology.Node(id);
            if (!node->unitNode || node->unitId != dd::kPlaybackFeatureUnitId) continue;
            if (node->kind == usb_audio::FU_VOLUME_CONTROL) volumeNode = id;
            if (node->kind == usb_audio::FU_MUTE_CONTROL) muteNode = id;
        }
    });
    const std::vector<UCHAR> source = Pattern(1, kRate, kBits);  // one second
    using Level = std::optional<double>;
    struct Step {
        const char* what;
        ULONG node;
        LONG channel;  // -1: every channel
        LONG value;    // KS volume units, or mute 0/1
        Level left, right;
    };
    const Step steps[] = {
        {"both channels to -20 dB", volumeNode, -1, kaldrit::DbToKs(-20), -20.0, -20.0},
        {"the right channel alone to -6.5 dB", volumeNode, 1, kaldrit::DbToKs(-6.5), -20.0, -6.5},
        {"mute", muteNode, 0, 1, std::nullopt, std::nullopt},
        {"unmute: the volumes are back", muteNode, 0, 0, -20.0, -6.5},
        {"the left channel to silence", volumeNode, 0, kaldrit::kKsSilence, std::nullopt, -6.5},
        {"and back to full scale", volumeNode, -1, 0, 0.0, 0.0},
    };
    User([&] {
        kaldrit::MixerFilter mixer;
        ASSERT_TRUE(mixer.Ok());
        std::map<ULONG, kaldrit::MixerControl> controls;
        for (const kaldrit::MixerControl& control : mixer.Controls()) {
            controls[control.node] = control;
        }
        ASSERT_EQ(controls.count(volumeNode), 1u);
        ASSERT_EQ(controls.count(muteNode), 1u);
        EXPECT_EQ(device_.OutputLevelDb(1), Level(0.0));

        HANDLE filter = OpenFilter();
        HANDLE pin = CreatePin(filter, Request(renderId_, kRate, kBits));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
        StreamIo frames(Split(source, kTenMilliseconds));
        StreamIo tail(Silence(4, kTenMilliseconds));
        EXPECT_EQ(frames.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(tail.Send(pin, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Wait(50);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            ASSERT_FALSE(frames.Ended()) << "the sets are to land mid-stream";
            DWORD error = 0;
            ASSERT_TRUE(mixer.Set(controls.at(step.node), step.channel, step.value, &error))
                << error;
            EXPECT_EQ(device_.OutputLevelDb(1), step.left);
            EXPECT_EQ(device_.OutputLevelDb(2), step.right);
            Wait(100);
        }
        EXPECT_EQ(frames.Wait(pin), ERROR_SUCCESS);
        Wait(20);
        EXPECT_TRUE(CloseHandle(pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), source));
    EXPECT_EQ(device_.Dac().Counters().underruns, 0u);
}

// --- DRM rights over the digital output ----------------------------------------------

// The default device with its headphone jack replaced by a digital audio interface: the
// playback feature unit's mute then sits upstream of a digital bridge pin.
sim::AudioDeviceOptions DigitalOutputDevice() {
    namespace dd = sim::default_device;
    sim::DeviceDescriptors descriptors = dd::Descriptors(platform::UsbSpeed::kHigh);
    std::vector<std::uint8_t>& bytes = descriptors.configuration;
    constexpr std::size_t kOutputTerminalLength = 12;
    bool replaced = false;
    for (std::size_t at = 0; at + 6 <= bytes.size() && bytes[at] != 0; at += bytes[at]) {
        if (bytes[at] == kOutputTerminalLength && bytes[at + 1] == usb_audio::CS_INTERFACE &&
            bytes[at + 2] == usb_audio::OUTPUT_TERMINAL &&
            bytes[at + 3] == dd::kHeadphoneTerminalId) {
            bytes[at + 4] = usb_audio::DIGITAL_AUDIO_INTERFACE & 0xFF;  // wTerminalType
            bytes[at + 5] = usb_audio::DIGITAL_AUDIO_INTERFACE >> 8;
            replaced = true;
        }
    }
    EXPECT_TRUE(replaced) << "the default device has no headphone terminal to replace";
    return {.speed = platform::UsbSpeed::kHigh, .descriptors = std::move(descriptors)};
}

constexpr std::size_t kDrmPropertyBytes = 88;

struct KernelAnswer {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

class DrmTest : public PinTest {
  protected:
    explicit DrmTest(sim::AudioDeviceOptions options = DigitalOutputDevice())
        : PinTest(std::move(options)) {}

    // KSPROPERTY_DRMAUDIOSTREAM_CONTENTID with `rights` to the open render pin, as the
    // protected audio path sends it: from kernel mode, with `dataLength` bytes of data.
    KernelAnswer SetContentId(BOOL digitalOutputDisable,
                              ULONG dataLength = sizeof(KSDRMAUDIOSTREAM_CONTENTID)) {
        KernelAnswer answer;
        Kernel([&] {
            AudioPin* pin = OpenPin();
            ASSERT_NE(pin, nullptr);
            auto* record = CONTAINING_RECORD(platform::ks::HeaderOf(pin->KsPin(), "test"),
                                             platform::ks::Pin, base.header);
            FILE_OBJECT* file = record->file;
            // The property as the protected path sends it: the identifier, then its own
            // context and forwarding entry points (none here), 88 bytes in all.
            const KSPROPERTY identifier = {KSPROPSETID_DrmAudioStream,
                                           KSPROPERTY_DRMAUDIOSTREAM_CONTENTID,
                                           KSPROPERTY_TYPE_SET};
            std::vector<UCHAR> property(kDrmPropertyBytes);
            std::memcpy(property.data(), &identifier, sizeof identifier);
            const KSDRMAUDIOSTREAM_CONTENTID content = {++contentId_, {0, 0, digitalOutputDisable}};
            std::vector<UCHAR> data(dataLength);
            std::memcpy(data.data(), &content, std::min<std::size_t>(dataLength, sizeof content));
            // The top of the stack the file was opened on, as the I/O manager sends it.
            PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK io{};
            PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_KS_PROPERTY, top, property.data(),
                                                     static_cast<ULONG>(property.size()),
                                                     data.data(), dataLength, FALSE, &done, &io);
            ASSERT_NE(irp, nullptr);
            IoGetNextIrpStackLocation(irp)->FileObject = file;
            if (IoCallDriver(top, irp) == STATUS_PENDING) {
                (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            answer = {io.Status, io.Information};
        });
        return answer;
    }
    // The playback feature unit's master mute on the device, and as the driver caches it.
    std::int32_t DeviceMute() const {
        return device_.Controls().FeatureValue(sim::default_device::kPlaybackFeatureUnitId,
                                               usb_audio::FU_MUTE_CONTROL, 0);
    }
    ULONG CachedMute() {
        ULONG cached = ~0u;
        Kernel([&] {
            const Topology& topology = AudioFilterFactory::FromKsFactory(Factory())->GetTopology();
            for (ULONG id = 0; id < topology.NodeCount(); ++id) {
                const TopologyNode* node = topology.Node(id);
                if (node->unitNode && node->kind == usb_audio::FU_MUTE_CONTROL &&
                    node->unitId == sim::default_device::kPlaybackFeatureUnitId) {
                    ULONG returned = 0;
                    EXPECT_EQ(
                        Nt(node->entity->GetControl(kControlCurrent, usb_audio::FU_MUTE_CONTROL, 0,
                                                    &cached, sizeof cached, &returned)),
                        Nt(STATUS_SUCCESS));
                }
            }
        });
        return cached;
    }
    // The device refuses (stalls) every SET_CUR of the playback unit's master mute.
    void RefuseMute() {
        namespace dd = sim::default_device;
        device_.Faults().StallRequest(
            {.bmRequestType = 0x21,
             .bRequest = usb_audio::SET_CUR,
             .wValue = static_cast<USHORT>(usb_audio::FU_MUTE_CONTROL << 8),
             .wIndex =
                 static_cast<USHORT>(dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface)});
    }
    // The filter has a digital bridge pin, or the test proves nothing.
    bool HasDigitalBridgePin() {
        bool found = false;
        Kernel([&] {
            const KSFILTER_DESCRIPTOR& filter = *Factory()->FilterDescriptor;
            for (ULONG id = 0; id < filter.PinDescriptorsCount; ++id) {
                const KSPIN_DESCRIPTOR& pin = filter.PinDescriptors[id].PinDescriptor;
                found = found || (pin.Communication == KSPIN_COMMUNICATION_BRIDGE &&
                                  pin.DataFlow == KSPIN_DATAFLOW_OUT && pin.Category != nullptr &&
                                  *pin.Category == KSNODETYPE_DIGITAL_AUDIO_INTERFACE);
            }
        });
        return found;
    }
    void OpenRenderPin() {
        User([&] {
            filter_ = OpenFilter();
            pin_ = CreatePin(filter_, Request(renderId_, kRate, kBits));
            ASSERT_NE(pin_, INVALID_HANDLE_VALUE);
            ASSERT_EQ(SetState(pin_, KSSTATE_RUN), ERROR_SUCCESS);
        });
    }
    void ClosePins() {
        User([&] {
            EXPECT_TRUE(CloseHandle(pin_));
            EXPECT_TRUE(CloseHandle(filter_));
        });
    }

    HANDLE filter_ = INVALID_HANDLE_VALUE;
    HANDLE pin_ = INVALID_HANDLE_VALUE;
    ULONG contentId_ = 0;
};

// Rights that forbid the digital output hold the mute of the unit in front of it on the
// device, without touching the mute a client set; rights that allow it again, or the
// pin's closing, release the hold and the device has the client's mute back.
TEST_F(DrmTest, ContentThatForbidsTheDigitalOutputMutesItUntilTheRightsChangeOrThePinCloses) {
    ASSERT_TRUE(HasDigitalBridgePin());
    OpenRenderPin();
    struct Step {
        const char* what;
        std::optional<ULONG> clientMute;  // a mixer set before the rights, when given
        BOOL digitalOutputDisable;
        ULONG dataLength;
        NTSTATUS status;
        std::int32_t deviceMute;  // after the request
        ULONG cachedMute;
    };
    constexpr ULONG kFull = sizeof(KSDRMAUDIOSTREAM_CONTENTID);
    const Step steps[] = {
        {"forbidden: the device mutes", {}, TRUE, kFull, STATUS_SUCCESS, 1, 0},
        {"forbidden again: still one hold", {}, TRUE, kFull, STATUS_SUCCESS, 1, 0},
        {"allowed: the client's unmute is back", {}, FALSE, kFull, STATUS_SUCCESS, 0, 0},
        // The framework refuses data under the item's 16 bytes.
        {"a short request changes nothing", {}, TRUE, kFull - 1, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {"the client mutes, then forbidden", 1, TRUE, kFull, STATUS_SUCCESS, 1, 1},
        {"allowed: the client's mute stays", {}, FALSE, kFull, STATUS_SUCCESS, 1, 1},
        {"the client unmutes, then forbidden", 0, TRUE, kFull, STATUS_SUCCESS, 1, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.clientMute) {
            Kernel([&] {
                const Topology& topology =
                    AudioFilterFactory::FromKsFactory(Factory())->GetTopology();
                for (ULONG id = 0; id < topology.NodeCount(); ++id) {
                    const TopologyNode* node = topology.Node(id);
                    if (!node->unitNode || node->kind != usb_audio::FU_MUTE_CONTROL ||
                        node->unitId != sim::default_device::kPlaybackFeatureUnitId) {
                        continue;
                    }
                    auto* unit = static_cast<FeatureUnit*>(node->entity);
                    const ULONG value = *step.clientMute;
                    EXPECT_EQ(Nt(unit->SetControl(kControlCurrent, usb_audio::FU_MUTE_CONTROL, 0,
                                                  &value, sizeof value, unit->ClientSetFlags())),
                              Nt(STATUS_SUCCESS));
                }
            });
        }
        const KernelAnswer answer = SetContentId(step.digitalOutputDisable, step.dataLength);
        EXPECT_EQ(Nt(answer.status), Nt(step.status));
        EXPECT_EQ(answer.information, NT_SUCCESS(step.status) ? step.dataLength : 0);
        EXPECT_EQ(DeviceMute(), step.deviceMute);
        EXPECT_EQ(CachedMute(), step.cachedMute);
    }
    // The pin goes with the hold still on: its closing releases it.
    ClosePins();
    EXPECT_EQ(DeviceMute(), 0);
    EXPECT_EQ(CachedMute(), 0u);
}

// A device that refuses the mute fails the rights, and they are rolled back: the hold
// is released, the pin keeps its old rights, so the same rights later mute the device.
TEST_F(DrmTest, RightsTheDeviceCannotEnforceFailAndAreRolledBack) {
    ASSERT_TRUE(HasDigitalBridgePin());
    OpenRenderPin();
    RefuseMute();
    const KernelAnswer refused = SetContentId(TRUE);
    EXPECT_FALSE(NT_SUCCESS(refused.status)) << "the output plays on unmuted";
    EXPECT_EQ(refused.information, 0u);
    EXPECT_EQ(DeviceMute(), 0);
    device_.Faults().ClearRequestFaults();
    // Allowing is no change from the rights the pin kept.
    EXPECT_EQ(Nt(SetContentId(FALSE).status), Nt(STATUS_SUCCESS));
    EXPECT_EQ(DeviceMute(), 0);
    EXPECT_EQ(Nt(SetContentId(TRUE).status), Nt(STATUS_SUCCESS));
    EXPECT_EQ(DeviceMute(), 1) << "a hold of the failed attempt was left behind";
    EXPECT_EQ(Nt(SetContentId(FALSE).status), Nt(STATUS_SUCCESS));
    EXPECT_EQ(DeviceMute(), 0) << "a hold of the failed attempt was left behind";
    ClosePins();
}

// On the default device the playback unit feeds headphones, no digital output: the
// rights are taken and nothing is muted.
class HeadphoneDrmTest : public DrmTest {
  protected:
    HeadphoneDrmTest() : DrmTest({.speed = platform::UsbSpeed::kHigh}) {}
};

TEST_F(HeadphoneDrmTest, RightsOnADeviceWithoutDigitalOutputMuteNothing) {
    ASSERT_FALSE(HasDigitalBridgePin());
    OpenRenderPin();
    EXPECT_EQ(Nt(SetContentId(TRUE).status), Nt(STATUS_SUCCESS));
    EXPECT_EQ(DeviceMute(), 0);
    ClosePins();
}

// One format of the default device through the system's audio engine.
struct EngineCase {
    platform::UsbSpeed speed;
    ULONG rate;
    WORD bits;
    bool looped;
    std::int32_t driftPpm;
};

std::string Name(const ::testing::TestParamInfo<EngineCase>& info) {
    const EngineCase& c = info.param;
    return std::string(c.speed == platform::UsbSpeed::kHigh ? "HighSpeed" : "FullSpeed") +
           std::to_string(c.rate) + "Hz" + std::to_string(c.bits) + "Bit" +
           (c.looped ? "Looped" : "Standard") + (c.driftPpm < 0 ? "Slow" : "Fast") +
           std::to_string(std::abs(c.driftPpm)) + "ppm";
}

std::vector<EngineCase> EveryFormat() {
    std::vector<EngineCase> cases;
    unsigned formats = 0;
    for (platform::UsbSpeed speed : {platform::UsbSpeed::kHigh, platform::UsbSpeed::kFull}) {
        for (ULONG rate : sim::default_device::SampleRatesHz(speed)) {
            for (WORD bits : {16, 24, 32}) {
                // The clock runs slow and fast in turn from one format to the next, the
                // same way for a looped and a standard stream: every rate and width, and
                // both directions, meet both signs somewhere in the table.
                const std::int32_t drift = ++formats % 2 == 0 ? -1000 : 1000;
                for (bool looped : {false, true})
                    cases.push_back({speed, rate, bits, looped, drift});
            }
        }
    }
    return cases;
}

// The position bar a public position test holds drivers to: the reported position stays
// within one 1 ms transfer of what the device really played (or sent), and its noise
// below 0.3 ms. What the DAC played is what reached its analog output, past its FIFO
// and its output pipeline. The render position trails it by about the time the engine
// learns of a transfer after the device took it: next to nothing at high speed, 0.875 ms
// at full speed; a capture position trails the ADC by the few frames it holds back.
constexpr double kPositionErrorMilliseconds = 1.0;
constexpr double kPositionNoiseMilliseconds = 0.3;
// The feedback settles the DAC's FIFO in its first half second; the bar holds after.
constexpr std::size_t kSettlingReads = 50;
constexpr platform::VirtualTime kEngineRun = 2 * platform::kSecond;

// Holds `errors` (position minus the device, in frames, one per read) to the bar. A
// stress seed reorders what happens at one instant, so a read that falls on the instant a
// transfer completes sees it or not at random: the largest error holds under every
// schedule, the noise is a figure of the plain one.
void ExpectPositionBar(const std::vector<double>& errors, ULONG rate, bool stressed) {
    ASSERT_GT(errors.size(), kSettlingReads);
    const std::vector<double> settled(errors.begin() + kSettlingReads, errors.end());
    double sum = 0;
    for (double e : settled) sum += e;
    const double mean = sum / settled.size();
    double largest = 0, variance = 0;
    for (double e : settled) {
        largest = std::max(largest, std::abs(e));
        variance += (e - mean) * (e - mean);
    }
    const double noise = std::sqrt(variance / settled.size()) * 1000.0 / rate;
    EXPECT_LE(largest, kPositionErrorMilliseconds * rate / 1000)
        << "mean error " << mean << " frames, noise " << noise << " ms";
    if (!stressed) {
        EXPECT_LT(noise, kPositionNoiseMilliseconds) << "mean error " << mean << " frames";
    }
}

class EngineTest : public PinTest, public ::testing::WithParamInterface<EngineCase> {
  protected:
    EngineTest()
        : PinTest({.speed = GetParam().speed,
                   .driftPpm = GetParam().driftPpm,
                   .captureSignal = {sim::SignalKind::kCounting}}) {}
};

TEST_P(EngineTest, RenderIsBitExactAndThePositionFollowsTheDac) {
    const EngineCase& c = GetParam();
    const std::size_t align = 2 * (c.bits / 8);
    // Standard: the pattern as the source; looped: 45 ms of it, over and over (longer
    // than the period between position reads, so their wraps can be told apart).
    const std::size_t sourceFrames = c.looped ? c.rate * 45 / 1000 : c.rate / 2;
    const std::vector<UCHAR> source = Pattern(1, sourceFrames, c.bits);
    std::vector<double> errors;  // client position minus DAC, in frames
    User([&] {
        platform::audio::AudioEngine engine;
        ASSERT_EQ(engine.Open(FilterPath(), renderId_, {c.rate, 2, c.bits}, false, c.looped),
                  ERROR_SUCCESS);
        std::size_t at = 0;
        engine.SetLoopFrames(sourceFrames);
        engine.SetSource([&](std::span<BYTE> buffer) {
            const std::size_t bytes = std::min(buffer.size(), source.size() - at);
            std::memcpy(buffer.data(), source.data() + at, bytes);
            at += bytes;
            return bytes;
        });
        ULONGLONG looped = 0, last = 0;
        engine.SetObserver([&](const KSAUDIO_POSITION& position) {
            device_.AdvanceTo(machine_.scheduler().Now());
            const auto dac = static_cast<double>(device_.Dac().Counters().framesAtOutput);
            ULONGLONG play = position.PlayOffset;
            if (c.looped) {
                // Looped positions wrap at the buffer's size: unwrap them.
                if (play < last) looped += source.size();
                last = play;
                play += looped;
            }
            errors.push_back(static_cast<double>(play / align) - dac);
        });
        ASSERT_EQ(engine.SetState(KSSTATE_RUN), ERROR_SUCCESS);
        ASSERT_EQ(engine.Pump(kEngineRun), ERROR_SUCCESS);
        ASSERT_EQ(engine.SetState(KSSTATE_STOP), ERROR_SUCCESS);
    });
    if (c.looped) {
        std::vector<UCHAR> thrice;
        for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), source.begin(), source.end());
        EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), thrice));
    } else {
        EXPECT_TRUE(Contains(device_.Dac().KeptFrames(), source));
    }
    EXPECT_EQ(device_.Dac().Counters().underruns, 0u);
    ExpectPositionBar(errors, c.rate, machine_.scheduler().StressSeed().has_value());
}

// Ten simulated minutes through the audio engine with the device clock 1000 ppm off
// either way: the feedback keeps the DAC fed, what it plays is the source bit for bit,
// and the position stays on the DAC the whole time. Each case is a pattern that counts
// on from where the last buffer stopped.
#ifdef KALDRIT_SANITIZE
constexpr platform::VirtualTime kDriftRun = 60 * platform::kSecond;
#else
constexpr platform::VirtualTime kDriftRun = 10 * 60 * platform::kSecond;
#endif

class DriftTest : public PinTest, public ::testing::WithParamInterface<EngineCase> {
  protected:
    DriftTest()
        : PinTest(
              {.speed = GetParam().speed, .driftPpm = GetParam().driftPpm, .keptPlayedFrames = 0}) {
    }
};

TEST_P(DriftTest, TenMinutesOfADriftingClockPlayBitExactWithThePositionOnTheDac) {
    const EngineCase& c = GetParam();
    const std::size_t align = 2 * (c.bits / 8);
    std::uint64_t sent = 0;  // frames of the pattern handed to the engine
    std::vector<double> errors;
    User([&] {
        platform::audio::AudioEngine engine;
        ASSERT_EQ(engine.Open(FilterPath(), renderId_, {c.rate, 2, c.bits}, false, false),
                  ERROR_SUCCESS);
        engine.SetSource([&](std::span<BYTE> buffer) {
            sim::CountingFrames(sent, align, buffer);
            sent += buffer.size() / align;
            return buffer.size();
        });
        engine.SetObserver([&](const KSAUDIO_POSITION& position) {
            device_.AdvanceTo(machine_.scheduler().Now());
            const auto dac = static_cast<double>(device_.Dac().Counters().framesAtOutput);
            errors.push_back(static_cast<double>(position.PlayOffset / align) - dac);
        });
        ASSERT_EQ(engine.SetState(KSSTATE_RUN), ERROR_SUCCESS);
        ASSERT_EQ(engine.Pump(kDriftRun), ERROR_SUCCESS);
        ASSERT_EQ(engine.SetState(KSSTATE_STOP), ERROR_SUCCESS);
    });
    const sim::PlaybackCounters& dac = device_.Dac().Counters();
    EXPECT_EQ(dac.underruns, 0u);
    EXPECT_EQ(dac.overruns, 0u);
    // The run's length at the device's real rate, give or take the last buffers.
    const double expected = c.rate * (1 + c.driftPpm / 1e6) * kDriftRun / platform::kSecond;
    EXPECT_NEAR(static_cast<double>(dac.framesPlayed), expected, c.rate / 10.0);
    sim::FrameDigest digest;  // of the pattern's first framesPlayed frames, a second at a time
    std::vector<UCHAR> second(c.rate * align);
    for (std::uint64_t at = 0; at < dac.framesPlayed; at += c.rate) {
        const std::uint64_t frames = std::min<std::uint64_t>(c.rate, dac.framesPlayed - at);
        const std::span<UCHAR> chunk(second.data(), frames * align);
        sim::CountingFrames(at, align, chunk);
        digest.AddFrames(chunk, frames);
    }
    EXPECT_TRUE(digest == device_.Dac().PlayedDigest()) << "the DAC did not play the pattern";
    ExpectPositionBar(errors, c.rate, machine_.scheduler().StressSeed().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    BothWays, DriftTest,
    ::testing::Values(EngineCase{platform::UsbSpeed::kHigh, 48000, 24, false, 1000},
                      EngineCase{platform::UsbSpeed::kFull, 44100, 16, false, -1000}),
    Name);

// Capture pins stream standard buffers only. Each format is recorded across a sweep of
// device clock offsets: how many of the engine's buffers the pin fills between two of
// its periods, and which of them, depends on the offset, and a client that took them
// back out of order reordered the recording only at some offsets (+500 ppm at high
// speed, +1000 ppm at full speed among them). The sanitizer build sweeps more coarsely.
#ifdef KALDRIT_SANITIZE
constexpr std::int32_t kCaptureDriftStepPpm = 1250;
#else
constexpr std::int32_t kCaptureDriftStepPpm = 250;
#endif

std::vector<EngineCase> EveryCaptureFormat() {
    std::vector<EngineCase> cases;
    for (const EngineCase& c : EveryFormat()) {
        if (c.looped) continue;
        for (std::int32_t drift : sim::default_device::DriftSweepPpm(kCaptureDriftStepPpm)) {
            cases.push_back({c.speed, c.rate, c.bits, false, drift});
        }
    }
    return cases;
}

class CaptureEngineTest : public EngineTest {};

TEST_P(CaptureEngineTest, CaptureIsTheAdcSignalBitForBitAndThePositionFollowsTheAdc) {
    const EngineCase& c = GetParam();
    const std::size_t align = 2 * (c.bits / 8);
    std::vector<UCHAR> captured;
    std::vector<double> errors;  // client position minus the frames the ADC sent
    std::uint64_t overrunsWhileRunning = 0;
    const platform::VirtualTime interval = platform::FrameDuration(c.speed);
    User([&] {
        platform::audio::AudioEngine engine;
        ASSERT_EQ(engine.Open(FilterPath(), captureId_, {c.rate, 2, c.bits}, true, false),
                  ERROR_SUCCESS);
        engine.SetSink([&](std::span<const BYTE> data) {
            captured.insert(captured.end(), data.begin(), data.end());
        });
        engine.SetObserver([&](const KSAUDIO_POSITION& position) {
            device_.AdvanceTo(machine_.scheduler().Now());
            // A frame leaves in the packet after the one being filled as it is made: the
            // sent count, taken between its packets, is where the ADC stood one bus
            // interval ago.
            const auto adc = static_cast<double>(
                device_.Adc().FramesDueBy(machine_.scheduler().Now() - interval));
            errors.push_back(static_cast<double>(position.PlayOffset / align) - adc);
        });
        ASSERT_EQ(engine.SetState(KSSTATE_RUN), ERROR_SUCCESS);
        ASSERT_EQ(engine.Pump(kEngineRun / 2), ERROR_SUCCESS);
        // While the capture runs: once the host stops taking packets the ADC's FIFO
        // fills and overruns, as a real one does, however the stop is scheduled.
        device_.AdvanceTo(machine_.scheduler().Now());
        overrunsWhileRunning = device_.Adc().Counters().overruns;
        ASSERT_EQ(engine.SetState(KSSTATE_STOP), ERROR_SUCCESS);
    });
    ASSERT_GE(captured.size(), c.rate / 10 * align);
    EXPECT_EQ(overrunsWhileRunning, 0u);
    // Consecutive frames of the ADC's counting pattern, from wherever the capture began.
    const std::vector<UCHAR> first(captured.begin(), captured.begin() + align);
    std::uint64_t start = 0;
    while (start < 10 * c.rate && Pattern(start, 1, c.bits) != first) ++start;
    EXPECT_EQ(captured, Pattern(start, captured.size() / align, c.bits));
    ExpectPositionBar(errors, c.rate, machine_.scheduler().StressSeed().has_value());
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, EngineTest, ::testing::ValuesIn(EveryFormat()), Name);
INSTANTIATE_TEST_SUITE_P(EveryFormat, CaptureEngineTest, ::testing::ValuesIn(EveryCaptureFormat()),
                         Name);

}  // namespace
