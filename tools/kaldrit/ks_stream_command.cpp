// `kaldrit ks play` and `kaldrit ks record`: audio through the driver's kernel-streaming
// pins, opened by the system's audio engine in a user-mode process, and a summary of
// what the device, the wire and the pin saw.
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
#include "tools/kaldrit/ks_command.h"
#include "tools/kaldrit/ks_stream_session.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// The upper bound for --seconds and for every scripted event time given through AtOption.
constexpr double kMaxSeconds = 3600;
constexpr double kDefaultSeconds = 2;
// The pin is always stereo. A source file with any other channel count is refused, and frame byte
// sizes are multiplied by this.
constexpr unsigned kChannels = 2;

// Everything option parsing fills in. `request` goes to RunKsStream as is, and the other fields
// decide the source, the output files and how the summary is printed.
struct KsOptions {
    std::string_view family = "ks";  // or "client": who streams
    KsStreamRequest request;
    // Empty means 48000, unless a source file sets the rate. MakeSource settles this.
    std::optional<std::uint32_t> rateHz;
    std::optional<double> seconds;
    std::string source = "tone:1000";
    std::string outPath;
    std::string pcapPath;
    bool json = false;
    // Frames a source file's header promises beyond those it holds.
    std::uint64_t framesMissing = 0;
};

// A scripted event's time; each time the option is given adds one.
Option AtOption(std::string_view name, std::string help, std::vector<platform::VirtualTime>& out) {
    // Seconds become virtual time by rounding seconds * kSecond. For example, --pause-at 1.5
    // appends llround(1.5 * kSecond) to the list, so repeating the option queues several events.
    return PositiveNumberOption(name, "S", std::move(help), kMaxSeconds, [&out](double seconds) {
        out.push_back(
            static_cast<platform::VirtualTime>(std::llround(seconds * platform::kSecond)));
    });
}

// Each option's take callback writes into `o` through a reference, so `o` must outlive any parsing
// done with this usage.
Usage KsStreamUsage(std::string_view words, KsOptions& o) {
    KsStreamRequest& r = o.request;
    Usage usage = {
        .words = words,
        .options = {
            SpeedOption(r.speed),
            WholeNumberOption("--rate", "HZ", "the sample rate (default 48000, or the file's own)",
                              1, 10'000'000,
                              [&o](std::int64_t hz) { o.rateHz = static_cast<std::uint32_t>(hz); }),
            {.name = "--bits",
             .value = "16|24|32",
             .help = "the sample width of the pin's format (default 24)",
             .take =
                 [&r](std::string_view value) {
                     // Parsing 16 to 32 and then demanding a multiple of 8 leaves only 16, 24 and
                     // 32. For example, 20 passes the range but fails the modulo test.
                     const std::optional<std::int64_t> bits = ParseWholeNumber(value, 16, 32);
                     if (!bits || *bits % 8 != 0) return Complaint("--bits", "16, 24 or 32", value);
                     r.bits = static_cast<unsigned>(*bits);
                     // An empty string tells the parser that the value was accepted.
                     return std::string();
                 },
             .needs = "a width"},
            PositiveNumberOption("--seconds", "S",
                                 "how much audio, at most 3600 (default 2, or the whole file); "
                                 "looped, the length of the one buffer, which plays three times "
                                 "through",
                                 kMaxSeconds, [&o](double s) { o.seconds = s; }),
            DriftPpmOption(r.driftPpm),
            {.name = "--source",
             .value = "SOURCE",
             .help = "tone:HZ, a sine at half of full scale (default tone:1000); pattern, "
                     "frames that count up; or, for play, an audio file whose rate the pin "
                     "takes",
             .take =
                 [&o](std::string_view value) {
                     // The text is kept unchecked here, because whether it is valid depends on the
                     // rate and on play or record. MakeSource judges it.
                     o.source = std::string(value);
                     return std::string();
                 },
             .needs = "tone:HZ, pattern or a file"},
            TextOption("--out", "FILE", "a file name",
                       "write what the DAC played, or what was captured, as WAV", o.outPath),
            TextOption("--pcap", "FILE", "a file name",
                       "write the bus traffic as a pcap capture (USB usbmon link type)",
                       o.pcapPath),
            JsonOption("print the summary as one JSON object", o.json),
            AtOption("--pause-at",
                     "pause the pin S seconds into the stream for 100 ms, then run it again; "
                     "may be given again, as may the other events",
                     r.pauseAt),
            AtOption("--reset-at",
                     "reset the pin S seconds into the stream: what is queued is dropped (a "
                     "looped buffer too)",
                     r.resetAt),
            AtOption("--sleep-at",
                     "put the machine to sleep (D3) S seconds into the stream for 200 ms; it "
                     "wakes (D0) and the stream goes on",
                     r.sleepAt),
            AtOption("--unplug-at",
                     "unplug the device S seconds into the stream: the run ends with the "
                     "frames played so far and exit status 3, and the driver's pool is "
                     "counted for leaks",
                     r.unplugAt),
        }};
    // A capture pin streams standard buffers only.
    if (!r.capture) {
        // The looped flag is slotted in at index 6, just after --source and before --out, so it
        // appears there in play's help.
        usage.options.insert(
            usage.options.begin() + 6,
            Flag("--looped",
                 "play: connect the pin with the looped-streaming interface and hand it one "
                 "buffer, played over and over",
                 r.looped));
    }
    return usage;
}

