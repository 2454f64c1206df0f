// Streams playback and capture on the simulated device while the wire between it and
// the host does what the input says: isochronous IN data and packet errors (feedback
// packets among them), OUT packets damaged, control requests stalled or never
// answered, status words, and the moment the device is unplugged. The streams start,
// pause, restart and stop as a pin's would.
//
// The input, front to back:
//   byte 0  bit 0: high speed; bit 1: the playback endpoint is adaptive (the host sends
//           its rate) instead of asynchronous with feedback; bits 2-3: the sample width
//           (16, 24, 32, 32 bits); bits 4-5: the rate, from the device's list
//   bytes 1-2  when the device is unplugged, in 0.1 ms from the start of streaming
//           (little endian; 0xFFFF: never)
//   byte 3  status words to hand the driver while streaming (up to 15, low nibble),
//           then two bytes each
//   the rest   one byte for every transaction on the wire as it comes, read by the
//           wire below; once the input runs out the wire is clean.
// A crash, a sanitizer report, a verifier fault, a hang (libFuzzer's time-out), a
// played count beyond real time or a pool block left after everything is released all
// end the run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_stream.h"
#include "platform/machine/machine.h"
#include "platform/usb/forwarding_bus_device.h"
#include "sim/device/audio_device.h"

namespace {

using platform::kMillisecond;
using platform::VirtualTime;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "streaming_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

class Input {
  public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool Empty() const { return at_ >= bytes_.size(); }
    // 0 once the input has run out.
    std::uint8_t Byte() { return Empty() ? 0 : bytes_[at_++]; }
    std::span<const std::uint8_t> Take(std::size_t count) {
        count = std::min(count, bytes_.size() - std::min(at_, bytes_.size()));
        const std::span<const std::uint8_t> taken = bytes_.subspan(at_, count);
        at_ += count;
        return taken;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Every transaction reads one byte; 0 (and the end of the input) passes it untouched.
class FuzzedWire : public platform::ForwardingBusDevice {
  public:
    FuzzedWire(platform::UsbBusDevice& device, Input& input)
        : ForwardingBusDevice(device), input_(input) {}

    // Until the driver is up the wire is clean: the model is another target's matter.
    void Arm() { armed_ = true; }

    // Control: 0xF0-0xF7 stalls the request, 0xF8 leaves it unanswered (the driver's
    // time-out then cancels it), anything else passes.
    platform::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   VirtualTime now) override {
        const std::uint8_t b = armed_ ? input_.Byte() : 0;
        if (b >= 0xF0 && b <= 0xF7) return {platform::ControlOutcome::kStall, {}};
        if (b == 0xF8) return {platform::ControlOutcome::kNoAnswer, {}};
        return device_.Control(setup, outData, now);
    }
    // OUT: an odd byte damages the packet on the wire.
    platform::IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                                VirtualTime now) override {
        const platform::IsoOutcome outcome = device_.IsoOut(endpointAddress, packet, now);
        if (armed_ && (input_.Byte() & 1) != 0) return platform::IsoOutcome::kError;
        return outcome;
    }
    // IN (capture data and feedback): low two bits 1: damaged; 2: the packet is the next
    // (byte) bytes of the input; 3: cut to (byte) bytes.
    platform::IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                                VirtualTime now) override {
        platform::IsoInResult result = device_.IsoIn(endpointAddress, buffer, now);
        const std::uint8_t b = armed_ ? input_.Byte() : 0;
        switch (b & 3) {
            case 1:
                return {platform::IsoOutcome::kError, 0};
            case 2: {
                const std::span<const std::uint8_t> bytes =
                    input_.Take(std::min<std::size_t>(input_.Byte(), buffer.size()));
                std::copy(bytes.begin(), bytes.end(), buffer.begin());
                return {platform::IsoOutcome::kOk, bytes.size()};
            }
            case 3:
                result.bytes = std::min<std::size_t>(result.bytes, input_.Byte());
                return result;
            default:
                return result;
        }
    }

  private:
    Input& input_;
    bool armed_ = false;
};

void Sleep(VirtualTime duration) {
    LARGE_INTEGER interval{.QuadPart = -duration};
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

struct Streams {
    UsbStream* play = nullptr;
    UsbStream* record = nullptr;
};

UsbStream* Open(AudioFunction* function, UCHAR interfaceNumber, UCHAR alternate, ULONG rate,
                ULONG bits, bool capture) {
    UsbStream* stream = nullptr;
    if (!NT_SUCCESS(UsbStream::Create(function, nullptr, nullptr, &stream))) return nullptr;
    if (!NT_SUCCESS(SetStreamFormat(stream, interfaceNumber, alternate, 1, rate, 2, bits, false,
                                    capture, 8))) {
        CloseStreamInterface(stream);
        stream->Release();
        return nullptr;
    }
    return stream;
}

// One millisecond of a pin's work: playback topped up, capture taken.
void MoveAudio(const Streams& streams, std::vector<std::uint8_t>& scratch) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    if (streams.play != nullptr) {
        ULONG taken = 0;
        (void)streams.play->Write(scratch.data(), static_cast<ULONG>(scratch.size()), &taken);
    }
    if (streams.record != nullptr) {
        (void)streams.record->Read(scratch.data(), static_cast<ULONG>(scratch.size() / 8), true);
    }
    KeLowerIrql(irql);
}

