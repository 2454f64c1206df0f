#include "tools/kaldrit/ks_stream_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include "driver/ks/installation.h"
#include "driver/usb/usb_device.h"
#include "platform/audio/audio_engine.h"
#include "platform/core/status.h"
#include "platform/ks/ks_property.h"
#include "platform/ks/ks_topology.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "platform/usb/host_controller.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/bus_tap.h"
#include "tools/kaldrit/interruption.h"
#include "tools/kaldrit/stream_client.h"

namespace kaldrit {
namespace {

std::string Text(const platform::RunOutcome& outcome) {
    std::ostringstream text;
    text << outcome;
    return text.str();
}

using platform::kMillisecond;
using platform::kSecond;
using platform::VirtualTime;

// After the source the engine streams silence this long, so the DAC plays it all.
constexpr VirtualTime kTail = 50 * kMillisecond;
// A pause lasts this long before the run goes on; a sleep, before the machine resumes.
constexpr VirtualTime kPauseLength = 100 * kMillisecond;
constexpr VirtualTime kSleepLength = 200 * kMillisecond;
// The feedback settles the DAC's buffer in its first half second: position reads before
// that, and right after an event, are not held against the pin.
constexpr std::uint64_t kSettlingReads = 50;
// The engine is pumped this long at a time (whole periods), between looks at whether
// the run was interrupted.
constexpr VirtualTime kPumpSlice = kSecond;
// The engine's period: it is pumped for whole ones.
constexpr VirtualTime kEnginePeriod =
    static_cast<VirtualTime>(platform::audio::AudioEngine::kPeriodMilliseconds) * kMillisecond;
// The stream may start this late into the ADC's signal.
constexpr std::uint64_t kMaxLeadSeconds = 1;

const char* StateName(KSSTATE state) {
    static const char* const kNames[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
    return kNames[state];
}

// The path of the filter's first interface of `category`, as a program finds it.
std::string FilterPath(const GUID& category) {
    HDEVINFO set =
        SetupDiGetClassDevs(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{sizeof data};
    std::string path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &category, 0, &data)) {
        std::vector<char> buffer(1024);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, 1024, nullptr, nullptr)) {
            path = detail->DevicePath;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

ULONG PinProperty(HANDLE filter, ULONG id, ULONG pin) {
    KSP_PIN request = {{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
    ULONG value = ~0u;
    DWORD bytes = 0;
    if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &value, sizeof value,
                         &bytes, nullptr)) {
        return ~0u;
    }
    return value;
}

// The streaming pin of the direction: a sink the data flows into (render), or a sink
// or both-ways pin it flows out of (capture), as the audio stack picks it by the
// filter's pin properties.
std::optional<ULONG> StreamingPin(const std::string& path, bool capture) {
    HANDLE filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (filter == INVALID_HANDLE_VALUE) return std::nullopt;
    KSPROPERTY count = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG types = 0;
    DWORD bytes = 0;
    std::optional<ULONG> found;
    if (DeviceIoControl(filter, IOCTL_KS_PROPERTY, &count, sizeof count, &types, sizeof types,
                        &bytes, nullptr)) {
        for (ULONG id = 0; id < types && !found; ++id) {
            const ULONG flow = PinProperty(filter, KSPROPERTY_PIN_DATAFLOW, id);
            const ULONG communication = PinProperty(filter, KSPROPERTY_PIN_COMMUNICATION, id);
            const bool sink = communication == KSPIN_COMMUNICATION_SINK ||
                              (capture && communication == KSPIN_COMMUNICATION_BOTH);
            if (sink && flow == (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) {
                found = id;
            }
        }
    }
    CloseHandle(filter);
    return found;
}

class Session {
  public:
    explicit Session(const KsStreamRequest& request)
        : request_(request),
          device_(DeviceOptions(request)),
          tap_(device_),
          process_(machine_.NewProcess("audiodg.exe")) {}

    KsStreamReport Run();

  private:
    static sim::AudioDeviceOptions DeviceOptions(const KsStreamRequest& request) {
        sim::AudioDeviceOptions options{.speed = request.speed, .driftPpm = request.driftPpm};
        options.captureSignal = request.adcSignal;
        // Looped runs are checked on the frames kept; a standard one on the digest too.
        const std::uint64_t kept = request.capture ? 0 : 2 * kMaxLeadSeconds * request.rateHz;
        options.keptPlayedFrames =
            request.looped && request.playSource != nullptr
                ? static_cast<std::size_t>(kept + 2 * request.playSource->Frames())
                : static_cast<std::size_t>(kept);
        if (request.output && !request.capture) options.playedFrames = request.output;
        return options;
    }
    bool Open();
    bool Step(KSSTATE state);
    // Streams until `until` (virtual time of the machine); false when the stream broke.
    bool Pump(VirtualTime until);
    void Observe(const KSAUDIO_POSITION& position);
    void Finish();
    std::uint64_t DriverPool() {
        auto& pool = machine_.kernel().pool();
        return pool.Counters(kObjectTag).blocksOutstanding() +
               pool.Counters(kBufferTag).blocksOutstanding();
    }

    const KsStreamRequest& request_;
    // The device and the tap outlive the machine, whose end unplugs the device.
    sim::AudioDevice device_;
    BusTap tap_;
    platform::Machine machine_;
    platform::Process& process_;
    std::unique_ptr<StreamClient> engine_;
    KsStreamReport report_;
    std::uint64_t sent_ = 0;  // source frames handed to the engine
    std::unique_ptr<CaptureCheck> check_;
    std::optional<FrameSource> adcSignal_;
    std::uint64_t captured_ = 0;
    std::vector<double> errors_;
    std::uint64_t settleUntilRead_ = kSettlingReads;
    std::uint64_t reads_ = 0;
    ULONGLONG lastPlay_ = 0;
    ULONGLONG loops_ = 0;
    VirtualTime start_ = 0;
    // A reset or a sleep starts the pin's counts again while the device's go on, and
    // after an unplug there is no device: the position is held against the device only
    // before the first of them.
    bool restarted_ = false;
    // The last reset: its line in report_.events, and the frames the stream had moved
    // (brought to the DAC, or captured) when it came. Whether the stream went on after
    // it shows in those frames growing.
    struct ResetSeen {
        std::size_t event;
        std::uint64_t framesMoved;
    };
    std::optional<ResetSeen> reset_;
    std::uint64_t FramesMoved() {
        device_.AdvanceTo(machine_.Now());
        return request_.capture ? captured_ : device_.Dac().Counters().framesReceived;
    }
    void SayWhatFollowedTheReset();
};

// Finishes the line of the last reset with what the stream did after it, as the device
// (or the application recording) saw it: a looped buffer is dropped with the rest of
// the queue, and nothing plays after it.
void Session::SayWhatFollowedTheReset() {
    if (!reset_) return;
    const std::uint64_t after = FramesMoved() - reset_->framesMoved;
    const char* stream = request_.capture ? "recording" : "playback";
    report_.events[reset_->event] +=
        after != 0 ? std::string(", ") + stream + " went on"
                   : std::string(", ") + stream + " stopped: no frame " +
                         (request_.capture ? "was captured" : "reached the device") + " after it";
    reset_.reset();
}

bool Session::Step(KSSTATE state) {
    const DWORD error = engine_->SetState(state);
    if (error != ERROR_SUCCESS) {
        report_.error = std::string("the pin refused ") + StateName(state) + " (Win32 error " +
                        std::to_string(error) + ")";
        return false;
    }
    report_.statePath.emplace_back(StateName(state));
    return true;
}

bool Session::Open() {
    bool ok = false;
    const auto run = machine_.RunIn(process_, [&] {
        const GUID& category = request_.capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
        const std::string path = FilterPath(category);
        if (path.empty()) {
            report_.outcome = KsStreamReport::Outcome::kDeviceFault;
            report_.error = "no filter of the device was found";
            return;
        }
        report_.filterPath = path;
        const std::optional<ULONG> pin = StreamingPin(path, request_.capture);
        report_.pinId = pin;
        if (!pin) {
            report_.error = "the filter has no streaming pin of that direction";
            return;
        }
        engine_ = request_.productClient ? MakeProductClient() : MakeEngineClient();
        const platform::audio::EngineFormat format{request_.rateHz, 2,
                                                   static_cast<WORD>(request_.bits)};
        const DWORD error = engine_->Open(path, *pin, format, request_.capture, request_.looped);
        if (error != ERROR_SUCCESS) {
            report_.outcome = error == ERROR_NO_MATCH ? KsStreamReport::Outcome::kFormatNotOffered
                                                      : KsStreamReport::Outcome::kFailed;
            report_.error = std::string("the ") + (request_.capture ? "capture" : "render") +
                            " pin refused " + std::to_string(request_.rateHz) + " Hz, " +
                            std::to_string(request_.bits) + "-bit, 2 channels: the driver " +
                            "answered " + platform::Win32ErrorName(error) + " (Win32 error " +
                            std::to_string(error) + ")";
            engine_.reset();
            return;
        }
        report_.pinId = engine_->PinId();
        report_.statePath.emplace_back("STOP");
        if (request_.capture) {
            engine_->SetSink([this](std::span<const BYTE> data) {
                // What the recording asked for; the tail the engine goes on reading is not.
                const std::size_t align = engine_->BlockAlign();
                const std::uint64_t frames = std::min<std::uint64_t>(
                    data.size() / align, request_.captureFrames - captured_);
                const auto taken = data.first(static_cast<std::size_t>(frames * align));
                check_->Add(taken);
                captured_ += frames;
                if (request_.output && !taken.empty()) request_.output(taken);
            });
        } else {
            engine_->SetLoopFrames(request_.playSource->Frames());
            engine_->SetSource([this](std::span<BYTE> buffer) {
                const std::size_t align = engine_->BlockAlign();
                const std::uint64_t left = request_.playSource->Frames() - sent_;
                const std::uint64_t frames = std::min<std::uint64_t>(buffer.size() / align, left);
                request_.playSource->Read(sent_, buffer.first(frames * align));
                sent_ += frames;
                return static_cast<std::size_t>(frames * align);
            });
        }
        engine_->SetObserver([this](const KSAUDIO_POSITION& position) { Observe(position); });
        ok = Step(KSSTATE_ACQUIRE) && Step(KSSTATE_PAUSE) && Step(KSSTATE_RUN);
        report_.alternateSetting = device_.AlternateSetting(request_.capture ? 3 : 2);
    });
    if (!run.Ok()) {
        report_.error = "the machine stopped: " + Text(run);
        return false;
    }
    return ok;
}

void Session::Observe(const KSAUDIO_POSITION& position) {
    ++reads_;
    device_.AdvanceTo(machine_.Now());
    const std::size_t align = engine_->BlockAlign();
    ULONGLONG play = position.PlayOffset;
    if (request_.looped) {
        // Looped positions wrap at the buffer's size.
        if (play < lastPlay_) ++loops_;
        lastPlay_ = play;
        play += loops_ * request_.playSource->Frames() * align;
    }
    // Capture: the frames the ADC sent, taken between its packets (a frame leaves in the
    // packet after the one being filled as it is made, one bus interval later).
    const VirtualTime busInterval = platform::FrameDuration(request_.speed);
    const double truth =
        request_.capture
            ? static_cast<double>(device_.Adc().FramesDueBy(machine_.Now() - busInterval))
            : static_cast<double>(device_.Dac().Counters().framesAtOutput);
    if (reads_ > settleUntilRead_ && !restarted_)
        errors_.push_back(static_cast<double>(play / align) - truth);
}

bool Session::Pump(VirtualTime until) {
    // A slice at a time, a whole number of the engine's periods, so that an interruption
    // is seen soon however long the run.
    while (machine_.Now() < until) {
        if (Interrupted()) {
            report_.error = std::string("interrupted by ") + InterruptionName() + " at " +
                            platform::FormatVirtualTime(machine_.Now() - start_);
            return false;
        }
        DWORD error = ERROR_SUCCESS;
        // Whole periods, the last one rounded up: an event comes when it was asked for,
        // not up to a period early.
        const VirtualTime left = until - machine_.Now();
        const VirtualTime duration =
            std::min((left + kEnginePeriod - 1) / kEnginePeriod * kEnginePeriod, kPumpSlice);
        const auto run = machine_.RunIn(process_, [&] { error = engine_->Pump(duration); });
        if (!run.Ok()) {
            report_.error = "the machine stopped: " + Text(run);
            return false;
        }
        if (error != ERROR_SUCCESS) {
            report_.outcome = KsStreamReport::Outcome::kDeviceFault;
            report_.error = "the stream ended with Win32 error " + std::to_string(error);
            return false;
        }
        if (duration < kPumpSlice) break;
    }
    return true;
}

KsStreamReport Session::Run() {
    if (!machine_.Run([&] { kaldrit_setup::InstallDriverPackage(machine_.pnp()); }).Ok() ||
        !machine_.PlugUsb(tap_).Ok()) {
        report_.outcome = KsStreamReport::Outcome::kDeviceFault;
        report_.error = "the device could not be plugged in";
        return report_;
    }
    namespace dd = sim::default_device;
    if (request_.capture) {
        tap_.Watch(dd::kCaptureDataEndpoint, std::nullopt);
    } else {
        tap_.Watch(dd::kPlaybackDataEndpoint, dd::kPlaybackFeedbackEndpoint);
    }
    if (request_.pcap != nullptr && machine_.UsbHost() != nullptr) {
        machine_.UsbHost()->StartCapture(request_.pcap);
    }
    if (request_.capture) {
        adcSignal_ = FrameSource::Signal(request_.adcSignal, request_.rateHz, 2, request_.bits,
                                         FrameSource::kEndless);
        check_ = std::make_unique<CaptureCheck>(*adcSignal_, kMaxLeadSeconds * request_.rateHz);
    }
    if (!Open()) {
        if (report_.outcome == KsStreamReport::Outcome::kFailed && report_.error.empty()) {
            report_.error = "the pin could not be opened";
        }
        return report_;
    }
    for (const std::string& line : machine_.pnp().Log()) {
        if (line.find("BRNHDUAC") != std::string::npos ||
            line.find("IRP_MN_START_DEVICE USB\\VID_2E4A&PID_7A31&MI_01") != std::string::npos) {
            report_.pnpLog.push_back(line);
        }
    }
    start_ = machine_.Now();
    const std::uint64_t frames =
        request_.capture ? request_.captureFrames : request_.playSource->Frames();
    // A looped buffer plays three times through.
    const VirtualTime length =
        static_cast<VirtualTime>(frames * kSecond / request_.rateHz) * (request_.looped ? 3 : 1) +
        kTail;
    // The scripted events, in time order (of one time: pause, reset, sleep, unplug).
    enum class Kind { kPause, kReset, kSleep, kUnplug };
    struct Event {
        VirtualTime at;
        Kind kind;
    };
    std::vector<Event> events;
    for (VirtualTime at : request_.pauseAt) events.push_back({at, Kind::kPause});
    for (VirtualTime at : request_.resetAt) events.push_back({at, Kind::kReset});
    for (VirtualTime at : request_.sleepAt) events.push_back({at, Kind::kSleep});
    for (VirtualTime at : request_.unplugAt) events.push_back({at, Kind::kUnplug});
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    const auto name = [](Kind kind) {
        switch (kind) {
            case Kind::kPause:
                return "pause";
            case Kind::kReset:
                return "reset";
            case Kind::kSleep:
                return "sleep";
            case Kind::kUnplug:
                break;
        }
        return "unplug";
    };
    VirtualTime end = start_ + length;
    bool broken = false;
    std::size_t next = 0;
    for (; next < events.size() && !broken; ++next) {
        const Event& event = events[next];
        if (start_ + event.at >= end) break;
        if (!Pump(start_ + event.at)) {
            broken = true;
            break;
        }
        SayWhatFollowedTheReset();
        std::string when = platform::FormatVirtualTime(machine_.Now() - start_);
        // An earlier event (a sleep, a pause) took up the time this one was asked for.
        if (machine_.Now() > start_ + event.at + kEnginePeriod) {
            when += " (asked for " + platform::FormatVirtualTime(event.at) +
                    ", which an earlier event took up)";
        }
        if (event.kind == Kind::kPause) {
            bool ok = false;
            (void)machine_.RunIn(process_, [&] { ok = Step(KSSTATE_PAUSE); });
            (void)machine_.Advance(kPauseLength);
            (void)machine_.RunIn(process_, [&] { ok = ok && Step(KSSTATE_RUN); });
            report_.events.push_back("paused at " + when + " for " +
                                     platform::FormatVirtualTime(kPauseLength) +
                                     (ok ? ", then ran on" : ", and the pin refused"));
            end += kPauseLength;
        } else if (event.kind == Kind::kReset) {
            DWORD error = ERROR_SUCCESS;
            (void)machine_.RunIn(process_, [&] { error = engine_->Reset(); });
            restarted_ = true;
            if (error == ERROR_SUCCESS) {
                report_.events.push_back("reset at " + when + ": what was queued was dropped");
                reset_ = ResetSeen{report_.events.size() - 1, FramesMoved()};
            } else {
                report_.events.push_back("reset at " + when + ": refused with Win32 error " +
                                         std::to_string(error));
            }
        } else if (event.kind == Kind::kSleep) {
            restarted_ = true;
            const bool slept = machine_.Sleep().Ok();
            (void)machine_.Advance(kSleepLength);
            const bool woke = machine_.Resume().Ok();
            report_.events.push_back(
                "slept (D3) at " + when + " for " + platform::FormatVirtualTime(kSleepLength) +
                (slept && woke ? ", woke (D0) and streamed on" : ", and the machine did not wake"));
            end += kSleepLength;
        } else {
            (void)machine_.Unplug();
            report_.unplugged = true;
            report_.events.push_back("unplugged at " + when);
            // Reads from here on meet no device: none is held against it.
            restarted_ = true;
            // The engine meets the removal at its next request.
            (void)Pump(machine_.Now() + 20 * kMillisecond);
            broken = true;
            report_.outcome = KsStreamReport::Outcome::kDeviceFault;
            report_.error = "the device was unplugged at " + when;
            ++next;
            break;
        }
        settleUntilRead_ = reads_ + kSettlingReads;
    }
    if (!broken && !Pump(end)) broken = true;
    // A device clock that runs slow takes longer than nominal: stream on until the
    // source is written (or the recording complete), then for the tail.
    const auto done = [&] {
        return request_.capture ? captured_ >= request_.captureFrames : sent_ >= frames;
    };
    const VirtualTime limit = end + length / 50 + kSecond;
    while (!broken && !done() && machine_.Now() < limit) {
        if (!Pump(machine_.Now() + kTail)) broken = true;
    }
    if (!broken && !request_.capture && !Pump(machine_.Now() + kTail)) broken = true;
    SayWhatFollowedTheReset();
    // Events the run did not reach did not happen: the summary says so.
    for (; next < events.size(); ++next) {
        report_.events.push_back(std::string(name(events[next].kind)) + " at " +
                                 platform::FormatVirtualTime(events[next].at) +
                                 ": not reached, the stream ended at " +
                                 platform::FormatVirtualTime(machine_.Now() - start_));
    }
    Finish();
    if (!broken) report_.outcome = KsStreamReport::Outcome::kDone;
    return report_;
}

void Session::Finish() {
    if (engine_ != nullptr) {
        (void)machine_.RunIn(process_, [&] {
            report_.buffersDropped = engine_->BuffersDropped();
            if (engine_->SetState(KSSTATE_STOP) == ERROR_SUCCESS) {
                for (const char* state : {"PAUSE", "ACQUIRE", "STOP"}) {
                    report_.statePath.emplace_back(state);
                }
            }
            engine_.reset();
        });
    }
    report_.finishedAt = machine_.Now() - start_;
    device_.AdvanceTo(machine_.Now());
    const auto& dac = device_.Dac();
    if (request_.capture) {
        report_.framesSent = device_.Adc().Counters().framesSent;
        report_.framesOut = captured_;
        report_.comparison = check_->Result(request_.captureFrames);
        report_.overruns = device_.Adc().Counters().overruns;
    } else {
        report_.framesSent = sent_;
        report_.framesOut = dac.Counters().framesPlayed;
        report_.underruns = dac.Counters().underruns;
        report_.overruns = dac.Counters().overruns;
        if (request_.looped) {
            std::vector<std::uint8_t> loop(request_.playSource->Frames() *
                                           request_.playSource->BytesPerFrame());
            request_.playSource->Read(0, loop);
            const auto& kept = dac.KeptFrames();
            report_.bitExactLoop =
                std::search(kept.begin(), kept.end(), loop.begin(), loop.end()) != kept.end();
            report_.comparison.bitExact = report_.bitExactLoop;
        } else {
            report_.comparison =
                ComparePlayed(*request_.playSource, dac.KeptFrames(), dac.PlayedDigest());
        }
    }
    report_.feedbackMin = tap_.FeedbackMin();
    report_.feedbackMax = tap_.FeedbackMax();
    report_.packetSizes = tap_.PacketSizes();
    if (machine_.UsbHost() != nullptr) machine_.UsbHost()->StartCapture(nullptr);
    report_.positionReads = errors_.size();
    if (!errors_.empty()) {
        double sum = 0;
        for (double e : errors_) sum += e;
        const double mean = sum / errors_.size();
        double largest = 0, variance = 0;
        for (double e : errors_) {
            largest = std::max(largest, std::abs(e));
            variance += (e - mean) * (e - mean);
        }
        report_.positionMeanErrorFrames = mean;
        report_.positionLargestErrorFrames = largest;
        report_.positionNoiseMilliseconds =
            std::sqrt(variance / errors_.size()) * 1000.0 / request_.rateHz;
    }
    // With the device gone the driver has let everything go.
    if (report_.unplugged && machine_.Advance(0).Ok()) report_.driverPoolLeft = DriverPool();
}

}  // namespace

KsStreamReport RunKsStream(const KsStreamRequest& request) {
    return Session(request).Run();
}

}  // namespace kaldrit