// The two members' syntaxes for the family's help: play carries the prose, record
// only its usage line.
Syntax KsStreamSyntax(KsOptions& options, bool play) {
    // Record gets only a usage line and no about text.
    if (!play) return {.usages = {KsStreamUsage("ks record", options)}, .about = {}};
    return {
        .usages = {KsStreamUsage("ks play", options)},
        .about =
            "Installs the driver package, plugs the simulated device in and lets Plug and\n"
            "Play load the driver. Then the system's audio engine, in a user-mode process,\n"
            "finds the filter through SetupAPI, picks its render (or capture) streaming pin\n"
            "by the pin properties, creates it with a WAVEFORMATEXTENSIBLE format, walks it\n"
            "STOP, ACQUIRE, PAUSE, RUN and keeps it fed with 10 ms buffers through\n"
            "IOCTL_KS_WRITE_STREAM (or drained through IOCTL_KS_READ_STREAM), reading\n"
            "KSPROPERTY_AUDIO_POSITION after every period.\n"
            "\n"
            "The summary gives the format, the frames sent and played (or captured), whether\n"
            "the output is the source bit for bit, the device's underruns and overruns, the\n"
            "feedback range and the data packet sizes on the wire; and the pin's view: the\n"
            "state path, the reported position against the frames the DAC had really brought\n"
            "to its analog output (or the ADC sent) at each read once the feedback settled\n"
            "(largest and mean error in frames, noise as a standard deviation in\n"
            "milliseconds), and what the scripted events did, or that the run ended before\n"
            "them. A run with a scripted pause, reset or sleep, which drop or delay audio on\n"
            "purpose, is judged by its going on to its end, not by its output.\n",
    };
}

