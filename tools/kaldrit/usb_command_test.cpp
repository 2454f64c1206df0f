// `kaldrit usb play` and `kaldrit usb record` as a user runs them: the tool itself,
// its JSON summary read back, audio files made with libsndfile and captures read with
// tshark; and the captures `kaldrit ks play` and `kaldrit demo` write, read the same way.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/usb/tshark_test_support.h"
#include "sim/device/default_device.h"

namespace {

using nlohmann::json;
using platform::UsbSpeed;
namespace dd = sim::default_device;

struct Outcome {
    int exit = -1;
    std::string out;  // standard output; standard error too when asked for
};

// Runs `command` in the shell and waits for it.
Outcome Shell(const std::string& command) {
    Outcome run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) run.out.append(chunk, n);
    const int status = pclose(pipe);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs kaldrit with `args` (shell words), under stress scheduling from `stressSeed`
// when there is one.
Outcome Kaldrit(const std::string& args, bool withErrors = false,
                const char* stressSeed = nullptr) {
    const std::string environment =
        stressSeed != nullptr ? std::string("KALDRIT_STRESS_SEED=") + stressSeed + " " : "";
    return Shell(environment + KALDRIT_BINARY + " " + args +
                 (withErrors ? " 2>&1" : " 2>/dev/null"));
}

// The summary of a run that should have succeeded.
json Summary(const std::string& args, const char* stressSeed = nullptr) {
    const Outcome run = Kaldrit(args + " --json", false, stressSeed);
    EXPECT_EQ(run.exit, 0) << args << "\n" << run.out;
    return json::parse(run.out, nullptr, false);
}

// A file name of its own for each test (a parameterised test's name has a slash).
std::string TempPath(const std::string& name) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    return ::testing::TempDir() + "kaldrit_usb_" + test + "_" + name;
}

// Bytes the packets of a summary carried, and whether each holds whole frames.
std::uint64_t PacketBytes(const json& summary, std::size_t frameBytes) {
    std::uint64_t bytes = 0;
    for (const auto& [size, count] : summary["packet_sizes"].items()) {
        const std::uint64_t length = std::stoull(size);
        EXPECT_EQ(length % frameBytes, 0u) << "a packet of " << size << " bytes splits a frame";
        bytes += length * count.get<std::uint64_t>();
    }
    return bytes;
}

// While the device fills its buffer its feedback is trimmed by up to 4 ms of audio over
// its 125 ms time constant: 3.2 % of the nominal rate.
constexpr double kFeedbackTrim = 0.004 / 0.125;
// Half a second on, the trim has decayed by e^-4 (four time constants), to under 0.1 %.
constexpr double kFeedbackSettled = 0.001;

struct StreamCase {
    UsbSpeed speed;
    ULONG rate;
    ULONG bits;
    std::int32_t driftPpm;
    double seconds;
};

std::string CaseName(const StreamCase& c) {
    return std::string(c.speed == UsbSpeed::kHigh ? "HighSpeed" : "FullSpeed") +
           std::to_string(c.rate) + "Hz" + std::to_string(c.bits) + "Bit" +
           (c.driftPpm < 0 ? "Slow" : "Fast") + std::to_string(std::abs(c.driftPpm)) + "ppm" +
           std::to_string(static_cast<int>(c.seconds * 1000)) + "ms";
}

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << CaseName(c);
}

std::string Arguments(const StreamCase& c) {
    return std::string("--speed ") + (c.speed == UsbSpeed::kHigh ? "hs" : "fs") + " --rate " +
           std::to_string(c.rate) + " --bits " + std::to_string(c.bits) + " --drift-ppm " +
           std::to_string(c.driftPpm) + " --seconds " + std::to_string(c.seconds) +
           " --source pattern";
}

// A second of every format and ten of the widest in the plain build. The sanitizer
// build streams less: it looks for memory faults, which the first moments of a stream
// meet as surely as the last.
#ifdef KALDRIT_SANITIZE
constexpr double kSeconds = 0.5;
constexpr double kLongSeconds = 3;
#else
constexpr double kSeconds = 1;
constexpr double kLongSeconds = 10;
#endif

