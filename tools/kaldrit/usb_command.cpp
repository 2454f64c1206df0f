// `kaldrit usb play` and `kaldrit usb record`: audio through the driver's USB stream on
// the simulated device, and a summary of what the device and the wire saw.
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/kaldrit/audio_file.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/option_values.h"
#include "tools/kaldrit/usb_session.h"

namespace kaldrit {
namespace {

constexpr std::string_view kName = "usb";
// The longest run the command takes, in seconds of audio.
constexpr double kMaxSeconds = 3600;
// --pool-fail 1/N: N up to a billion, beyond which no run would meet a failure.
constexpr std::int64_t kMaxPoolFailOneIn = 1'000'000'000;
constexpr double kDefaultSeconds = 2;
constexpr std::uint32_t kDefaultRateHz = 48000;
constexpr unsigned kDefaultBits = 24;
constexpr unsigned kDeviceChannels = 2;
constexpr std::uint32_t kDefaultToneHz = 1000;

enum class SourceKind { kTone, kPattern, kFile };

struct UsbOptions {
    bool capture = false;
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    std::int32_t driftPpm = 0;
    std::optional<std::uint32_t> rateHz;
    std::optional<unsigned> bits;
    std::optional<double> seconds;
    SourceKind source = SourceKind::kTone;
    std::uint32_t toneHz = kDefaultToneHz;
    std::string file;
    std::string outPath;
    std::string pcapPath;
    bool json = false;
    UsbFaults faults;
};

std::string SourceName(const UsbOptions& options) {
    switch (options.source) {
        case SourceKind::kTone:
            return "tone:" + std::to_string(options.toneHz);
        case SourceKind::kPattern:
            return "pattern";
        case SourceKind::kFile:
            break;
    }
    return options.file;
}

// --source tone:HZ | pattern | FILE (a file for playback only).
bool ReadSource(std::span<const std::string_view> args, std::size_t& i, UsbOptions& options) {
    std::string value;
    if (!ReadText(kName, args, i, "tone:HZ, pattern or a file", value)) return false;
    if (value == "pattern") {
        options.source = SourceKind::kPattern;
    } else if (value.starts_with("tone:")) {
        const std::optional<std::int64_t> hz = ParseWholeNumber(value.substr(5), 1, 1'000'000);
        if (!hz) {
            UsageError(kName,
                       "--source tone:HZ takes a frequency in whole Hz, not '" + value + "'");
            return false;
        }
        options.source = SourceKind::kTone;
        options.toneHz = static_cast<std::uint32_t>(*hz);
    } else if (options.capture) {
        UsageError(kName, "record's --source takes tone:HZ or pattern, not '" + value + "'");
        return false;
    } else {
        options.source = SourceKind::kFile;
        options.file = value;
    }
    return true;
}

// --bits: whole bytes, up to 32 bits. Whether the device has such a format is its own
// question, answered with the list of what it has.
bool ReadBits(std::span<const std::string_view> args, std::size_t& i, UsbOptions& options) {
    std::string value;
    if (!ReadText(kName, args, i, "a width", value)) return false;
    const std::optional<std::int64_t> bits = ParseWholeNumber(value, 8, 32);
    if (!bits || *bits % 8 != 0) {
        UsageError(kName, "--bits takes 8, 16, 24 or 32, not '" + value + "'");
        return false;
    }
    options.bits = static_cast<unsigned>(*bits);
    return true;
}

// --stall REQ and --no-answer REQ: bmRequestType:bRequest in hex, as often as needed.
bool ReadRequestCode(std::span<const std::string_view> args, std::size_t& i,
                     std::vector<ControlRequestCode>& out) {
    const std::string option(args[i]);
    std::string value;
    if (!ReadText(kName, args, i, "a request as bmRequestType:bRequest in hex, such as 01:0b",
                  value))
        return false;
    const std::optional<RequestCodeText> code = ParseRequestCode(value);
    if (!code) {
        UsageError(kName, option +
                              " takes bmRequestType:bRequest as two hex digits each, such as "
                              "01:0b, not '" +
                              value + "'");
        return false;
    }
    out.push_back({code->requestType, code->request});
    return true;
}

// --pool-fail 1/N.
bool ReadPoolFail(std::span<const std::string_view> args, std::size_t& i, UsbFaults& faults) {
    std::string value;
    if (!ReadText(kName, args, i, "1/N", value)) return false;
    const std::optional<std::int64_t> oneIn =
        value.starts_with("1/") ? ParseWholeNumber(value.substr(2), 1, kMaxPoolFailOneIn)
                                : std::nullopt;
    if (!oneIn) {
        UsageError(kName, "--pool-fail takes 1/N with N a whole number from 1 to " +
                              std::to_string(kMaxPoolFailOneIn) + ", not '" + value + "'");
        return false;
    }
    faults.poolFailOneIn = static_cast<std::uint64_t>(*oneIn);
    return true;
}

// The fault options; false when `args[i]` is none of them.
bool ReadFault(std::span<const std::string_view> args, std::size_t& i, UsbFaults& faults,
               bool& ok) {
    const std::string_view arg = args[i];
    if (arg == "--unplug-at") {
        double seconds = 0;
        ok = ReadPositiveNumber(kName, args, i, kMaxSeconds, seconds);
        faults.unplugAt =
            static_cast<platform::VirtualTime>(std::llround(seconds * platform::kSecond));
    } else if (arg == "--damage-ppm") {
        std::int64_t ppm = 0;
        ok = ReadWholeNumber(kName, args, i, 0, 1'000'000, ppm);
        faults.damagePpm = static_cast<std::uint32_t>(ppm);
    } else if (arg == "--stall") {
        ok = ReadRequestCode(args, i, faults.stall);
    } else if (arg == "--no-answer") {
        ok = ReadRequestCode(args, i, faults.noAnswer);
    } else if (arg == "--pool-fail") {
        ok = ReadPoolFail(args, i, faults);
    } else if (arg == "--seed") {
        ok = ReadSeed(kName, args, i, faults.seed);
    } else {
        return false;
    }
    return true;
}

// The arguments after `usb`; nullopt after a usage error.
std::optional<UsbOptions> ParseOptions(std::span<const std::string_view> args) {
    if (args.empty() || (args[0] != "play" && args[0] != "record")) {
        UsageError(kName, args.empty()
                              ? "play or record?"
                              : "takes play or record, not '" + std::string(args[0]) + "'");
        return std::nullopt;
    }
    UsbOptions options;
    options.capture = args[0] == "record";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        bool ok = true;
        if (arg == "--speed") {
            ok = ReadSpeed(kName, args, i, options.speed);
        } else if (arg == "--drift-ppm") {
            ok = ReadDriftPpm(kName, args, i, options.driftPpm);
        } else if (arg == "--rate") {
            std::int64_t rate = 0;
            ok = ReadWholeNumber(kName, args, i, 1, 10'000'000, rate);
            options.rateHz = static_cast<std::uint32_t>(rate);
        } else if (arg == "--bits") {
            ok = ReadBits(args, i, options);
        } else if (arg == "--seconds") {
            double seconds = 0;
            ok = ReadPositiveNumber(kName, args, i, kMaxSeconds, seconds);
            options.seconds = seconds;
        } else if (arg == "--source") {
            ok = ReadSource(args, i, options);
        } else if (arg == "--out") {
            ok = ReadText(kName, args, i, "a file name", options.outPath);
        } else if (arg == "--pcap") {
            ok = ReadText(kName, args, i, "a file name", options.pcapPath);
        } else if (arg == "--json") {
            options.json = true;
        } else if (!ReadFault(args, i, options.faults, ok)) {
            UsageError(kName, "unknown option '" + std::string(arg) + "'");
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    return options;
}

// Plays the file: its rate and channels become the stream's, and its width too unless
// --bits says otherwise. Gives an exit code when it cannot be played.
std::optional<int> UseFile(const UsbOptions& options, UsbStreamRequest& request,
                           std::optional<FrameSource>& source, std::string& error,
                           std::uint64_t& framesMissing) {
    std::error_code same;
    if (!options.outPath.empty() &&
        std::filesystem::equivalent(options.outPath, options.file, same))
        return UsageError(kName, "--out names the file --source plays, '" + options.file +
                                     "': writing it would destroy it");
    AudioFileContents file;
    if (!ReadAudioFile(options.file, file, error)) {
        std::fprintf(stderr, "kaldrit usb: %s\n", error.c_str());
        return kExitFailed;
    }
    if (options.rateHz && *options.rateHz != file.rateHz) {
        return UsageError(kName, "'" + options.file + "' is " + std::to_string(file.rateHz) +
                                     " Hz, not the " + std::to_string(*options.rateHz) +
                                     " Hz of --rate: a file plays at its own rate");
    }
    if (file.framesMissing != 0) {
        framesMissing = file.framesMissing;
        std::fprintf(stderr,
                     "kaldrit usb: warning: '%s' is cut short: its header promises %llu frames, "
                     "it holds %llu; %llu frames (%.3f s) are missing\n",
                     options.file.c_str(),
                     static_cast<unsigned long long>(file.frames + file.framesMissing),
                     static_cast<unsigned long long>(file.frames),
                     static_cast<unsigned long long>(file.framesMissing),
                     static_cast<double>(file.framesMissing) / file.rateHz);
    }
    request.rateHz = file.rateHz;
    request.channels = file.channels;
    if (!options.bits && (file.bits == 16 || file.bits == 24 || file.bits == 32)) {
        request.bits = file.bits;
    }
    std::uint64_t frames = file.frames;
    if (options.seconds) {
        frames = std::min(frames,
                          static_cast<std::uint64_t>(std::llround(*options.seconds * file.rateHz)));
    }
    file.samples.resize(frames * file.channels);
    source = FrameSource::Bytes(PackSamples(file.samples, request.bits),
                                std::size_t{request.channels} * request.bits / 8);
    return std::nullopt;
}

// The request the options make, with the source to play. Gives an exit code when the
// run cannot go ahead: kExitUsage after a usage error, else with `error` saying why.
std::optional<int> MakeRequest(const UsbOptions& options, UsbStreamRequest& request,
                               std::optional<FrameSource>& source, std::string& error,
                               std::uint64_t& framesMissing) {
    request.capture = options.capture;
    request.speed = options.speed;
    request.driftPpm = options.driftPpm;
    request.channels = kDeviceChannels;
    request.rateHz = options.rateHz.value_or(kDefaultRateHz);
    request.bits = options.bits.value_or(kDefaultBits);
    request.faults = options.faults;
    if (options.source == SourceKind::kFile) {
        if (const std::optional<int> exit = UseFile(options, request, source, error, framesMissing))
            return exit;
        if (source->Frames() == 0) return UsageError(kName, "'" + options.file + "' has no frames");
        request.playSource = &*source;
        return std::nullopt;
    }
    if (options.source == SourceKind::kTone && options.toneHz * 2 > request.rateHz) {
        return UsageError(kName, "a tone of " + std::to_string(options.toneHz) +
                                     " Hz is above half the rate of " +
                                     std::to_string(request.rateHz) + " Hz");
    }
    const sim::SignalSpec signal{.kind = options.source == SourceKind::kPattern
                                             ? sim::SignalKind::kCounting
                                             : sim::SignalKind::kSine,
                                 .sineHz = options.toneHz};
    const auto frames = static_cast<std::uint64_t>(
        std::llround(options.seconds.value_or(kDefaultSeconds) * request.rateHz));
    if (frames == 0) return UsageError(kName, "--seconds gives less than one frame");
    if (options.capture) {
        request.adcSignal = signal;
        request.captureFrames = frames;
    } else {
        source =
            FrameSource::Signal(signal, request.rateHz, request.channels, request.bits, frames);
        request.playSource = &*source;
    }
    return std::nullopt;
}

std::string PacketSizesText(const std::map<std::size_t, std::uint64_t>& sizes) {
    std::string text;
    for (const auto& [bytes, count] : sizes) {
        text += (text.empty() ? "" : ", ") + std::to_string(bytes) + " bytes x " +
                std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

std::string Verdict(const UsbStreamReport& report, const UsbOptions& options,
                    std::uint64_t sourceFrames) {
    const StreamComparison& c = report.comparison;
    if (c.bitExact) {
        return options.capture
                   ? "yes: the capture is the ADC's signal bit for bit, from its frame " +
                         std::to_string(c.leadFrames) + " on"
                   : "yes: the DAC played the source bit for bit";
    }
    if (c.firstDifference) {
        return "no: the output first differs at its frame " + std::to_string(*c.firstDifference);
    }
    if (c.sourceFrames < sourceFrames) {
        return "no: only " + std::to_string(c.sourceFrames) + " of the " +
               std::to_string(sourceFrames) + " frames came out";
    }
    return "no: the digest of every frame played differs, past the frames kept to compare";
}

bool FaultsAsked(const UsbFaults& faults) {
    return faults.unplugAt || faults.damagePpm != 0 || !faults.stall.empty() ||
           !faults.noAnswer.empty() || faults.poolFailOneIn != 0;
}

std::string FaultCountsText(const UsbFaultCounts& hit) {
    const auto count = [](std::uint64_t n) { return std::to_string(n); };
    return (hit.unpluggedAt ? "unplugged at " + platform::FormatVirtualTime(*hit.unpluggedAt)
                            : std::string("not unplugged")) +
           "; " + count(hit.packetsDamaged) + " packets damaged, " + count(hit.dataPacketsLost) +
           " data packets lost; " + count(hit.stalls) + " stalls, " + count(hit.timeOuts) +
           " time-outs; " + count(hit.allocationFailures) + " allocation failures";
}

nlohmann::ordered_json FaultCountsJson(const UsbFaultCounts& hit) {
    nlohmann::ordered_json json;
    json["unplugged_at"] =
        hit.unpluggedAt
            ? nlohmann::ordered_json(static_cast<double>(*hit.unpluggedAt) / platform::kSecond)
            : nullptr;
    json["packets_damaged"] = hit.packetsDamaged;
    json["packets_lost"] = hit.dataPacketsLost;
    json["stalls"] = hit.stalls;
    json["time_outs"] = hit.timeOuts;
    json["allocation_failures"] = hit.allocationFailures;
    return json;
}

void PrintText(const UsbStreamReport& report, const UsbOptions& options,
               std::uint64_t sourceFrames) {
    const bool high = options.speed == platform::UsbSpeed::kHigh;
    std::printf("kaldrit usb %s: %s, simulated device at %s speed, clock %+d ppm\n\n",
                options.capture ? "record" : "play", SourceName(options).c_str(),
                high ? "high" : "full", options.driftPpm);
    std::printf(
        "  format        interface %u, alternate setting %u: %u-bit on the device, %u-bit "
        "from the host, %u Hz, %u channels\n",
        report.interfaceNumber, report.alternateSetting, report.deviceBits, report.hostBits,
        report.rateHz, report.channels);
    const StreamComparison& c = report.comparison;
    if (options.capture) {
        std::printf("  frames        %llu sent by the device, %llu captured\n",
                    static_cast<unsigned long long>(report.framesSent),
                    static_cast<unsigned long long>(report.framesOut));
    } else {
        const std::uint64_t after =
            report.framesOut - std::min(report.framesOut, c.leadFrames + c.sourceFrames);
        std::printf(
            "  frames        %llu sent, %llu played; the DAC also played %llu frames before "
            "them and %llu after\n",
            static_cast<unsigned long long>(report.framesSent),
            static_cast<unsigned long long>(c.sourceFrames),
            static_cast<unsigned long long>(c.leadFrames), static_cast<unsigned long long>(after));
    }
    std::printf("  bit-exact     %s\n", Verdict(report, options, sourceFrames).c_str());
    if (!options.capture) {
        std::printf("  underruns     %llu\n", static_cast<unsigned long long>(report.underruns));
    }
    std::printf("  overruns      %llu\n", static_cast<unsigned long long>(report.overruns));
    if (options.capture) {
        std::printf("  ring overflow %llu frames the application did not read in time\n",
                    static_cast<unsigned long long>(report.ringFramesDropped));
        std::printf("  packets lost  %llu the driver saw fail on the wire\n",
                    static_cast<unsigned long long>(report.packetsLost));
    }
    if (report.feedbackMin) {
        std::printf("  feedback      %.3f to %.3f frames per second (%llu values)\n",
                    *report.feedbackMin, *report.feedbackMax,
                    static_cast<unsigned long long>(report.feedbackValues));
    } else {
        std::printf("  feedback      none: %s\n", options.capture
                                                      ? "the capture endpoint needs none"
                                                      : "the device reported none");
    }
    std::printf("  packet sizes  %s\n", PacketSizesText(report.packetSizes).c_str());
    if (FaultsAsked(options.faults) || report.faults.stalls != 0 || report.faults.timeOuts != 0)
        std::printf("  faults        %s\n", FaultCountsText(report.faults).c_str());
    std::printf("  virtual time  %s\n", platform::FormatVirtualTime(report.finishedAt).c_str());
    if (!options.outPath.empty()) {
        std::printf("  %-13s %s\n", options.capture ? "captured" : "played",
                    options.outPath.c_str());
    }
    if (!options.pcapPath.empty()) std::printf("  bus capture   %s\n", options.pcapPath.c_str());
}

void PrintJson(const UsbStreamReport& report, const UsbOptions& options,
               std::uint64_t sourceFramesMissing) {
    const StreamComparison& c = report.comparison;
    nlohmann::ordered_json json;
    json["command"] = options.capture ? "record" : "play";
    json["speed"] = options.speed == platform::UsbSpeed::kHigh ? "high" : "full";
    json["drift_ppm"] = options.driftPpm;
    json["source"] = SourceName(options);
    if (options.source == SourceKind::kFile) json["source_frames_missing"] = sourceFramesMissing;
    json["interface"] = report.interfaceNumber;
    json["alternate_setting"] = report.alternateSetting;
    json["device_bits"] = report.deviceBits;
    json["host_bits"] = report.hostBits;
    json["rate"] = report.rateHz;
    json["channels"] = report.channels;
    json["frames_sent"] = report.framesSent;
    if (options.capture) {
        json["frames_captured"] = report.framesOut;
    } else {
        json["frames_played"] = c.sourceFrames;
        json["dac_frames_played"] = report.framesOut;
        json["padding_frames"] = report.paddingFrames;
    }
    json["lead_frames"] = c.leadFrames;
    json["bit_exact"] = c.bitExact;
    json["first_difference"] =
        c.firstDifference ? nlohmann::ordered_json(*c.firstDifference) : nullptr;
    json["underruns"] = report.underruns;
    json["overruns"] = report.overruns;
    if (options.capture) {
        json["ring_frames_dropped"] = report.ringFramesDropped;
        json["capture_packets_lost"] = report.packetsLost;
    }
    json["feedback_min"] =
        report.feedbackMin ? nlohmann::ordered_json(*report.feedbackMin) : nullptr;
    json["feedback_max"] =
        report.feedbackMax ? nlohmann::ordered_json(*report.feedbackMax) : nullptr;
    json["feedback_values"] = report.feedbackValues;
    nlohmann::ordered_json sizes = nlohmann::ordered_json::object();
    for (const auto& [bytes, count] : report.packetSizes) sizes[std::to_string(bytes)] = count;
    json["packet_sizes"] = sizes;
    json["faults"] = FaultCountsJson(report.faults);
    json["virtual_seconds"] = static_cast<double>(report.finishedAt) / platform::kSecond;
    std::printf("%s\n", json.dump().c_str());
}

// An error as the one JSON object of the run, on standard output, for --json; the
// message goes to standard error as well. Gives `exit`.
int JsonError(const UsbOptions& options, int exit, std::string_view kind,
              const std::string& message, const UsbFaultCounts* faults = nullptr) {
    if (!options.json) return exit;
    nlohmann::ordered_json json;
    json["command"] = options.capture ? "record" : "play";
    json["exit_code"] = exit;
    json["error"] = {{"kind", kind}, {"message", message}};
    if (faults != nullptr) json["faults"] = FaultCountsJson(*faults);
    std::printf("%s\n", json.dump().c_str());
    return exit;
}

// Shows how far a long run is, on a terminal only.
void ShowProgress(double done) {
    std::fprintf(stderr, "\r  %3.0f %%", 100 * done);
    std::fflush(stderr);
}

// Reports how the run ended when it did not finish, and gives the exit code.
int ReportFailure(const UsbStreamReport& report, const UsbOptions& options,
                  const UsbStreamRequest& request) {
    const char* direction = options.capture ? "capture" : "playback";
    switch (report.outcome) {
        case UsbStreamReport::Outcome::kFormatNotOffered: {
            char wanted[128];
            std::snprintf(wanted, sizeof wanted, "the device offers no %u-channel %u-bit %u Hz %s",
                          request.channels, request.bits, request.rateHz, direction);
            std::fprintf(stderr, "kaldrit usb: %s; it offers:\n%s", wanted, report.error.c_str());
            return JsonError(options, kExitUsage, "format",
                             wanted + ("; it offers:\n" + report.error));
        }
        case UsbStreamReport::Outcome::kDeviceFault:
            std::fprintf(stderr, "kaldrit usb: %s failed: %s\n", direction, report.error.c_str());
            return JsonError(options, kExitFault, "fault", report.error, &report.faults);
        case UsbStreamReport::Outcome::kFailed:
        case UsbStreamReport::Outcome::kDone:
            break;
    }
    std::fprintf(stderr, "kaldrit usb: %s failed: %s\n", direction, report.error.c_str());
    return JsonError(options, kExitFailed, "failed", report.error, &report.faults);
}

}  // namespace

int RunUsb(std::span<const std::string_view> args) {
    const std::optional<UsbOptions> parsed = ParseOptions(args);
    if (!parsed) {
        UsbOptions asked;
        asked.json = std::ranges::find(args, "--json") != args.end();
        asked.capture = !args.empty() && args[0] == "record";
        return JsonError(asked, kExitUsage, "usage", LastUsageError());
    }
    const UsbOptions& options = *parsed;
    UsbStreamRequest request;
    std::optional<FrameSource> source;
    std::string error;
    std::uint64_t framesMissing = 0;  // from a source file cut short
    if (const std::optional<int> exit =
            MakeRequest(options, request, source, error, framesMissing)) {
        return *exit == kExitUsage ? JsonError(options, *exit, "usage", LastUsageError())
                                   : JsonError(options, *exit, "failed", error);
    }

    WavWriter out;
    if (!options.outPath.empty()) {
        if (!out.Open(options.outPath, request.rateHz, request.channels, request.bits,
                      MaxOutputBytes(request), error)) {
            std::fprintf(stderr, "kaldrit usb: %s\n", error.c_str());
            return JsonError(options, kExitFailed, "failed", error);
        }
        request.output = [&out](std::span<const std::uint8_t> frames) { out.Write(frames); };
    }
    std::ofstream pcap;
    if (!options.pcapPath.empty()) {
        pcap.open(options.pcapPath, std::ios::binary);
        if (!pcap) {
            error = "cannot write '" + options.pcapPath + "'";
            std::fprintf(stderr, "kaldrit usb: %s\n", error.c_str());
            return JsonError(options, kExitFailed, "failed", error);
        }
        request.pcap = &pcap;
    }
    const bool terminal = !options.json && isatty(STDERR_FILENO);
    if (terminal) request.progress = ShowProgress;
    const UsbStreamReport report = RunUsbStream(request);
    if (terminal) std::fprintf(stderr, "\r        \r");
    // The file holds what came before a failure too, finished so that it reads.
    std::string fileError;
    if (!options.outPath.empty() && !out.Finish(fileError)) fileError = "--out: " + fileError;
    if (report.outcome != UsbStreamReport::Outcome::kDone) {
        if (!fileError.empty()) std::fprintf(stderr, "kaldrit usb: %s\n", fileError.c_str());
        return ReportFailure(report, options, request);
    }
    if (pcap.is_open()) {
        pcap.close();
        if (!pcap && fileError.empty())
            fileError = "the capture '" + options.pcapPath + "' could not be written";
    }
    if (!fileError.empty()) {
        std::fprintf(stderr, "kaldrit usb: %s\n", fileError.c_str());
        return JsonError(options, kExitFailed, "failed", fileError, &report.faults);
    }
    const std::uint64_t sourceFrames =
        options.capture ? request.captureFrames : request.playSource->Frames();
    if (options.json) {
        PrintJson(report, options, framesMissing);
    } else {
        PrintText(report, options, sourceFrames);
    }
    if (framesMissing != 0 && !options.json) {
        std::printf("  source        cut short: %llu frames missing\n",
                    static_cast<unsigned long long>(framesMissing));
    }
    const bool clean = framesMissing == 0 && report.comparison.bitExact && report.underruns == 0 &&
                       report.overruns == 0 && report.ringFramesDropped == 0 &&
                       report.faults.dataPacketsLost == 0 && report.packetsLost == 0;
    return clean ? kExitOk : kExitFailed;
}

}  // namespace kaldrit