// Sets the source up; an exit code when the run cannot go ahead, with `error` saying why
// when it is no usage error.
std::optional<int> MakeSource(KsOptions& o, std::optional<FrameSource>& source,
                              std::string& error) {
    KsStreamRequest& r = o.request;
    // This rate holds for tone and pattern sources. A file source replaces it with the file's own
    // rate, even when --rate was given.
    r.rateHz = o.rateHz.value_or(48000);
    sim::SignalSpec signal;
    if (o.source == "pattern") {
        signal.kind = sim::SignalKind::kCounting;
    } else if (o.source.starts_with("tone:")) {
        const std::optional<std::int64_t> hz =
            ParseWholeNumber(std::string_view(o.source).substr(5), 1, 1'000'000);
        if (!hz)
            return UsageError(o.family,
                              "--source tone:HZ takes a frequency, not '" + o.source + "'");
        signal.kind = sim::SignalKind::kSine;
        signal.sineHz = static_cast<std::uint32_t>(*hz);
        // The tone is checked against the chosen rate. Any non-empty complaint makes it a usage
        // error.
        if (const std::string complaint = ToneComplaint(signal.sineHz, r.rateHz);
            !complaint.empty())
            return UsageError(o.family, complaint);
    } else if (r.capture) {
        // Only play can read a file, so any other text given to record is refused here.
        return UsageError(o.family,
                          "record's --source takes tone:HZ or pattern, not '" + o.source + "'");
    } else {
        AudioFileContents file;
        // An unreadable file counts as a failed run, not a usage error. The message goes to stderr
        // and also stays in `error` for the JSON answer.
        if (!ReadAudioFile(o.source, file, error)) {
            std::fprintf(stderr, "kaldrit %s: %s\n", std::string(o.family).c_str(), error.c_str());
            return kExitFailed;
        }
        if (file.channels != kChannels) {
            return UsageError(o.family, "'" + o.source + "' has " + std::to_string(file.channels) +
                                            " channels; the pin takes 2");
        }
        // A file cut short still plays. The missing count is kept so that ExitCode fails the run
        // and both summaries mention it.
        if (file.framesMissing != 0) {
            o.framesMissing = file.framesMissing;
            std::fprintf(stderr, "kaldrit %s: %s\n", std::string(o.family).c_str(),
                         CutShortWarning(o.source, file).c_str());
        }
        r.rateHz = file.rateHz;
        std::uint64_t frames = file.frames;
        if (o.seconds) {
            // --seconds can only shorten a file. For example, a 48000 Hz file with --seconds 0.5
            // stops at 24000 frames, while a file shorter than that keeps its own length.
            frames =
                std::min(frames, static_cast<std::uint64_t>(std::llround(*o.seconds * r.rateHz)));
        }
        // The samples are interleaved, so frames * 2 samples keeps exactly the first `frames`
        // frames.
        file.samples.resize(frames * kChannels);
        // The frame size is channels * bits / 8. At 24 bits that is 2 * 3 = 6 bytes.
        source = FrameSource::Bytes(PackSamples(file.samples, r.bits), kChannels * r.bits / 8);
        // The request points into the caller's `source`, which must stay alive until the stream
        // has run.
        r.playSource = &*source;
        return std::nullopt;
    }
    const auto frames =
        static_cast<std::uint64_t>(std::llround(o.seconds.value_or(kDefaultSeconds) * r.rateHz));
    if (frames == 0) return UsageError(o.family, "--seconds gives less than one frame");
    // When recording, the simulated ADC produces the signal and captureFrames bounds the run. When
    // playing, a FrameSource produces the same signal as pin-format bytes.
    if (r.capture) {
        r.adcSignal = signal;
        r.captureFrames = frames;
    } else {
        source = FrameSource::Signal(signal, r.rateHz, kChannels, r.bits, frames);
        r.playSource = &*source;
    }
    return std::nullopt;
}

// The map is ordered by size, so {192: 10, 196: 2} prints as "192 bytes x 10, 196 bytes x 2". An
// empty map prints "none".
std::string PacketSizes(const std::map<std::size_t, std::uint64_t>& sizes) {
    std::string text;
    for (const auto& [bytes, count] : sizes) {
        text += (text.empty() ? "" : ", ") + std::to_string(bytes) + " bytes x " +
                std::to_string(count);
    }
    return text.empty() ? "none" : text;
}

// The separator goes only between items. One item gives that item alone, and no items give an
// empty string.
std::string Joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