// Every rate and width the device offers at both speeds, the device clock alternately
// fast and slow; and a long run of the widest format both ways.
std::vector<StreamCase> EveryFormat() {
    std::vector<StreamCase> cases;
    for (UsbSpeed speed : {UsbSpeed::kHigh, UsbSpeed::kFull}) {
        for (ULONG rate : dd::SampleRatesHz(speed)) {
            for (const dd::AlternateFormat& format : dd::kFormats) {
                const std::int32_t drift = cases.size() % 2 == 0 ? 500 : -500;
                cases.push_back({speed, rate, format.bitResolution, drift, kSeconds});
            }
        }
    }
    cases.push_back({UsbSpeed::kHigh, 384000, 32, 500, kLongSeconds});
    cases.push_back({UsbSpeed::kHigh, 384000, 32, -500, kLongSeconds});
    return cases;
}

// The summary's format and frame counts, for either direction.
void ExpectFormat(const json& s, const StreamCase& c, UCHAR interfaceNumber) {
    UCHAR alternate = 0;
    for (const dd::AlternateFormat& format : dd::kFormats)
        if (format.bitResolution == c.bits) alternate = format.alternateSetting;
    EXPECT_EQ(s["interface"], interfaceNumber);
    EXPECT_EQ(s["alternate_setting"], alternate);
    EXPECT_EQ(s["device_bits"], c.bits);
    EXPECT_EQ(s["host_bits"], c.bits);
    EXPECT_EQ(s["rate"], c.rate);
    EXPECT_EQ(s["bit_exact"], true);
    EXPECT_EQ(s["underruns"], 0);
    EXPECT_EQ(s["overruns"], 0);
}

class Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streams, PlaybackOfThePatternIsBitExactWithoutUnderrun) {
    const StreamCase& c = GetParam();
    const json s = Summary("usb play " + Arguments(c));
    ASSERT_FALSE(s.is_discarded());
    ExpectFormat(s, c, dd::kPlaybackInterface);
    const auto frames = static_cast<std::uint64_t>(c.rate * c.seconds);
    EXPECT_EQ(s["frames_sent"], frames);
    EXPECT_EQ(s["frames_played"], frames);
    // Every frame sent went over the wire; of the silence after it, what was in the
    // ring when the stream closed did not.
    const std::size_t frameBytes = 2 * c.bits / 8;
    const std::uint64_t wire = PacketBytes(s, frameBytes);
    EXPECT_GE(wire, frames * frameBytes);
    EXPECT_LE(wire, (frames + s["padding_frames"].get<std::uint64_t>()) * frameBytes);
    // The feedback tells the device's real rate, trimmed while its buffer fills.
    const double deviceRate = c.rate * (1 + c.driftPpm / 1e6);
    EXPECT_LE(s["feedback_min"].get<double>(), deviceRate * (1 + kFeedbackSettled));
    EXPECT_GE(s["feedback_max"].get<double>(), deviceRate);
    EXPECT_GE(s["feedback_min"].get<double>(), deviceRate - c.rate * kFeedbackTrim - 1);
    EXPECT_LE(s["feedback_max"].get<double>(), deviceRate + c.rate * kFeedbackTrim + 1);
}

TEST_P(Streams, CaptureOfThePatternIsBitExactWithoutOverrun) {
    StreamCase c = GetParam();
    c.driftPpm = -c.driftPpm;  // the other way round from playback
    const json s = Summary("usb record " + Arguments(c));
    ASSERT_FALSE(s.is_discarded());
    ExpectFormat(s, c, dd::kCaptureInterface);
    const auto frames = static_cast<std::uint64_t>(c.rate * c.seconds);
    EXPECT_EQ(s["frames_captured"], frames);
    EXPECT_EQ(s["ring_frames_dropped"], 0);
    EXPECT_EQ(s["capture_packets_lost"], 0);
    // The packets on the wire carried exactly what the ADC sent, at least what was
    // captured, and about the device's rate.
    const std::size_t frameBytes = 2 * c.bits / 8;
    EXPECT_EQ(PacketBytes(s, frameBytes), s["frames_sent"].get<std::uint64_t>() * frameBytes);
    EXPECT_GE(s["frames_sent"].get<std::uint64_t>(), frames);
    EXPECT_TRUE(s["feedback_min"].is_null());
}

