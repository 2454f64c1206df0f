// `kaldrit usb play` and `kaldrit usb record`: audio through the driver's USB stream on
// the simulated device, and a summary of what the device and the wire saw.
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/kaldrit/audio_file.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/file_clash.h"
#include "tools/kaldrit/interruption.h"
#include "tools/kaldrit/option_values.h"
#include "tools/kaldrit/usb_session.h"

namespace kaldrit {
namespace {

// The command's name as UsageError, ParseArgs and EndInterruptedRun take it, so messages read
// "kaldrit usb: ...".
constexpr std::string_view kName = "usb";
// The longest run the command takes, in seconds of audio.
constexpr double kMaxSeconds = 3600;
// --pool-fail 1/N: N up to a billion, beyond which no run would meet a failure.
constexpr std::int64_t kMaxPoolFailOneIn = 1'000'000'000;
// Used only when neither --seconds nor a file sets the length: 2 s at the default 48000 Hz makes
// llround(2 * 48000) = 96000 frames in MakeRequest.
constexpr double kDefaultSeconds = 2;
constexpr std::uint32_t kDefaultRateHz = 48000;
constexpr unsigned kDefaultBits = 24;
// MakeRequest gives the stream this many channels; UseFile replaces it with a file's own channel
// count.
constexpr unsigned kDeviceChannels = 2;
constexpr std::uint32_t kDefaultToneHz = 1000;

// kFile is reached only for play, because ReadSource refuses anything but tone:HZ or pattern when
// recording.
enum class SourceKind { kTone, kPattern, kFile };

// Filled by the lambdas of UsbUsage. Rate, width and length stay unset when not given, so that
// UseFile can take a file's own values before the defaults apply.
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

// The label of the source in the text summary and in the JSON "source" field: "tone:1000",
// "pattern", or the file name as given. kFile leaves the switch and falls to the file name.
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
std::string ReadSource(std::string_view text, UsbOptions& options) {
    // "pattern" and "tone:" are tested before the capture check, so record accepts both. This
    // relies on options.capture being set before parsing, as ParseOptions does; otherwise a
    // record's unknown word would be taken as a file.
    const std::string value(text);
    if (value == "pattern") {
        options.source = SourceKind::kPattern;
    } else if (value.starts_with("tone:")) {
        // substr(5) drops "tone:". The range here is only 1 Hz to 1 MHz; whether the tone suits
        // the stream's rate is judged later by ToneComplaint in MakeRequest.
        const std::optional<std::int64_t> hz = ParseWholeNumber(value.substr(5), 1, 1'000'000);
        if (!hz) return "--source tone:HZ takes a frequency in whole Hz, not '" + value + "'";
        options.source = SourceKind::kTone;
        options.toneHz = static_cast<std::uint32_t>(*hz);
    } else if (options.capture) {
        return "record's --source takes tone:HZ or pattern, not '" + value + "'";
    } else {
        options.source = SourceKind::kFile;
        options.file = value;
    }
    return {};
}

// --bits: the widths the stream carries (16, 24 or 32). Whether the device has such a
// format at the rate asked for is its own question, answered with the list of what it has.
std::string ReadBits(std::string_view value, UsbOptions& options) {
    // The range 16..32 and the multiple-of-8 test together leave only 16, 24 and 32. For example,
    // 20 is within the range but fails the modulo.
    const std::optional<std::int64_t> bits = ParseWholeNumber(value, 16, 32);
    if (!bits || *bits % 8 != 0) return Complaint("--bits", "16, 24 or 32", value);
    options.bits = static_cast<unsigned>(*bits);
    return {};
}

// --stall REQ and --no-answer REQ: bmRequestType:bRequest in hex, as often as needed.
Option RequestCodeOption(std::string_view name, std::string help,
                         std::vector<ControlRequestCode>& out) {
    // `name` is captured by value and `out` by reference, so `out` (faults.stall or
    // faults.noAnswer of the options being parsed) must outlive the parse. Each occurrence
    // appends, which is how repeated --stall or --no-answer options accumulate.
    return {.name = name,
            .value = "REQ",
            .help = std::move(help),
            .take =
                [name, &out](std::string_view value) {
                    const std::optional<RequestCodeText> code = ParseRequestCode(value);
                    if (!code) {
                        return Complaint(
                            name, "bmRequestType:bRequest as two hex digits each, such as 01:0b",
                            value);
                    }
                    out.push_back({code->requestType, code->request});
                    return std::string();
                },
            .needs = "a request as bmRequestType:bRequest in hex, such as 01:0b",
            .group = "FAULTS"};
}

// --pool-fail 1/N.
std::string ReadPoolFail(std::string_view value, UsbFaults& faults) {
    // Without the "1/" prefix the value goes straight to the complaint. "1/0" and any N above a
    // billion fall outside ParseWholeNumber's range and are refused the same way.
    const std::optional<std::int64_t> oneIn =
        value.starts_with("1/") ? ParseWholeNumber(value.substr(2), 1, kMaxPoolFailOneIn)
                                : std::nullopt;
    if (!oneIn) {
        return Complaint("--pool-fail",
                         "1/N with N a whole number from 1 to " + std::to_string(kMaxPoolFailOneIn),
                         value);
    }
    // A nonzero value is what FaultsAsked counts as an asked fault; the default zero means no
    // allocation is made to fail.
    faults.poolFailOneIn = static_cast<std::uint64_t>(*oneIn);
    return {};
}

// Puts an option built by a shared helper under the FAULTS heading that UsbSyntax describes in its
// groups.
Option InGroup(std::string_view group, Option option) {
    option.group = group;
    return option;
}

// The options of `usb play` or `usb record` (`words`), stored in `o`.
Usage UsbUsage(std::string_view words, UsbOptions& o) {
    // Every lambda below binds `o` or `faults` by reference, so the Usage must not outlive `o`.
    // ParseOptions and UsbHelp both keep their options alive while the Usage is in use.
    UsbFaults& faults = o.faults;
    return {
        .words = words,
        .options = {
            SpeedOption(o.speed),
            WholeNumberOption("--rate", "HZ", "the sample rate (default 48000, or the file's own)",
                              1, 10'000'000,
                              [&o](std::int64_t hz) { o.rateHz = static_cast<std::uint32_t>(hz); }),
            {.name = "--bits",
             .value = "16|24|32",
             .help = "the host's sample width; the alternate setting of that width is chosen "
                     "(default 24, or the file's width when it is one of these); a file's "
                     "samples are converted to it",
             .take = [&o](std::string_view value) { return ReadBits(value, o); },
             .needs = "a width"},
            PositiveNumberOption("--seconds", "S",
                                 "how much audio, at most 3600 (default 2, or the whole file)",
                                 kMaxSeconds, [&o](double seconds) { o.seconds = seconds; }),
            DriftPpmOption(o.driftPpm),
            {.name = "--source",
             .value = "SOURCE",
             .help = "tone:HZ, a sine tone at half of full scale (the default, tone:1000); "
                     "pattern, frames that count up, so that a gap or a repeat shows; or, for "
                     "play, an audio file (WAV, FLAC and whatever else libsndfile reads), whose "
                     "rate and channels the stream takes; a file cut short (its header promises "
                     "more than it holds) plays what it holds with a warning, and exit status 1",
             .take = [&o](std::string_view value) { return ReadSource(value, o); },
             .needs = "tone:HZ, pattern or a file"},
            TextOption("--out", "FILE", "a file name",
                       "write what the DAC played, or what was captured, as WAV as the run goes "
                       "(RF64 when it could pass 4 GiB); the file is read back, and one that "
                       "does not hold what was written fails (it may not name the --source file)",
                       o.outPath),
            TextOption("--pcap", "FILE", "a file name",
                       "write the bus traffic, descriptors first, as a pcap capture (USB "
                       "usbmon link type)",
                       o.pcapPath),
            JsonOption("print the summary as one JSON object; an error is one JSON object "
                       "too, with its exit code, kind and message",
                       o.json),
            InGroup("FAULTS",
                    PositiveNumberOption("--unplug-at", "S",
                                         "unplug the device S seconds of virtual time into the "
                                         "run (the driver comes up in its first milliseconds)",
                                         kMaxSeconds,
                                         [&faults](double seconds) {
                                             // Seconds become virtual time rounded to the nearest
                                             // tick. A value past the driver's start still fits
                                             // within the 3600 s cap.
                                             faults.unplugAt = static_cast<platform::VirtualTime>(
                                                 std::llround(seconds * platform::kSecond));
                                         })),
            InGroup("FAULTS",
                    WholeNumberOption("--damage-ppm", "N",
                                      "damage N in a million isochronous packets on the wire", 0,
                                      1'000'000,
                                      [&faults](std::int64_t ppm) {
                                          // From 0 to 1,000,000 per million; zero asks for no
                                          // damage, which is how FaultsAsked reads it.
                                          faults.damagePpm = static_cast<std::uint32_t>(ppm);
                                      })),
            RequestCodeOption("--stall",
                              "the device stalls the control request REQ, given as "
                              "bmRequestType:bRequest in hex (01:0b is SET_INTERFACE, a1:02 an "
                              "audio class RANGE request); may be given again",
                              faults.stall),
            RequestCodeOption("--no-answer",
                              "the device never answers REQ: the driver's request times out",
                              faults.noAnswer),
            {.name = "--pool-fail",
             .value = "1/N",
             .help = "one in N of the driver's pool allocations fails",
             .take = [&faults](std::string_view value) { return ReadPoolFail(value, faults); },
             .needs = "1/N",
             .group = "FAULTS"},
            InGroup("FAULTS", SeedOption("--seed", "S",
                                         "the seed that draws the damaged packets and failed "
                                         "allocations (default 0): the same seed, the same faults",
                                         faults.seed)),
        }};
}

// Each direction binds its own options object. That is why UsbHelp passes two, with the record one
// marked capture.
Syntax UsbSyntax(UsbOptions& play, UsbOptions& record) {
    return {
        .usages = {UsbUsage("usb play", play), UsbUsage("usb record", record)},
        .about =
            "Starts the driver's USB device over the simulated bus, opens a stream on the\n"
            "streaming interface of the direction and sets the format on the device: the\n"
            "interface is claimed, the alternate setting with the host's sample width is\n"
            "selected, the sampling frequency is set and the ring and endpoint engines are\n"
            "sized. Then audio goes through the stream on virtual time as an application\n"
            "moves it, every 10 ms: play keeps 40 ms in the ring, record empties it.\n"
            "\n"
            "play sends the source and, after it, silence until the device has played it\n"
            "all; record takes what the device's ADC digitises; its --source is a tone or\n"
            "the pattern. The summary gives the format set, the frames sent and played (or\n"
            "captured), whether the DAC played the source (or the capture holds the ADC's\n"
            "signal) bit for bit, allowing only for silence or signal that went by before\n"
            "the stream began, the device's underruns and overruns while the source played,\n"
            "the capture packets the driver saw lost on the wire, the range of the feedback\n"
            "the device reported, in frames per second, and the sizes of the data packets\n"
            "on the wire with their counts.\n",
        .groups = {{"FAULTS",
                    "faults to meet on purpose (the summary counts those the run met: packets\n"
                    "damaged and data packets lost, stalls, time-outs, allocation failures, the\n"
                    "unplug):"}},
        .epilogue =
            "Numbers are decimal (REQ aside), written whole, with no sign where none fits.\n"
            "\n" +
            std::string(kStreamExitStatus)};
}

// The arguments after `usb`; nullopt after a usage error.
std::optional<UsbOptions> ParseOptions(std::span<const std::string_view> args) {
    // The first word chooses the direction; a missing word and a wrong word give different usage
    // messages.
    if (args.empty() || (args[0] != "play" && args[0] != "record")) {
        UsageError(kName, args.empty()
                              ? "play or record?"
                              : "takes play or record, not '" + std::string(args[0]) + "'");
        return std::nullopt;
    }
    UsbOptions options;
    // Set before the options are read, because ReadSource decides from it whether a word can name
    // a file.
    options.capture = args[0] == "record";
    const std::string words = "usb " + std::string(args[0]);
    // subspan(1) skips "play" or "record", which ParseArgs would otherwise see as an unknown
    // argument.
    if (!ParseArgs(kName, UsbUsage(words, options), args.subspan(1))) return std::nullopt;
    return options;
}

// Plays the file: its rate and channels become the stream's, and its width too unless
// --bits says otherwise. Gives an exit code when it cannot be played.
std::optional<int> UseFile(const UsbOptions& options, UsbStreamRequest& request,
                           std::optional<FrameSource>& source, std::string& error,
                           std::uint64_t& framesMissing) {
    // On a read failure the message goes to standard error here, and `error` keeps it for RunUsb's
    // JSON error.
    AudioFileContents file;
    if (!ReadAudioFile(options.file, file, error)) {
        std::fprintf(stderr, "kaldrit usb: %s\n", error.c_str());
        return kExitFailed;
    }
    // There is no resampling: a --rate that differs from the file's rate is a usage error, not a
    // conversion.
    if (options.rateHz && *options.rateHz != file.rateHz) {
        return UsageError(kName, "'" + options.file + "' is " + std::to_string(file.rateHz) +
                                     " Hz, not the " + std::to_string(*options.rateHz) +
                                     " Hz of --rate: a file plays at its own rate");
    }
    // A file cut short still plays. framesMissing is nonzero from here on, which keeps RunUsb's
    // `clean` false and so ends the run with kExitFailed.
    if (file.framesMissing != 0) {
        framesMissing = file.framesMissing;
        std::fprintf(stderr, "kaldrit usb: %s\n", CutShortWarning(options.file, file).c_str());
    }
    request.rateHz = file.rateHz;
    request.channels = file.channels;
    // The file's width is adopted only when it is 16, 24 or 32 and --bits was not given. Otherwise
    // request.bits keeps what MakeRequest set before calling in, so an 8-bit file plays converted
    // to the default 24 bits.
    if (!options.bits && (file.bits == 16 || file.bits == 24 || file.bits == 32)) {
        request.bits = file.bits;
    }
    // --seconds can only shorten the file. For example, 2.5 s of a 44100 Hz file gives
    // llround(110250) = 110250 frames, and a shorter file keeps its own count.
    std::uint64_t frames = file.frames;
    if (options.seconds) {
        frames = std::min(frames,
                          static_cast<std::uint64_t>(std::llround(*options.seconds * file.rateHz)));
    }
    // Samples are interleaved, so the cut keeps frames * channels of them.
    file.samples.resize(frames * file.channels);
    // The frame size in bytes is channels * bits / 8, for example 2 * 24 / 8 = 6 for stereo at 24
    // bits.
    source = FrameSource::Bytes(PackSamples(file.samples, request.bits),
                                std::size_t{request.channels} * request.bits / 8);
    return std::nullopt;
}

// The request the options make, with the source to play. Gives an exit code when the
// run cannot go ahead: kExitUsage after a usage error, else with `error` saying why.
std::optional<int> MakeRequest(const UsbOptions& options, UsbStreamRequest& request,
                               std::optional<FrameSource>& source, std::string& error,
                               std::uint64_t& framesMissing) {
    // These defaults come first so that UseFile can override rate, channels and bits for a file
    // source.
    request.capture = options.capture;
    request.speed = options.speed;
    request.driftPpm = options.driftPpm;
    request.channels = kDeviceChannels;
    request.rateHz = options.rateHz.value_or(kDefaultRateHz);
    request.bits = options.bits.value_or(kDefaultBits);
    request.faults = options.faults;
    // Trimming by --seconds, or an empty file, can leave zero frames, which is refused. playSource
    // points into `source`, so the caller must keep that optional alive until the stream has run,
    // as RunUsb does with its local.
    if (options.source == SourceKind::kFile) {
        if (const std::optional<int> exit = UseFile(options, request, source, error, framesMissing))
            return exit;
        if (source->Frames() == 0) return UsageError(kName, "'" + options.file + "' has no frames");
        request.playSource = &*source;
        return std::nullopt;
    }
    // Only a tone is judged against the stream's rate; a counting pattern has no frequency to
    // check.
    if (options.source == SourceKind::kTone) {
        if (const std::string complaint = ToneComplaint(options.toneHz, request.rateHz);
            !complaint.empty())
            return UsageError(kName, complaint);
    }
    const sim::SignalSpec signal{.kind = options.source == SourceKind::kPattern
                                             ? sim::SignalKind::kCounting
                                             : sim::SignalKind::kSine,
                                 .sineHz = options.toneHz};
    // The length in frames is the rounded product of seconds and rate. 0.00001 s at 48000 Hz gives
    // 0.48, which rounds to 0 and is refused.
    const auto frames = static_cast<std::uint64_t>(
        std::llround(options.seconds.value_or(kDefaultSeconds) * request.rateHz));
    if (frames == 0) return UsageError(kName, "--seconds gives less than one frame");
    // Recording hands the signal to the device's ADC with a frame count to capture. Playing builds
    // the frames on the host and points the request at them.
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

// The map is ordered by size, so {192: 3, 196: 1} reads "192 bytes x 3, 196 bytes x 1". An empty
// map gives "none".
std::string PacketSizesText(const std::map<std::size_t, std::uint64_t>& sizes) {
    std::string text;
    for (const auto& [bytes, count] : sizes) {
        text += (text.empty() ? "" : ", ") + std::to_string(bytes) + " bytes x " +
                std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

// The first matching case decides: bit-exact, then the first differing frame, then a short count,
// and only then a digest mismatch with no frame left to point at.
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
    // `sourceFrames` is the count asked for, and c.sourceFrames is how many came out in order.
    if (c.sourceFrames < sourceFrames) {
        return "no: only " + std::to_string(c.sourceFrames) + " of the " +
               std::to_string(sourceFrames) + " frames came out";
    }
    return "no: the digest of every frame played differs, past the frames kept to compare";
}

// Decides whether the summary gets a faults line. A --seed alone is not counted, since it only
// draws faults that other options ask for.
bool FaultsAsked(const UsbFaults& faults) {
    return faults.unplugAt || faults.damagePpm != 0 || !faults.stall.empty() ||
           !faults.noAnswer.empty() || faults.poolFailOneIn != 0;
}

// `driverSawLost`: the capture packets of those lost that the driver was given back
// before the stream stopped (those still on the wire then it never sees).
std::string FaultCountsText(const UsbFaultCounts& hit,
                            std::optional<std::uint64_t> driverSawLost = std::nullopt) {
    // The note about the driver's count appears only for capture, and only when that count differs
    // from the number lost on the wire.
    const auto count = [](std::uint64_t n) { return std::to_string(n); };
    const std::string seen =
        driverSawLost && *driverSawLost != hit.dataPacketsLost
            ? " (the driver saw " + count(*driverSawLost) +
                  " of them; the rest were still on the wire when the stream stopped)"
            : std::string();
    return (hit.unpluggedAt ? "unplugged at " + platform::FormatVirtualTime(*hit.unpluggedAt)
                            : std::string("not unplugged")) +
           "; " + count(hit.packetsDamaged) + " packets damaged, " + count(hit.dataPacketsLost) +
           " data packets lost" + seen + "; " + count(hit.stalls) + " stalls, " +
           count(hit.timeOuts) + " time-outs; " + count(hit.allocationFailures) +
           " allocation failures";
}

// The driver's own count of lost packets is not included here; PrintJson writes it as
// capture_packets_lost. The unplug time is seconds as a double, or null.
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
    // The header line shows the drift with its sign, such as "+150 ppm" or "-150 ppm".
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
        // Frames the DAC played after the source, clamped at zero. For example, 100000 played with
        // 300 lead and 96000 source frames gives 3700.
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
    // Underruns belong to playback only, while overruns are printed for both directions.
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
    // When the device reported no feedback, the text says why, according to the direction.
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
    // The faults line appears when any fault was asked for, and also when stalls or time-outs
    // happened without being asked for.
    if (FaultsAsked(options.faults) || report.faults.stalls != 0 || report.faults.timeOuts != 0)
        std::printf(
            "  faults        %s\n",
            FaultCountsText(report.faults,
                            options.capture ? std::optional(report.packetsLost) : std::nullopt)
                .c_str());
    // How much virtual time the run took, as RunUsbStream reports it in finishedAt.
    std::printf("  virtual time  %s\n", platform::FormatVirtualTime(report.finishedAt).c_str());
    if (!options.outPath.empty()) {
        std::printf("  %-13s %s\n", options.capture ? "captured" : "played",
                    options.outPath.c_str());
    }
    if (!options.pcapPath.empty()) std::printf("  bus capture   %s\n", options.pcapPath.c_str());
}

// `fault`: the fault the run lived through, told as the error of exit code 3.
void PrintJson(const UsbStreamReport& report, const UsbOptions& options,
               std::uint64_t sourceFramesMissing, int exit, const std::string& fault) {
    // ordered_json keeps the keys in insertion order, so the JSON object lists the fields in the
    // order they are set below.
    const StreamComparison& c = report.comparison;
    nlohmann::ordered_json json;
    json["command"] = options.capture ? "record" : "play";
    json["exit_code"] = exit;
    if (!fault.empty()) json["error"] = {{"kind", "fault"}, {"message", fault}};
    json["speed"] = options.speed == platform::UsbSpeed::kHigh ? "high" : "full";
    json["drift_ppm"] = options.driftPpm;
    json["source"] = SourceName(options);
    // source_frames_missing is present only for a file source; it is the JSON counterpart of the
    // "cut short" line of the text summary.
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
    // JSON object keys must be strings, so each packet size becomes its decimal text.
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
    // Without --json this only passes `exit` back, because the callers have already written the
    // message to standard error.
    if (!options.json) return exit;
    nlohmann::ordered_json json;
    json["command"] = options.capture ? "record" : "play";
    json["exit_code"] = exit;
    json["error"] = {{"kind", kind}, {"message", message}};
    if (faults != nullptr) json["faults"] = FaultCountsJson(*faults);
    std::printf("%s\n", json.dump().c_str());
    NoteJsonAnswer();
    return exit;
}

// Shows how far a long run is, on a terminal only.
void ShowProgress(double done) {
    // `done` is a fraction from 0 to 1. The carriage return rewrites the same line, which RunUsb
    // blanks once the stream ends.
    std::fprintf(stderr, "\r  %3.0f %%", 100 * done);
    std::fflush(stderr);
}

// Reports how the run ended when it did not finish, and gives the exit code.
int ReportFailure(const UsbStreamReport& report, const UsbOptions& options,
                  const UsbStreamRequest& request) {
    // Only the outcomes that are not kDone get here, since RunUsb calls this function only then.
    const char* direction = options.capture ? "capture" : "playback";
    switch (report.outcome) {
        case UsbStreamReport::Outcome::kFormatNotOffered: {
            char wanted[128];
            std::snprintf(wanted, sizeof wanted, "the device offers no %u-channel %u-bit %u Hz %s",
                          request.channels, request.bits, request.rateHz, direction);
            // For this outcome report.error holds the device's list of the formats it offers,
            // printed after the one asked for.
            std::fprintf(stderr, "kaldrit usb: %s; it offers:\n%s", wanted, report.error.c_str());
            // A format the device lacks is treated as a usage error, not a failed run.
            return JsonError(options, kExitUsage, "format",
                             wanted + ("; it offers:\n" + report.error));
        }
        case UsbStreamReport::Outcome::kDeviceFault:
            std::fprintf(stderr, "kaldrit usb: %s failed: %s\n", direction, report.error.c_str());
            // A device fault exits with kExitFault, and the JSON error carries the counts of the
            // faults met.
            return JsonError(options, kExitFault, "fault", report.error, &report.faults);
        // kFailed and the kDone case, which is not expected here, both fall through to the generic
        // failure below.
        case UsbStreamReport::Outcome::kFailed:
        case UsbStreamReport::Outcome::kDone:
            break;
    }
    std::fprintf(stderr, "kaldrit usb: %s failed: %s\n", direction, report.error.c_str());
    return JsonError(options, kExitFailed, "failed", report.error, &report.faults);
}

}  // namespace

// Two separate option objects are needed because each usage's lambdas bind to their own object.
std::string UsbHelp() {
    UsbOptions play;
    UsbOptions record;
    record.capture = true;
    return HelpText(UsbSyntax(play, record));
}

int RunUsb(std::span<const std::string_view> args) {
    // When parsing failed there are no options to read, so --json and the direction are found in
    // the raw arguments to shape the error.
    const std::optional<UsbOptions> parsed = ParseOptions(args);
    if (!parsed) {
        UsbOptions asked;
        asked.json = std::ranges::find(args, "--json") != args.end();
        asked.capture = !args.empty() && args[0] == "record";
        return JsonError(asked, kExitUsage, "usage", LastUsageError());
    }
    const UsbOptions& options = *parsed;
    // The source is checked only when it is a file, so a tone or pattern never clashes with --out
    // or --pcap.
    const NamedFile files[] = {
        {"--source", options.source == SourceKind::kFile ? options.file : std::string_view()},
        {"--out", options.outPath},
        {"--pcap", options.pcapPath}};
    if (const std::string clash = FileClash(files); !clash.empty())
        return JsonError(options, UsageError(kName, clash), "usage", clash);
    UsbStreamRequest request;
    std::optional<FrameSource> source;
    std::string error;
    std::uint64_t framesMissing = 0;  // from a source file cut short
    if (const std::optional<int> exit =
            MakeRequest(options, request, source, error, framesMissing)) {
        return *exit == kExitUsage ? JsonError(options, *exit, "usage", LastUsageError())
                                   : JsonError(options, *exit, "failed", error);
    }

    // Opened before the run with the largest size the request could write, which lets the writer
    // choose RF64 from the start. The output lambda binds `out` by reference, and `out` lives past
    // RunUsbStream.
    WavWriter out;
    if (!options.outPath.empty()) {
        if (!out.Open(options.outPath, request.rateHz, request.channels, request.bits,
                      MaxOutputBytes(request), error)) {
            std::fprintf(stderr, "kaldrit usb: %s\n", error.c_str());
            return JsonError(options, kExitFailed, "failed", error);
        }
        request.output = [&out](std::span<const std::uint8_t> frames) { out.Write(frames); };
    }
    // request.pcap points at this local stream, which stays open for the whole run.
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
    // Progress goes only to a terminal on standard error, and never with --json, so no output
    // meant for parsing gets the carriage-return lines.
    const bool terminal = !options.json && isatty(STDERR_FILENO);
    if (terminal) request.progress = ShowProgress;
    // Interruptions are caught before the stream starts, so that Interrupted() can tell afterwards
    // whether the run was cut off.
    CatchInterruptions();
    const UsbStreamReport report = RunUsbStream(request);
    if (terminal) std::fprintf(stderr, "\r        \r");
    // The file holds what came before a failure too, finished so that it reads.
    std::string fileError;
    // Finish runs even after a failure or an interruption, so the WAV file's header matches the
    // frames already written.
    if (!options.outPath.empty() && !out.Finish(fileError)) fileError = "--out: " + fileError;
    // The pcap is closed first, so its data is flushed before EndInterruptedRun reports. The frame
    // count is given only when the WAV file finished.
    if (Interrupted()) {
        pcap.close();
        if (!fileError.empty()) std::fprintf(stderr, "kaldrit usb: %s\n", fileError.c_str());
        EndInterruptedRun(kName, report.error, options.outPath,
                          fileError.empty() ? std::optional(out.FramesWritten()) : std::nullopt);
    }
    // A file error is printed before the stream's own failure, which decides the exit code.
    if (report.outcome != UsbStreamReport::Outcome::kDone) {
        if (!fileError.empty()) std::fprintf(stderr, "kaldrit usb: %s\n", fileError.c_str());
        return ReportFailure(report, options, request);
    }
    // The stream's state is read after close, because a write that fails only at the final flush
    // shows up there.
    if (pcap.is_open()) {
        pcap.close();
        if (!pcap && fileError.empty())
            fileError = "the capture '" + options.pcapPath + "' could not be written";
    }
    if (!fileError.empty()) {
        std::fprintf(stderr, "kaldrit usb: %s\n", fileError.c_str());
        return JsonError(options, kExitFailed, "failed", fileError, &report.faults);
    }
    // The count asked for, which Verdict compares with what came out.
    const std::uint64_t sourceFrames =
        options.capture ? request.captureFrames : request.playSource->Frames();
    // A fault of the device or the system is told by its exit code even when the run
    // lived through it: the run finished, but not on a sound device.
    const std::string livedThrough =
        DeviceOrSystemFault(report.faults)
            ? "the run lived through a fault: " + FaultText(report.faults)
            : std::string();
    // Every loss of data or fidelity counts here, including a source file cut short, so any of
    // them makes the exit kExitFailed.
    const bool clean = framesMissing == 0 && report.comparison.bitExact && report.underruns == 0 &&
                       report.overruns == 0 && report.ringFramesDropped == 0 &&
                       report.faults.dataPacketsLost == 0 && report.packetsLost == 0;
    // A fault the run lived through outranks everything else, then a clean run gives kExitOk, and
    // anything else gives kExitFailed.
    const int exit = !livedThrough.empty() ? kExitFault : clean ? kExitOk : kExitFailed;
    if (options.json) {
        PrintJson(report, options, framesMissing, exit, livedThrough);
    } else {
        PrintText(report, options, sourceFrames);
    }
    // The JSON object already carries source_frames_missing, so this line is added to the text
    // summary only.
    if (framesMissing != 0 && !options.json) {
        std::printf("  source        cut short: %llu frames missing\n",
                    static_cast<unsigned long long>(framesMissing));
    }
    // The fault also goes to standard error, so it is reported even when the summary is JSON on
    // standard output.
    if (!livedThrough.empty()) std::fprintf(stderr, "kaldrit usb: %s\n", livedThrough.c_str());
    return exit;
}

}  // namespace kaldrit