// Any outcome other than kDone maps straight to its exit code, whatever the stream's output looked
// like.
int ExitCode(const KsStreamReport& report, const KsOptions& o) {
    switch (report.outcome) {
        case KsStreamReport::Outcome::kFormatNotOffered:
            return kExitUsage;
        case KsStreamReport::Outcome::kDeviceFault:
            return kExitFault;
        case KsStreamReport::Outcome::kFailed:
            return kExitFailed;
        case KsStreamReport::Outcome::kDone:
            break;
    }
    // A scripted pause, reset or sleep drops or delays audio on purpose: the run is
    // judged by having gone on to its end.
    if (o.framesMissing != 0) return kExitFailed;
    const KsStreamRequest& r = o.request;
    // This runs after the cut-short check, so a short source file fails even when scripted events
    // are present.
    if (!r.pauseAt.empty() || !r.resetAt.empty() || !r.sleepAt.empty()) return kExitOk;
    // A clean run needs a bit-exact output and neither underruns nor overruns.
    const bool clean = report.comparison.bitExact && report.underruns == 0 && report.overruns == 0;
    return clean ? kExitOk : kExitFailed;
}

void PrintText(const KsStreamReport& report, const KsOptions& o) {
    const KsStreamRequest& r = o.request;
    std::printf("kaldrit %s %s: %s%s, simulated device at %s speed, clock %+d ppm\n\n",
                std::string(o.family).c_str(), r.capture ? "record" : "play", o.source.c_str(),
                r.looped ? ", looped" : "", r.speed == platform::UsbSpeed::kHigh ? "high" : "full",
                r.driftPpm);
    // The error line appears only for runs that did not reach kDone.
    if (report.outcome != KsStreamReport::Outcome::kDone && !report.error.empty()) {
        std::printf("  error         %s\n", report.error.c_str());
    }
    std::printf("  format        %u Hz, %u-bit, 2 channels (alternate setting %u)\n", r.rateHz,
                r.bits, report.alternateSetting);
    std::printf("  states        %s\n", Joined(report.statePath, " -> ").c_str());
    std::printf("  frames        %llu %s, %llu %s\n",
                static_cast<unsigned long long>(report.framesSent),
                r.capture ? "sent by the ADC" : "of the source written",
                static_cast<unsigned long long>(report.framesOut),
                r.capture ? "captured" : "played by the DAC");
    const StreamComparison& c = report.comparison;
    // When recording, the output is matched against the signal starting from the ADC frame where
    // it lines up, and that lead is shown.
    if (c.bitExact) {
        std::printf(
            "  bit-exact     yes%s\n",
            r.capture ? (", from the ADC's frame " + std::to_string(c.leadFrames)).c_str() : "");
    } else if (c.firstDifference) {
        std::printf("  bit-exact     no: the output first differs at its frame %llu\n",
                    static_cast<unsigned long long>(*c.firstDifference));
    } else {
        std::printf("  bit-exact     no: %llu frames in the source's place\n",
                    static_cast<unsigned long long>(c.sourceFrames));
    }
    std::printf("  underruns     %llu, overruns %llu\n",
                static_cast<unsigned long long>(report.underruns),
                static_cast<unsigned long long>(report.overruns));
    // The feedback line appears only when the report carries a measured range.
    if (report.feedbackMin) {
        std::printf("  feedback      %.3f to %.3f frames/s\n", *report.feedbackMin,
                    *report.feedbackMax);
    }
    std::printf("  packets       %s\n", PacketSizes(report.packetSizes).c_str());
    // With no position reads measured there are no error figures, so the line is left out rather
    // than showing zeros.
    if (report.positionReads != 0) {
        std::printf(
            "  position      %llu reads: error against the device largest %.0f frames, mean "
            "%.1f frames, noise %.3f ms\n",
            static_cast<unsigned long long>(report.positionReads),
            report.positionLargestErrorFrames, report.positionMeanErrorFrames,
            report.positionNoiseMilliseconds);
    }
    for (const std::string& event : report.events)
        std::printf("  event         %s\n", event.c_str());
    if (report.buffersDropped != 0) {
        std::printf("  dropped       %llu buffers let go by the pin\n",
                    static_cast<unsigned long long>(report.buffersDropped));
    }
    // The pool line appears only when the report has a count. Zero is shown as no leak, and any
    // other count as a leak.
    if (report.driverPoolLeft) {
        std::printf("  driver pool   %llu blocks left after the device went%s\n",
                    static_cast<unsigned long long>(*report.driverPoolLeft),
                    *report.driverPoolLeft == 0 ? " (no leak)" : ": a leak");
    }
}