void Stream(AudioFunction* function, ULONG rate, ULONG bits,
            std::span<const std::uint8_t> statusWords) {
    const auto alternate = static_cast<UCHAR>(bits / 8 - 1);
    Streams streams;
    streams.play =
        Open(function, sim::default_device::kPlaybackInterface, alternate, rate, bits, false);
    streams.record =
        Open(function, sim::default_device::kCaptureInterface, alternate, rate, bits, true);
    std::vector<std::uint8_t> scratch(8 * 1024);
    for (std::size_t i = 0; i < scratch.size(); ++i) scratch[i] = static_cast<std::uint8_t>(i * 7);

    const VirtualTime start = static_cast<VirtualTime>(KeQueryInterruptTime());
    for (UsbStream* stream : {streams.play, streams.record}) {
        if (stream != nullptr) (void)stream->Start();
    }
    for (int ms = 0; ms < 40; ++ms) {
        MoveAudio(streams, scratch);
        if (ms == 10 && !statusWords.empty()) {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            DispatchStatusWords(function, static_cast<ULONG>(statusWords.size() / 2),
                                statusWords.data(), nullptr);
            KeLowerIrql(irql);
        }
        if (ms == 15 || ms == 25) {
            for (UsbStream* stream : {streams.play, streams.record}) {
                if (stream != nullptr) (void)stream->Pause();
            }
        }
        if (ms == 17 || ms == 28) {
            for (UsbStream* stream : {streams.play, streams.record}) {
                if (stream != nullptr) (void)stream->Start();
            }
        }
        Sleep(kMillisecond);
    }
    // Playback never counts more than the wire could carry in the time it ran.
    if (streams.play != nullptr && streams.play->Data() != nullptr) {
        const DataEndpoint* data = streams.play->Data();
        const VirtualTime ran = static_cast<VirtualTime>(KeQueryInterruptTime()) - start;
        const ULONGLONG most = static_cast<ULONGLONG>(ran / kMillisecond + 2) *
                               data->PacketsPerTransfer() * data->Pipe().MaximumPacketSize;
        if (data->BytesCompleted() > most) {
            Fail("played beyond real time", std::to_string(data->BytesCompleted()) + " bytes in " +
                                                std::to_string(ran / kMillisecond) + " ms");
        }
    }
    for (UsbStream* stream : {streams.play, streams.record}) {
        if (stream == nullptr) continue;
        (void)stream->Stop();
        CloseStreamInterface(stream);
        stream->Release();
    }
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    Input input({data, size});
    const std::uint8_t shape = input.Byte();
    const std::uint8_t unplugLow = input.Byte();
    const std::uint16_t unplug = static_cast<std::uint16_t>(unplugLow | input.Byte() << 8);
    const std::span<const std::uint8_t> statusWords = input.Take(2 * (input.Byte() & 0x0F));

    sim::AudioDeviceOptions options;
    options.speed = (shape & 1) != 0 ? platform::UsbSpeed::kHigh : platform::UsbSpeed::kFull;
    options.sync = (shape & 2) != 0 ? sim::default_device::PlaybackSync::kRateOut
                                    : sim::default_device::PlaybackSync::kFeedbackIn;
    options.keptPlayedFrames = 0;
    static constexpr ULONG kBits[] = {16, 24, 32, 32};
    const ULONG bits = kBits[(shape >> 2) & 3];
    const std::span<const ULONG> rates = sim::default_device::SampleRatesHz(options.speed);
    const ULONG rate = rates[((shape >> 4) & 3) % rates.size()];

    sim::AudioDevice device(std::move(options));
    FuzzedWire wire(device, input);
    platform::Machine machine;
    const platform::RunOutcome outcome = machine.Run([&] {
        // The wire is clean until armed: the machine enumerates the default device and
        // leaves its audio function (interface 1) without a driver, to the one below.
        const platform::RunOutcome plugged = machine.PlugUsb(wire);
        PDEVICE_OBJECT lower = plugged.Ok() ? machine.UsbFunction(1) : nullptr;
        if (lower == nullptr) Fail("the device did not enumerate", plugged.report);
        UsbDevice* usb = nullptr;
        if (!NT_SUCCESS(UsbDevice::Create(lower, &usb))) Fail("no device", "");
        const bool started = NT_SUCCESS(usb->QueryBusInterface(USB_BUSIF_USBDI_VERSION_0)) &&
                             NT_SUCCESS(usb->QueryBusInterface(USB_BUSIF_USBDI_VERSION_1)) &&
                             NT_SUCCESS(usb->Start());
        if (started) {
            AudioFunction* function = nullptr;
            if (!NT_SUCCESS(AudioFunction::Create(&function))) Fail("no function", "");
            if (NT_SUCCESS(function->Initialise(usb))) {
                wire.Arm();
                if (unplug != 0xFFFF) {
                    device.Faults().DisconnectAt(static_cast<VirtualTime>(KeQueryInterruptTime()) +
                                                 unplug * 100 * platform::kMicrosecond);
                }
                Stream(function, rate, bits, statusWords);
            }
            function->Release();
        }
        usb->Stop();
        usb->Release();
        (void)machine.Unplug();
    });
    if (!outcome.Ok()) Fail("the run did not finish", outcome.report);
    platform::Pool& pool = machine.kernel().pool();
    if (pool.BlocksOutstanding() != 0) Fail("pool blocks left", pool.LeakReport());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