// Under stress scheduling the ADC's count and the wire's packets are still read at one
// point: every frame the summary says was sent is in a packet, and nothing more is.
TEST(StressScheduling, TheCaptureSummaryAddsUp) {
    for (const char* seed : {"4242", "3", "77"}) {
        const json s =
            Summary(std::string("usb record --speed fs --rate 44100 --bits 16 --seconds 1 "
                                "--drift-ppm -500"),
                    seed);
        ASSERT_FALSE(s.is_discarded()) << seed;
        EXPECT_EQ(PacketBytes(s, 4), s["frames_sent"].get<std::uint64_t>() * 4) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, Streams, ::testing::ValuesIn(EveryFormat()),
                         [](const auto& info) { return CaseName(info.param); });

// A file with `frames` frames of noise (every bit of it matters) in `format`.
std::vector<std::int32_t> WriteNoiseFile(const std::string& path, int format, int rate,
                                         sf_count_t frames, unsigned bits) {
    std::mt19937 random(7);
    std::vector<std::int32_t> samples(static_cast<std::size_t>(frames) * 2);
    // libsndfile takes integers left-justified and keeps the file's top bits.
    for (std::int32_t& sample : samples)
        sample = static_cast<std::int32_t>(random() & (0xFFFFFFFFu << (32 - bits)));
    SF_INFO info{.samplerate = rate, .channels = 2, .format = format};
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) return {};
    EXPECT_EQ(sf_writef_int(file, samples.data(), frames), frames);
    sf_close(file);
    return samples;
}