// The kind of error an exit code tells, as the JSON error names it.
const char* ErrorKind(int exit) {
    // Every exit code other than usage and fault, kExitFailed included, is called "failed".
    switch (exit) {
        case kExitUsage:
            return "usage";
        case kExitFault:
            return "fault";
        default:
            return "failed";
    }
}

// An error that leaves no stream to sum up, as the one JSON object of the run for --json
// (the message is on standard error too). Gives `exit`.
int JsonError(const KsOptions& o, std::string_view words, int exit, const std::string& message) {
    // Without --json nothing is printed here. The caller or UsageError has already put the message
    // on stderr.
    if (!o.json) return exit;
    nlohmann::ordered_json json;
    json["command"] = words;
    json["exit_code"] = exit;
    // The output is a single compact line, so a reader of --json always gets exactly one object,
    // even on an early error.
    json["error"] = {{"kind", ErrorKind(exit)}, {"message", message}};
    std::printf("%s\n", json.dump().c_str());
    NoteJsonAnswer();
    return exit;
}

void PrintJson(const KsStreamReport& report, const KsOptions& o, int exit) {
    const KsStreamRequest& r = o.request;
    nlohmann::ordered_json json;
    // The command is named the way the user typed it, for example "client record".
    json["command"] = std::string(o.family) + (r.capture ? " record" : " play");
    json["exit_code"] = exit;
    if (!report.error.empty())
        json["error"] = {{"kind", ErrorKind(exit)}, {"message", report.error}};
    // The key appears only when a source file was cut short.
    if (o.framesMissing != 0) json["source_frames_missing"] = o.framesMissing;
    json["speed"] = r.speed == platform::UsbSpeed::kHigh ? "hs" : "fs";
    json["rate_hz"] = r.rateHz;
    json["bits"] = r.bits;
    json["looped"] = r.looped;
    json["alternate_setting"] = report.alternateSetting;
    json["states"] = report.statePath;
    json["frames_sent"] = report.framesSent;
    json["frames_out"] = report.framesOut;
    json["bit_exact"] = report.comparison.bitExact;
    json["underruns"] = report.underruns;
    json["overruns"] = report.overruns;
    // Absent values are written as null instead of leaving the key out, so the object always has
    // the same keys.
    json["feedback_min"] =
        report.feedbackMin ? nlohmann::ordered_json(*report.feedbackMin) : nullptr;
    json["feedback_max"] =
        report.feedbackMax ? nlohmann::ordered_json(*report.feedbackMax) : nullptr;
    nlohmann::ordered_json sizes = nlohmann::ordered_json::object();
    // JSON object keys must be strings, so the sizes are turned into text. The map's ordering
    // keeps them ascending.
    for (const auto& [bytes, count] : report.packetSizes) sizes[std::to_string(bytes)] = count;
    json["packet_sizes"] = sizes;
    // With no read measured (the run was too short, or an event came before the reads
    // settled) there is no error to give: null, not a perfect 0.
    const auto measured = [&](double value) {
        return report.positionReads != 0 ? nlohmann::ordered_json(value) : nullptr;
    };
    json["position"] = {{"reads", report.positionReads},
                        {"largest_error_frames", measured(report.positionLargestErrorFrames)},
                        {"mean_error_frames", measured(report.positionMeanErrorFrames)},
                        {"noise_ms", measured(report.positionNoiseMilliseconds)}};
    json["events"] = report.events;
    json["buffers_dropped"] = report.buffersDropped;
    json["driver_pool_left"] =
        report.driverPoolLeft ? nlohmann::ordered_json(*report.driverPoolLeft) : nullptr;
    // Unlike JsonError's one-line answer, the full summary is indented by two spaces.
    std::printf("%s\n", json.dump(2).c_str());
}

