#include "tools/kaldrit/usb_session.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/usb_stream.h"
#include "platform/machine/machine.h"
#include "platform/usb/host_controller.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/bus_tap.h"
#include "tools/kaldrit/driver_stack.h"
#include "tools/kaldrit/format_choice.h"
#include "tools/kaldrit/interruption.h"
#include "tools/kaldrit/machine_setup.h"

namespace kaldrit {
namespace {

using platform::kMillisecond;
using platform::kSecond;
using platform::VirtualTime;

// How often the application wakes to move audio, as a player or recorder with a 10 ms
// period does.
constexpr VirtualTime kPeriod = 10 * kMillisecond;
// What the player keeps in the playback ring (of 100 ms): four periods, so a wake-up
// that comes late still finds the engine fed.
constexpr std::uint64_t kPlayAheadMilliseconds = 40;
// After the source, the player sends silence until this much more has gone over the
// wire. The device buffers 8 ms at the most, so by then it has played the whole source.
constexpr std::uint64_t kTailMilliseconds = 20;
// The stream may start this late into its source (the DAC filling its buffer, the ADC
// running before the first packet is asked for).
constexpr std::uint64_t kMaxLeadSeconds = 1;
// A run that takes this much longer than its audio has stopped moving.
constexpr VirtualTime kStallAllowance = 5 * kSecond;
// Seconds of the DAC's output kept as bytes when no file wants them all: enough to find
// the lead and to show where an early difference lies. The DAC's digest covers every
// frame.
constexpr std::uint64_t kKeptSeconds = 2 * kMaxLeadSeconds;
// An ordinary PCM stream's claim on its interface.
constexpr ULONG kPriority = 1;

VirtualTime Now() {
    return static_cast<VirtualTime>(KeQueryInterruptTime());
}

void Sleep(VirtualTime duration) {
    LARGE_INTEGER interval{.QuadPart = -duration};
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

std::uint64_t FramesIn(std::uint64_t milliseconds, std::uint32_t rateHz) {
    return milliseconds * rateHz / 1000;
}

// The requests of a tap's count, as "a1:02", and how many times they came.
std::uint64_t RequestsIn(const std::map<std::uint16_t, std::uint64_t>& counts,
                         std::vector<std::string>& names) {
    std::uint64_t total = 0;
    for (const auto& [code, times] : counts) {
        char text[8];
        std::snprintf(text, sizeof text, "%02x:%02x", code >> 8, code & 0xFF);
        names.emplace_back(text);
        total += times;
    }
    return total;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The device's side of the faults asked for.
void ArmDeviceFaults(const UsbFaults& faults, sim::FaultPlan& plan) {
    if (faults.unplugAt) plan.DisconnectAt(*faults.unplugAt);
    if (faults.damagePpm != 0) plan.DamagePackets(faults.damagePpm, faults.seed);
    for (const ControlRequestCode& code : faults.stall)
        plan.StallRequest({.bmRequestType = code.requestType, .bRequest = code.request});
    for (const ControlRequestCode& code : faults.noAnswer)
        plan.IgnoreRequest({.bmRequestType = code.requestType, .bRequest = code.request});
}

// One stream from open to close, inside the machine.
class Session {
  public:
    Session(const UsbStreamRequest& request, const sim::AudioDevice& device, BusTap& tap,
            UsbStreamReport& report)
        : request_(request), device_(device), tap_(tap), report_(report) {}

    void Run(PDEVICE_OBJECT lowerDevice) {
        DriverStack stack;
        if (!StartDriverStack(lowerDevice, stack, report_.error)) return;
        if (Open(stack.function)) {
            started_ = Now();
            if (request_.capture) {
                Record();
            } else {
                Play();
            }
        }
        Close();
        StopDriverStack(stack);
    }

  private:
    // Chooses the format, opens the stream and sets the format on the device.
    bool Open(AudioFunction* function) {
        const FormatRequest wanted{request_.capture, request_.rateHz, request_.channels,
                                   request_.bits};
        NTSTATUS status = STATUS_SUCCESS;
        const std::optional<FormatChoice> choice =
            ChooseFormat(function, wanted, report_.error, status);
        if (!NT_SUCCESS(status)) return Fail("the filter topology could not be built", status);
        if (!choice) {
            report_.outcome = UsbStreamReport::Outcome::kFormatNotOffered;
            return false;
        }
        status = UsbStream::Create(function, nullptr, nullptr, &stream_);
        if (!NT_SUCCESS(status)) {
            stream_ = nullptr;
            return Fail("the stream could not be made", status);
        }
        status = SetStreamFormat(stream_, choice->interfaceNumber, choice->alternateSetting,
                                 kPriority, request_.rateHz, request_.channels, request_.bits,
                                 false, request_.capture, DataEndpoint::kMaxTransfers);
        if (!NT_SUCCESS(status)) return Fail("the device refused the format", status);
        if (stream_->Data() == nullptr) {
            report_.error = "the alternate setting has no data endpoint";
            return false;
        }
        report_.interfaceNumber = static_cast<UCHAR>(stream_->InterfaceNumber());
        report_.alternateSetting = stream_->AlternateSetting();
        report_.deviceBits = stream_->Format().WireBits();
        report_.hostBits = request_.bits;
        report_.rateHz = request_.rateHz;
        report_.channels = request_.channels;
        // The setting is chosen for the host's width, so the device's samples are the
        // host's bytes and the checks compare them as they are.
        if (report_.deviceBits != request_.bits) {
            report_.error = "the alternate setting's width differs from the host's";
            return false;
        }
        const SyncEndpoint* sync = stream_->Sync();
        tap_.Watch(stream_->Data()->Pipe().EndpointAddress,
                   sync != nullptr && sync->IsIn()
                       ? std::optional<std::uint8_t>(sync->Pipe().EndpointAddress)
                       : std::nullopt);
        return true;
    }

    bool Fail(const std::string& what, NTSTATUS status) {
        report_.error = what + ": " + platform::NtStatusName(status);
        return false;
    }

    // False once the run has taken far longer than its audio should, or was interrupted.
    bool StillMoving(std::uint64_t frames) {
        if (Interrupted()) {
            report_.error = std::string("interrupted by ") + InterruptionName() + " at " +
                            platform::FormatVirtualTime(Now());
            return false;
        }
        const VirtualTime elapsed = Now() - started_;
        if (request_.progress && elapsed - lastProgress_ >= kSecond) {
            lastProgress_ = elapsed;
            const double expected = static_cast<double>(frames) * kSecond / request_.rateHz;
            request_.progress(std::min(1.0, static_cast<double>(elapsed) / expected));
        }
        const auto audio = static_cast<VirtualTime>(frames * kSecond / request_.rateHz);
        if (elapsed <= audio + kStallAllowance) return true;
        report_.error = "the stream stopped moving at " + platform::FormatVirtualTime(Now());
        return false;
    }

    // Tops the ring up to the play-ahead level: the source while it lasts, silence
    // after it. STATUS_DEVICE_NOT_CONNECTED once the device is gone.
    NTSTATUS TopUp(std::vector<std::uint8_t>& chunk) {
        const FrameSource& source = *request_.playSource;
        const std::size_t frameBytes = source.BytesPerFrame();
        const std::uint64_t level = stream_->FramesQueued();
        const std::uint64_t target = FramesIn(kPlayAheadMilliseconds, request_.rateHz);
        if (level >= target) return STATUS_SUCCESS;
        const std::size_t frames = static_cast<std::size_t>(target - level);
        const std::span<std::uint8_t> bytes = std::span(chunk).first(frames * frameBytes);
        source.Read(report_.framesSent, bytes);
        ULONG written = 0;
        const NTSTATUS status =
            stream_->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
        const ULONG taken = written / static_cast<ULONG>(frameBytes);
        const std::uint64_t fromSource =
            std::min<std::uint64_t>(taken, source.Frames() - report_.framesSent);
        report_.framesSent += fromSource;
        report_.paddingFrames += taken - fromSource;
        return status;
    }

    void Play() {
        const FrameSource& source = *request_.playSource;
        std::vector<std::uint8_t> chunk(FramesIn(kPlayAheadMilliseconds, request_.rateHz) *
                                        source.BytesPerFrame());
        NTSTATUS status = TopUp(chunk);
        if (NT_SUCCESS(status)) status = stream_->Start();
        if (!NT_SUCCESS(status)) {
            Fail("the stream did not start", status);
            return;
        }
        const std::uint64_t enough = source.Frames() + FramesIn(kTailMilliseconds, request_.rateHz);
        const ULONG deviceFrameBytes = stream_->Ring().DeviceBytesPerFrame();
        while (StillMoving(enough)) {
            Sleep(kPeriod);
            if (stream_->Data()->BytesCompleted() / deviceFrameBytes >= enough) {
                // The source has been played; what the stream's closing does to the
                // DAC is not the source's.
                const sim::PlaybackCounters& dac = device_.Dac().Counters();
                report_.packetSizes = tap_.PacketSizes();
                report_.underruns = dac.underruns;
                report_.overruns = dac.overruns;
                report_.outcome = UsbStreamReport::Outcome::kDone;
                return;
            }
            const NTSTATUS written = TopUp(chunk);
            if (!NT_SUCCESS(written)) {
                Fail("the device went away while playing", written);
                return;
            }
        }
    }

    void Record() {
        const std::size_t frameBytes = std::size_t{request_.channels} * request_.bits / 8;
        const FrameSource signal =
            FrameSource::Signal(request_.adcSignal, request_.rateHz, request_.channels,
                                request_.bits, FrameSource::kEndless);
        CaptureCheck check(signal, kMaxLeadSeconds * request_.rateHz);
        std::vector<std::uint8_t> chunk(std::size_t{stream_->Ring().Capacity()} * frameBytes);
        const NTSTATUS status = stream_->Start();
        if (!NT_SUCCESS(status)) {
            Fail("the stream did not start", status);
            return;
        }
        const std::uint64_t wanted = request_.captureFrames;
        std::uint64_t captured = 0;
        while (captured < wanted && StillMoving(wanted)) {
            Sleep(kPeriod);
            const ULONG got = stream_->Read(chunk.data(), stream_->Ring().Capacity(), true);
            const std::size_t taken =
                static_cast<std::size_t>(std::min<std::uint64_t>(got, wanted - captured));
            const std::span<const std::uint8_t> frames = std::span(chunk).first(taken * frameBytes);
            check.Add(frames);
            if (request_.output) request_.output(frames);
            captured += taken;
        }
        report_.ringFramesDropped = stream_->Data()->FramesDropped();
        report_.packetsLost = stream_->Data()->PacketsLost();
        // The ADC's count and the wire's packets at one point: the bus goes on while
        // the stream closes.
        const sim::CaptureCounters& adc = device_.Adc().Counters();
        report_.packetSizes = tap_.PacketSizes();
        report_.framesSent = adc.framesSent;
        report_.overruns = adc.overruns;
        report_.framesOut = captured;
        report_.comparison = check.Result(wanted);
        if (captured == wanted) report_.outcome = UsbStreamReport::Outcome::kDone;
    }

    void Close() {
        if (stream_ == nullptr) return;
        (void)stream_->Stop();
        CloseStreamInterface(stream_);
        stream_->Release();
        stream_ = nullptr;
    }

    const UsbStreamRequest& request_;
    const sim::AudioDevice& device_;
    BusTap& tap_;
    UsbStreamReport& report_;
    UsbStream* stream_ = nullptr;
    VirtualTime started_ = 0;
    VirtualTime lastProgress_ = 0;
};

// Frames of the DAC's output kept as bytes to compare: the first seconds.
std::size_t KeptPlayedFrames(const UsbStreamRequest& request) {
    return static_cast<std::size_t>(kKeptSeconds * request.rateHz);
}

}  // namespace

bool DeviceOrSystemFault(const UsbFaultCounts& hit) {
    return hit.unpluggedAt || hit.stalls != 0 || hit.timeOuts != 0 || hit.allocationFailures != 0;
}

std::string FaultText(const UsbFaultCounts& hit) {
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (hit.unpluggedAt)
        add("the device was unplugged at " + platform::FormatVirtualTime(*hit.unpluggedAt));
    if (hit.timeOuts != 0) {
        add("the device never answered control request " + Joined(hit.unansweredRequests) +
            ": it timed out " + std::to_string(hit.timeOuts) + " time(s)");
    }
    if (hit.stalls != 0) {
        add("the device stalled control request " + Joined(hit.stalledRequests) + " " +
            std::to_string(hit.stalls) + " time(s)");
    }
    if (hit.allocationFailures != 0)
        add(std::to_string(hit.allocationFailures) + " pool allocation(s) failed");
    if (hit.dataPacketsLost != 0)
        add(std::to_string(hit.dataPacketsLost) + " data packet(s) lost on the wire");
    return text;
}

UsbStreamReport RunUsbStream(const UsbStreamRequest& request) {
    UsbStreamReport report;
    sim::AudioDeviceOptions options{
        .speed = request.speed, .driftPpm = request.driftPpm, .captureSignal = request.adcSignal};
    options.keptPlayedFrames = request.capture ? 0 : KeptPlayedFrames(request);
    if (!request.capture) options.playedFrames = request.output;
    sim::AudioDevice device(std::move(options));
    BusTap tap(device);
    platform::Machine machine;
    std::uint64_t allocationFailures = 0;
    const platform::RunOutcome outcome = machine.Run([&] {
        // The device is plugged in whole; its faults are the driver's to meet, not the
        // machine's enumeration.
        PDEVICE_OBJECT function = PlugAudioFunction(machine, tap, report.error);
        if (function == nullptr) {
            report.outcome = UsbStreamReport::Outcome::kFailed;
            return;
        }
        ArmDeviceFaults(request.faults, device.Faults());
        platform::UsbHostController& host = *machine.UsbHost();
        host.StartCapture(request.pcap);
        // The driver's allocations fail, not the simulated hardware's.
        platform::Pool& pool = machine.kernel().pool();
        const std::uint64_t failuresBefore = pool.TotalFailures();
        if (request.faults.poolFailOneIn != 0)
            pool.FailRandomly(request.faults.seed, request.faults.poolFailOneIn);
        Session(request, device, tap, report).Run(function);
        pool.ClearFailures();
        allocationFailures = pool.TotalFailures() - failuresBefore;
        host.StartCapture(nullptr);
        (void)machine.Unplug();
    });
    report.finishedAt = machine.Now();
    if (!outcome.Ok()) {
        report.outcome = UsbStreamReport::Outcome::kFailed;
        report.error = "the machine did not finish: " + outcome.report;
    }
    report.faults = {
        .unpluggedAt =
            device.IsConnected(report.finishedAt) ? std::nullopt : request.faults.unplugAt,
        .packetsDamaged = device.Faults().PacketsDamaged(),
        .dataPacketsLost = tap.DataPacketsLost(),
        .allocationFailures = allocationFailures,
    };
    report.faults.stalls = RequestsIn(tap.ControlStalls(), report.faults.stalledRequests);
    report.faults.timeOuts = RequestsIn(tap.ControlNoAnswers(), report.faults.unansweredRequests);
    const std::size_t leaked = machine.kernel().pool().BlocksOutstanding();
    if (outcome.Ok() && leaked != 0) {
        report.outcome = UsbStreamReport::Outcome::kFailed;
        report.error = "the driver leaked " + std::to_string(leaked) + " pool block(s):\n" +
                       machine.kernel().pool().LeakReport();
    } else if (outcome.Ok() && report.outcome != UsbStreamReport::Outcome::kDone &&
               !Interrupted() &&
               (DeviceOrSystemFault(report.faults) || report.faults.dataPacketsLost != 0)) {
        // What the driver saw is the consequence; the fault is what the user needs. Packets
        // lost on the wire cost audio, but are no fault of the device or the system.
        const bool notOffered = report.outcome == UsbStreamReport::Outcome::kFormatNotOffered;
        if (DeviceOrSystemFault(report.faults))
            report.outcome = UsbStreamReport::Outcome::kDeviceFault;
        report.error =
            FaultText(report.faults) + (notOffered ? ", so the device's formats could not be read"
                                                   : " (" + report.error + ")");
    }
    report.feedbackMin = tap.FeedbackMin();
    report.feedbackMax = tap.FeedbackMax();
    report.feedbackValues = tap.FeedbackValues();
    if (!request.capture && report.outcome == UsbStreamReport::Outcome::kDone) {
        const sim::PlaybackDac& dac = device.Dac();
        report.framesOut = dac.Counters().framesPlayed;
        report.comparison =
            ComparePlayed(*request.playSource, dac.KeptFrames(), dac.PlayedDigest());
    }
    return report;
}

std::uint64_t MaxOutputBytes(const UsbStreamRequest& request) {
    const std::uint64_t frameBytes = std::uint64_t{request.channels} * request.bits / 8;
    if (request.capture) return request.captureFrames * frameBytes;
    // The source, with a lead before it and the closing silence after it: the DAC plays
    // as long as the run lets it (a run that stops moving ends then, a second of closing
    // aside), at most 1 % fast.
    const std::uint64_t seconds = 2 * kMaxLeadSeconds + kStallAllowance / kSecond + 1;
    return (request.playSource->Frames() + seconds * request.rateHz) * frameBytes * 101 / 100;
}

}  // namespace kaldrit