std::vector<std::int32_t> ReadSamples(const std::string& path, SF_INFO& info) {
    info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return {};
    std::vector<std::int32_t> samples(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_int(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return samples;
}

struct FileCase {
    const char* name;
    int format;
    int rate;
    unsigned bits;
    const char* bitsOption;  // empty: the file's own width
    unsigned hostBits;
};

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class FileSources : public ::testing::TestWithParam<FileCase> {};

// The file plays at its own rate, bit for bit at the width it is streamed at, and the
// played WAV holds it (silence around it aside).
TEST_P(FileSources, PlayBitExactAndThePlayedFileHoldsThem) {
    const FileCase& c = GetParam();
    const std::string source = TempPath(c.name);
    const std::string played = TempPath("played.wav");
    const sf_count_t frames = c.rate / 4 + 17;
    const std::vector<std::int32_t> samples =
        WriteNoiseFile(source, c.format, c.rate, frames, c.bits);
    const json s = Summary("usb play --source " + source + " --out " + played + " " + c.bitsOption);
    ASSERT_FALSE(s.is_discarded());
    EXPECT_EQ(s["rate"], c.rate);
    EXPECT_EQ(s["host_bits"], c.hostBits);
    EXPECT_EQ(s["frames_sent"], frames);
    EXPECT_EQ(s["frames_played"], frames);
    EXPECT_EQ(s["bit_exact"], true);

    SF_INFO info;
    const std::vector<std::int32_t> out = ReadSamples(played, info);
    EXPECT_EQ(info.samplerate, c.rate);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK,
              c.hostBits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    const std::size_t lead = 2 * s["lead_frames"].get<std::size_t>();
    ASSERT_GE(out.size(), lead + samples.size());
    const std::uint32_t kept = 0xFFFFFFFFu << (32 - c.hostBits);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(static_cast<std::uint32_t>(out[lead + i]),
                  static_cast<std::uint32_t>(samples[i]) & kept)
            << "sample " << i;
    }
    for (std::size_t i = lead + samples.size(); i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << "sample " << i << " of the closing silence";
    std::remove(source.c_str());
    std::remove(played.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FileSources,
    ::testing::Values(FileCase{"Wav24Bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 24, "", 24},
                      FileCase{"Flac16Bit", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 96000, 16, "", 16},
                      // Cut to the stream's width: the top 16 bits of every sample are played.
                      FileCase{"Flac24BitPlayedAt16", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 24,
                               "--bits 16", 16}),
    [](const auto& info) { return std::string(info.param.name); });

// The recorded WAV holds the frames captured: the counting pattern from the lead on,
// 16-bit stereo, so each frame's two samples are the low and high halves of its index.
TEST(FileOutput, RecordWritesWhatWasCaptured) {
    const std::string captured = TempPath("captured.wav");
    const json s =
        Summary("usb record --bits 16 --seconds 0.25 --source pattern --out " + captured);
    ASSERT_FALSE(s.is_discarded());
    SF_INFO info;
    const std::vector<std::int32_t> out = ReadSamples(captured, info);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.frames, s["frames_captured"].get<sf_count_t>());
    const std::uint64_t lead = s["lead_frames"];
    for (std::size_t f = 0; f < out.size() / 2; ++f) {
        const std::uint64_t index = lead + f;
        ASSERT_EQ(static_cast<std::uint32_t>(out[2 * f]), (index & 0xFFFF) << 16) << "frame " << f;
        ASSERT_EQ(static_cast<std::uint32_t>(out[2 * f + 1]), index & 0xFFFF0000) << "frame " << f;
    }
    std::remove(captured.c_str());
}

struct FaultCase {
    const char* args;
    int exit;
    const char* message;    // in the error on standard error, and in the JSON error
    const char* countName;  // the fault count of the JSON that must be above 0
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.args;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

// A fault the device or the system causes says what happened and ends with exit code 3,
// in text and in JSON; a fault the run lives through makes it unclean (exit code 1).
TEST_P(Faults, SayWhatHappenedWithTheirExitCode) {
    const FaultCase& c = GetParam();
    const Outcome text = Kaldrit(c.args, true);
    EXPECT_EQ(text.exit, c.exit) << text.out;
    EXPECT_NE(text.out.find(c.message), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("offers no"), std::string::npos) << text.out;

    const Outcome run = Kaldrit(std::string(c.args) + " --json");
    EXPECT_EQ(run.exit, c.exit);
    const json j = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << run.out;
    if (c.exit == 3) {
        EXPECT_EQ(j["exit_code"], 3);
        EXPECT_EQ(j["error"]["kind"], "fault");
        EXPECT_NE(j["error"]["message"].get<std::string>().find(c.message), std::string::npos);
    }
    EXPECT_GT(j["faults"][c.countName].get<double>(), 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    OnTheCommandLine, Faults,
    ::testing::Values(
        // The rate list (RANGE) stalled or unanswered, SET_INTERFACE stalled.
        FaultCase{"usb record --seconds 0.2 --stall a1:02", 3,
                  "the device stalled control request a1:02", "stalls"},
        FaultCase{"usb play --seconds 0.2 --no-answer a1:02", 3,
                  "the device never answered control request a1:02", "time_outs"},
        FaultCase{"usb play --seconds 0.2 --stall 01:0b", 3,
                  "the device stalled control request 01:0b", "stalls"},
        // Unplugged while the driver comes up, and while it records.
        FaultCase{"usb play --seconds 0.2 --unplug-at 0.0001", 3,
                  "the device was unplugged at 0.0001000 s", "unplugged_at"},
        FaultCase{"usb record --seconds 0.5 --unplug-at 0.3", 3,
                  "the device was unplugged at 0.3000000 s", "unplugged_at"},
        FaultCase{"usb play --seconds 0.5 --unplug-at 0.3", 3,
                  "the device was unplugged at 0.3000000 s", "unplugged_at"},
        // An allocation of the model's rate lists fails (this seed's first failure).
        FaultCase{"usb record --seconds 0.1 --pool-fail 1/100 --seed 7", 3,
                  "1 pool allocation(s) failed", "allocation_failures"},
        // An allocation fails and the driver lives through it: the run finishes, and its
        // exit code still tells of the fault.
        FaultCase{"usb play --seconds 0.3 --pool-fail 1/100 --seed 2", 3,
                  "the run lived through a fault: 1 pool allocation(s) failed",
                  "allocation_failures"},
        // Capture packets lost on the wire are counted, and the run is not clean.
        FaultCase{"usb record --seconds 0.2 --damage-ppm 20000 --seed 3", 1, "data packets lost",
                  "packets_lost"},
        // Every packet damaged: no audio moves, but the wire is no fault of the device's.
        FaultCase{"usb record --seconds 0.2 --damage-ppm 1000000", 1,
                  "data packet(s) lost on the wire", "packets_lost"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A WAV file whose header promises more than it holds plays what it holds, warns how
// much is missing and does not count as a clean run, whichever command plays it.
TEST(FileSource, ACutShortFileSaysHowMuchIsMissing) {
    const std::string source = TempPath("cut.wav");
    WriteNoiseFile(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 4800, 16);
    // 44 bytes of header, then 4-byte frames: 1000 of them are left.
    std::filesystem::resize_file(source, 44 + 1000 * 4);
    for (const char* command : {"usb play", "ks play", "client play"}) {
        const Outcome text = Kaldrit(std::string(command) + " --source " + source, true);
        EXPECT_EQ(text.exit, 1) << command;
        EXPECT_NE(text.out.find("is cut short: its header promises 4800 frames, it holds 1000; "
                                "3800 frames (0.079 s) are missing"),
                  std::string::npos)
            << command << "\n"
            << text.out;
        EXPECT_NE(text.out.find("source        cut short: 3800 frames missing"), std::string::npos)
            << command << "\n"
            << text.out;
        const Outcome run = Kaldrit(std::string(command) + " --json --source " + source);
        EXPECT_EQ(run.exit, 1) << command;
        const json s = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(s.is_discarded()) << run.out;
        EXPECT_EQ(s["source_frames_missing"], 3800) << command;
        EXPECT_EQ(s["bit_exact"], true) << command;
    }
    std::remove(source.c_str());
}

// A whole file of a format whose header states no frame count (Wave64 as libsndfile
// reads it, Ogg Vorbis) is not taken for one cut short: it plays whole, and clean.
TEST(FileSource, AWholeFileOfAnyFormatIsNotCutShort) {
    struct Case {
        const char* name;
        int format;
    } cases[] = {
        {"whole.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},
        {"whole.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    for (const Case& c : cases) {
        const std::string source = TempPath(c.name);
        WriteNoiseFile(source, c.format, 48000, 4800, 16);
        for (const char* command : {"usb play", "ks play"}) {
            const Outcome run = Kaldrit(std::string(command) + " --source " + source, true);
            EXPECT_EQ(run.exit, 0) << command << " " << c.name << "\n" << run.out;
            EXPECT_EQ(run.out.find("cut short"), std::string::npos)
                << command << " " << c.name << "\n"
                << run.out;
        }
        const json s = Summary("usb play --source " + source);
        EXPECT_EQ(s["source_frames_missing"], 0) << c.name;
        EXPECT_EQ(s["frames_sent"], 4800) << c.name;
        std::remove(source.c_str());
    }
}

// No run writes over the file it plays, nor its two outputs into one file, whichever
// command streams and however the file is named (another spelling, a hard link): the
// run is refused before anything is written, and every file stays as it was.
TEST(FileSource, NoRunWritesOverItsSourceOrOneOutputOverTheOther) {
    const std::string source = TempPath("source.wav");
    const std::string link = TempPath("link.wav");
    const std::string other = TempPath("other.bin");
    WriteNoiseFile(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 480, 16);
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(source, link);
    std::ofstream(other) << "the user's own file";
    const auto size = std::filesystem::file_size(source);
    const std::string directory = std::filesystem::path(source).parent_path();
    const std::string name = std::filesystem::path(source).filename();
    const std::string respelt = directory + "/./" + name;
    const std::string clashes[] = {
        " --out " + source,                      // the source itself
        " --out " + respelt,                     // spelt another way
        " --out " + link,                        // a hard link of it
        " --pcap " + source,                     // the capture over it
        " --out " + other + " --pcap " + other,  // both outputs into one file
    };
    for (const char* command : {"usb play", "ks play", "client play"}) {
        for (const std::string& clash : clashes) {
            const std::string args =
                std::string(command) + " --seconds 0.05 --source " + source + clash;
            const Outcome run = Kaldrit(args, true);
            EXPECT_EQ(run.exit, 2) << args << "\n" << run.out;
            EXPECT_NE(run.out.find("are one file"), std::string::npos) << args << "\n" << run.out;
            EXPECT_EQ(std::filesystem::file_size(source), size) << args;
            EXPECT_EQ(std::filesystem::file_size(other), 19u) << args;
        }
    }
    for (const char* command : {"usb record", "ks record", "client record"}) {
        const Outcome run = Kaldrit(
            std::string(command) + " --seconds 0.05 --out " + other + " --pcap " + other, true);
        EXPECT_EQ(run.exit, 2) << command << "\n" << run.out;
        EXPECT_EQ(std::filesystem::file_size(other), 19u) << command;
    }
    for (const std::string& file : {source, link, other}) std::remove(file.c_str());
}

// The size the "data" chunk of a WAV file's header gives, and where its samples start;
// nullopt when the file has no such chunk.
std::optional<std::pair<std::uint32_t, std::uintmax_t>> WavDataChunk(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char riff[12];
    if (!file.read(riff, sizeof riff) || std::string(riff, 4) != "RIFF") return std::nullopt;
    char chunk[8];
    while (file.read(chunk, sizeof chunk)) {
        std::uint32_t size = 0;
        std::memcpy(&size, chunk + 4, sizeof size);
        if (std::string(chunk, 4) == "data")
            return std::pair{size, static_cast<std::uintmax_t>(file.tellg())};
        file.seekg(size + (size & 1), std::ios::cur);
    }
    return std::nullopt;
}

// Interrupted by SIGINT (Ctrl-C) or SIGTERM, a run finishes its WAV file, whose header
// then says what it holds, and ends by that signal; whichever command streams.
TEST(Interruption, TheOutputIsFinishedAndTheRunEndsByTheSignal) {
    struct Case {
        const char* command;
        int signal;
    } cases[] = {
        {"usb record", SIGINT},
        {"usb play", SIGTERM},
        {"ks record", SIGTERM},
        {"client play", SIGINT},
    };
    // The run would take an hour; the first samples reach the file within moments.
    constexpr std::uintmax_t kSomeSamples = 64 * 1024;
    constexpr int kPatienceSeconds = 120;
    for (const Case& c : cases) {
        const std::string out = TempPath("interrupted.wav");
        std::remove(out.c_str());
        const std::string run = std::string("exec ") + KALDRIT_BINARY + " " + c.command +
                                " --source pattern --bits 16 --seconds 3600 --out " + out +
                                " >/dev/null 2>&1";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", run.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::error_code none;
        for (int tenth = 0; tenth < kPatienceSeconds * 10; ++tenth) {
            const std::uintmax_t size = std::filesystem::file_size(out, none);
            if (!none && size > kSomeSamples) break;
            usleep(100'000);
        }
        kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
            << c.command << ": status " << status;
        const std::uintmax_t size = std::filesystem::file_size(out, none);
        EXPECT_GT(size, kSomeSamples) << c.command;
        const auto data = WavDataChunk(out);
        ASSERT_TRUE(data.has_value()) << c.command;
        EXPECT_EQ(data->first, size - data->second) << c.command << ": the header's data size";
        SF_INFO info;
        const std::vector<std::int32_t> samples = ReadSamples(out, info);
        EXPECT_EQ(static_cast<std::uintmax_t>(info.frames) * 4, size - data->second) << c.command;
        // A recording holds the counting pattern, frame after frame, to its last.
        if (std::string(c.command).ends_with("record")) {
            const auto index = [&](std::size_t frame) {
                return (static_cast<std::uint32_t>(samples[2 * frame + 1]) & 0xFFFF0000u) |
                       (static_cast<std::uint32_t>(samples[2 * frame]) >> 16);
            };
            for (std::size_t frame = 1; frame < samples.size() / 2; ++frame)
                ASSERT_EQ(index(frame), index(frame - 1) + 1) << c.command << " frame " << frame;
        }
        std::remove(out.c_str());
    }
}

// Capture packets damaged on the wire are counted by the driver, and the run is not
// clean; at high speed (eight packets a transfer) and full speed. The driver counts
// when it is given the packets back, so those in flight at the end are the wire's only.
TEST(LostPackets, TheDriverCountsTheCapturePacketsTheWireLost) {
    for (const char* speed : {"hs", "fs"}) {
        const Outcome run = Kaldrit(std::string("usb record --json --seconds 0.5 --speed ") +
                                    speed + " --damage-ppm 20000 --seed 11");
        EXPECT_EQ(run.exit, 1) << speed;
        const json s = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(s.is_discarded()) << run.out;
        EXPECT_GT(s["capture_packets_lost"].get<std::uint64_t>(), 0u) << speed;
        EXPECT_LE(s["capture_packets_lost"].get<std::uint64_t>(),
                  s["faults"]["packets_lost"].get<std::uint64_t>())
            << speed;
        EXPECT_GE(s["capture_packets_lost"].get<std::uint64_t>() + 8,
                  s["faults"]["packets_lost"].get<std::uint64_t>())
            << speed;
    }
    // The text's two counts agree, or it says why they differ (seed 1 loses a packet
    // that is still on the wire when the stream stops).
    for (const char* seed : {"1", "2", "4"}) {
        const Outcome run =
            Kaldrit(std::string("usb record --seconds 0.5 --damage-ppm 20000 --seed ") + seed);
        const std::size_t sawAt = run.out.find("packets lost  ");
        const std::size_t wireAt = run.out.find(" packets damaged, ");
        ASSERT_NE(sawAt, std::string::npos) << run.out;
        ASSERT_NE(wireAt, std::string::npos) << run.out;
        const std::uint64_t saw = std::stoull(run.out.substr(sawAt + 14));
        const std::uint64_t wire = std::stoull(run.out.substr(wireAt + 18));
        if (saw != wire) {
            EXPECT_NE(run.out.find(std::to_string(wire) + " data packets lost (the driver saw " +
                                   std::to_string(saw) +
                                   " of them; the rest were still on the wire when the stream "
                                   "stopped)"),
                      std::string::npos)
                << "seed " << seed << "\n"
                << run.out;
        }
    }
}

TEST(FileSource, ARateOtherThanTheFilesIsAUsageError) {
    const std::string source = TempPath("source.wav");
    WriteNoiseFile(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 100, 16);
    const Outcome run = Kaldrit("usb play --source " + source + " --rate 48000", true);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.out.find("is 44100 Hz, not the 48000 Hz of --rate"), std::string::npos)
        << run.out;
    std::remove(source.c_str());
}

// Both directions' captures read back whole in tshark: the descriptors first, the
// data endpoint's isochronous traffic after, nothing malformed.
TEST(BusCapture, ReadsInTsharkFromTheDescriptorsOn) {
    if (Shell("command -v tshark").out.empty()) GTEST_SKIP() << "tshark is not installed";
    struct Case {
        const char* args;
        const char* dataEndpoint;
    } cases[] = {
        {"usb play --seconds 0.1", "0x01"},
        {"usb record --speed fs --seconds 0.1", "0x82"},
    };
    for (const Case& c : cases) {
        const std::string pcap = TempPath("bus.pcap");
        ASSERT_EQ(Kaldrit(std::string(c.args) + " --pcap " + pcap).exit, 0) << c.args;
        const auto tshark = [&](const std::string& options) {
            return Shell("tshark -r " + pcap + " " + options + " 2>/dev/null");
        };
        EXPECT_EQ(tshark("-Y '_ws.malformed || _ws.expert.severity >= 0x00600000'").out, "")
            << c.args;
        const Outcome first = tshark("-c 2 -T fields -e usb.bDescriptorType -e usb.idVendor");
        EXPECT_NE(first.out.find("0x2e4a"), std::string::npos) << c.args << "\n" << first.out;
        const Outcome iso = tshark("-Y 'usb.transfer_type == 0 && usb.endpoint_address == " +
                                   std::string(c.dataEndpoint) + "' -T fields -e frame.number");
        EXPECT_GT(std::count(iso.out.begin(), iso.out.end(), '\n'), 50) << c.args;
        std::remove(pcap.c_str());
    }
}

// The isochronous OUT data packets of a capture as tshark reads them: bytes -> count,
// from the completions ('C', 0x43) of the data endpoint's transfers, packets that
// reached the device.
std::map<std::size_t, std::uint64_t> OutPacketSizes(const std::string& pcap,
                                                    const char* endpoint = "0x01") {
    namespace pt = platform::testing;
    const pt::Decoded decoded =
        pt::TsharkDecode(pcap, {"usb.iso.iso_len", "usb.iso.iso_status"},
                         std::string("usb.transfer_type == 0 && usb.endpoint_address == ") +
                             endpoint + " && usb.urb_type == 0x43");
    EXPECT_EQ(decoded.exitStatus, 0) << pcap;
    std::map<std::size_t, std::uint64_t> sizes;
    for (const pt::DecodedFrame& frame : decoded.frames) {
        const std::vector<std::string> lengths = pt::Split(frame.at("usb.iso.iso_len"), ',');
        const std::vector<std::string> statuses = pt::Split(frame.at("usb.iso.iso_status"), ',');
        for (std::size_t i = 0; i < lengths.size() && i < statuses.size(); ++i) {
            if (statuses[i] == "0") ++sizes[std::stoul(lengths[i])];
        }
    }
    return sizes;
}

// `kaldrit ks play --pcap` read back in tshark: nothing malformed, and the isochronous
// OUT packets on the wire are those the summary counts, carrying the frames the DAC
// played and at most its FIFO's 8 ms more.
TEST(BusCapture, KsPlayWritesTheTrafficItsSummaryCounts) {
    namespace pt = platform::testing;
    if (!pt::TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    struct Case {
        const char* args;
        std::size_t wireFrameBytes;  // two channels of the alternate setting's subslot
        ULONG rate;
    } cases[] = {
        {"ks play --seconds 0.2 --source pattern", 6, 48000},
        {"ks play --speed fs --rate 44100 --bits 16 --seconds 0.2", 4, 44100},
        {"ks play --looped --rate 96000 --bits 32 --seconds 0.05", 8, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string pcap = pt::CapturePath(::testing::TempDir(), "ks_play");
        const json summary = Summary(std::string(c.args) + " --pcap " + pcap);
        ASSERT_TRUE(summary.is_object());
        EXPECT_EQ(pt::TsharkProblems(pcap).out, "");
        const std::map<std::size_t, std::uint64_t> wire = OutPacketSizes(pcap);
        std::map<std::size_t, std::uint64_t> counted;
        for (const auto& [size, count] : summary["packet_sizes"].items()) {
            counted[std::stoul(size)] = count.get<std::uint64_t>();
        }
        EXPECT_EQ(wire, counted);
        std::uint64_t wireFrames = 0;
        for (const auto& [size, count] : wire) {
            EXPECT_EQ(size % c.wireFrameBytes, 0u) << "a packet of " << size << " bytes";
            wireFrames += size / c.wireFrameBytes * count;
        }
        const auto played = summary["frames_out"].get<std::uint64_t>();
        EXPECT_GE(wireFrames, played);
        EXPECT_LE(wireFrames, played + c.rate * 8 / 1000);
        std::remove(pcap.c_str());
    }
}

// The demo's bus.pcap reads back whole: the descriptors, then the music on the render
// pin's isochronous OUT endpoint, at least as long as the piece the demo says it played.
TEST(BusCapture, TheDemoWritesACaptureTsharkReads) {
    namespace pt = platform::testing;
    if (!pt::TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::string folder = ::testing::TempDir() + "kaldrit_demo_" + std::to_string(getpid());
    const Outcome run = Kaldrit("demo --out " + folder);
    ASSERT_EQ(run.exit, 0) << run.out;
    const std::string pcap = folder + "/bus.pcap";
    EXPECT_EQ(pt::TsharkProblems(pcap).out, "");
    const pt::Decoded first = pt::TsharkDecode(pcap, {"usb.idVendor"}, "usb.idVendor");
    ASSERT_FALSE(first.frames.empty());
    EXPECT_EQ(first.frames.front().at("usb.idVendor"), "0x2e4a");
    // "played 4.20 s (4.00 s of music)": the wire carried the music, 24 bits in 3 bytes.
    const std::size_t at = run.out.find(" s of music)");
    ASSERT_NE(at, std::string::npos) << run.out;
    const double music = std::stod(run.out.substr(run.out.rfind('(', at) + 1));
    std::uint64_t frames = 0;
    for (const auto& [size, count] : OutPacketSizes(pcap)) {
        EXPECT_EQ(size % 6, 0u) << "a packet of " << size << " bytes";
        frames += size / 6 * count;
    }
    EXPECT_GE(frames, static_cast<std::uint64_t>(music * 48000) - 480) << run.out;
    // "recorded 1.00 s": the capture endpoint's packets follow, as long as the recording.
    const std::size_t recorded = run.out.find("recorded ");
    ASSERT_NE(recorded, std::string::npos) << run.out;
    const double seconds = std::stod(run.out.substr(recorded + 9));
    std::uint64_t captured = 0;
    for (const auto& [size, count] : OutPacketSizes(pcap, "0x82")) {
        EXPECT_EQ(size % 6, 0u) << "a capture packet of " << size << " bytes";
        captured += size / 6 * count;
    }
    EXPECT_GE(captured, static_cast<std::uint64_t>(seconds * 48000)) << run.out;
    // The two runs' traffic one after the other, in time order.
    const pt::Decoded times = pt::TsharkDecode(pcap, {"frame.time_relative"});
    double last = 0;
    for (const pt::DecodedFrame& frame : times.frames) {
        const double time = std::stod(frame.at("frame.time_relative"));
        ASSERT_GE(time, last);
        last = time;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