// The steps run in a fixed order: parse the options, check the file names for clashes, build the
// source, open the output files, run the stream, close the files, then print. Every early return
// still answers as JSON under --json.
int RunStream(std::span<const std::string_view> args, bool capture, std::string_view family) {
    KsOptions options;
    options.family = family;
    options.request.capture = capture;
    options.request.productClient = family == "client";
    const std::string words = std::string(family) + (capture ? " record" : " play");
    // --json is looked for before parsing, so that a parse failure can still answer as JSON.
    options.json = std::ranges::find(args, "--json") != args.end();
    if (!ParseArgs(family, KsStreamUsage(words, options), args))
        return JsonError(options, words, kExitUsage, LastUsageError());
    // This repeats MakeSource's choice of branch, so only a real source file path joins the clash
    // check. Tone and pattern sources give an empty name.
    const bool fromFile =
        !capture && options.source != "pattern" && !options.source.starts_with("tone:");
    const NamedFile files[] = {{"--source", fromFile ? options.source : std::string_view()},
                               {"--out", options.outPath},
                               {"--pcap", options.pcapPath}};
    if (const std::string clash = FileClash(files); !clash.empty())
        return JsonError(options, words, UsageError(family, clash), clash);
    std::optional<FrameSource> source;
    std::string error;
    if (const std::optional<int> exit = MakeSource(options, source, error))
        return JsonError(options, words, *exit, *exit == kExitUsage ? LastUsageError() : error);
    KsStreamRequest& request = options.request;
    const auto fail = [&](const std::string& message) {
        std::fprintf(stderr, "kaldrit %s: %s\n", words.c_str(), message.c_str());
        return JsonError(options, words, kExitFailed, message);
    };
    WavWriter wav;
    if (!options.outPath.empty()) {
        // The size is sized from two seconds beyond the stream length. For example, the default 2
        // s at 48000 Hz and 24 bits gives 4 * 48000 * 2 * 3 = 1152000 bytes, and Open receives
        // four times that.
        const double seconds = options.seconds.value_or(kDefaultSeconds) + 2;
        const auto bytes =
            static_cast<std::uint64_t>(seconds * request.rateHz) * kChannels * (request.bits / 8);
        if (!wav.Open(options.outPath, request.rateHz, kChannels, request.bits, bytes * 4, error))
            return fail(error);
        // The callback captures `wav` by reference. That is sound because `wav` lives until
        // RunStream returns, after RunKsStream has finished.
        request.output = [&wav](std::span<const std::uint8_t> frames) { wav.Write(frames); };
    }
    std::ofstream pcap;
    if (!options.pcapPath.empty()) {
        pcap.open(options.pcapPath, std::ios::binary);
        if (!pcap) return fail("cannot write '" + options.pcapPath + "'");
        // The request keeps a raw pointer to the stream, which stays open until after the run.
        request.pcap = &pcap;
    }
    // Interruptions are caught only from here on, so the files are already open when
    // EndInterruptedRun later reports on them.
    CatchInterruptions();
    const KsStreamReport report = RunKsStream(request);
    int exit = ExitCode(report, options);
    std::string fileError;
    // The WAV writer's message gets an --out prefix so the user can tell which file failed.
    if (!options.outPath.empty() && !wav.Finish(fileError)) fileError = "--out: " + fileError;
    if (pcap.is_open()) {
        pcap.close();
        // The stream's state is checked after close so that a failed final flush counts too. A WAV
        // error found first is the one reported.
        if (!pcap && fileError.empty())
            fileError = "the capture '" + options.pcapPath + "' could not be written";
    }
    if (!fileError.empty()) {
        std::fprintf(stderr, "kaldrit %s: %s\n", words.c_str(), fileError.c_str());
        // A file error turns success into a failure but leaves any worse exit code unchanged.
        exit = exit == kExitOk ? kExitFailed : exit;
    }
    EndInterruptedRun(words, report.error, options.outPath,
                      fileError.empty() ? std::optional(wav.FramesWritten()) : std::nullopt);
    if (options.json) {
        PrintJson(report, options, exit);
    } else if (report.statePath.empty() && !report.error.empty()) {
        // The pin was never made: there is no stream to sum up, only why.
        std::fprintf(stderr, "kaldrit %s: %s\n", words.c_str(), report.error.c_str());
    } else {
        // The cut-short note follows the summary because PrintText knows nothing of the source
        // file.
        PrintText(report, options);
        if (options.framesMissing != 0) {
            std::printf("  source        cut short: %llu frames missing\n",
                        static_cast<unsigned long long>(options.framesMissing));
        }
    }
    return exit;
}

}  // namespace

int RunKsPlay(std::span<const std::string_view> args) {
    // Both ks members share RunStream with the client family. Only the capture flag and the family
    // name differ.
    return RunStream(args, false, "ks");
}

int RunKsRecord(std::span<const std::string_view> args) {
    return RunStream(args, true, "ks");
}

namespace {

Syntax ClientStreamSyntax(bool play) {
    // The option callbacks in the returned usage capture `options` by reference. Keeping it static
    // keeps those references valid after return, and each call rewrites its family and capture
    // flag.
    static KsOptions options;
    options.family = "client";
    options.request.capture = !play;
    if (!play) return {.usages = {KsStreamUsage("client record", options)}, .about = {}};
    return {
        .usages = {KsStreamUsage("client play", options)},
        .about =
            "The same run as 'kaldrit ks play' and 'kaldrit ks record', with the same\n"
            "options, summary and exit status, but the stream goes through the product's\n"
            "own KS client classes, as the ASIO driver streams: the filter is found by\n"
            "enumerating the audio and render interfaces through SetupAPI, opened as a\n"
            "render (or capture) filter, its pins enumerated and classified, the pin found\n"
            "by the format test (FindViablePin), given the format (SetFormat), created\n"
            "(KsCreatePin) and walked STOP, ACQUIRE, PAUSE, RUN (SetState). A streaming\n"
            "thread of the client's own keeps four 10 ms buffers queued with overlapped\n"
            "writes (or reads), each with its event, waits on the oldest buffer's event,\n"
            "and reads the position as each buffer comes back.\n",
    };
}

// Each member pairs a name with its runner and its help syntax. The capture flag passed to
// RunStream picks play or record.
constexpr Subcommand kClientMembers[] = {
    {"play",
     [](std::span<const std::string_view> args) { return RunStream(args, false, "client"); },
     [] { return ClientStreamSyntax(true); }},
    {"record",
     [](std::span<const std::string_view> args) { return RunStream(args, true, "client"); },
     [] { return ClientStreamSyntax(false); }},
};

}  // namespace

std::string ClientHelp() {
    // The client family's help ends with the same exit status text as the ks stream members.
    return HelpText(FamilySyntax(kClientMembers, "", std::string(kStreamExitStatus)));
}

int RunClient(std::span<const std::string_view> args) {
    return RunSubcommand("client", kClientMembers, args);
}

Syntax KsPlaySyntax() {
    // This is static for the same reason as in ClientStreamSyntax: the usage's callbacks refer to
    // it after this function returns.
    static KsOptions unused;
    return KsStreamSyntax(unused, true);
}

Syntax KsRecordSyntax() {
    static KsOptions unused;
    // Setting capture makes record's usage leave out --looped.
    unused.request.capture = true;
    return KsStreamSyntax(unused, false);
}

}  // namespace kaldrit
