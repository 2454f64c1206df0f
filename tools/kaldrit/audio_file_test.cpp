// The audio file written as a run goes: plain WAV while its 32-bit sizes hold the data,
// RF64 when they could not, and a failure reported, never a file that lies.
#include "tools/kaldrit/audio_file.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace kaldrit {
namespace {

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "kaldrit_audio_file_" + name;
}

struct WriterCase {
    const char* name;
    std::uint64_t maxDataBytes;
    int major;  // the file's format
};

class Writer : public ::testing::TestWithParam<WriterCase> {};

// The frames come in pieces, as a run delivers them, and read back whole at 16 bits;
// more of them than the writer holds back, so it writes during the run and at its end.
TEST_P(Writer, ChoosesTheFormatBySizeAndReadsBackWhatWasWritten) {
    constexpr std::uint32_t kFrames = 40'000;  // 80,000 samples: one write, then the rest
    static_assert(2 * kFrames > WavWriter::kHeldSamples &&
                  2 * kFrames < 2 * WavWriter::kHeldSamples);
    const WriterCase& c = GetParam();
    const std::string path = TempPath(std::string(c.name) + ".wav");
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, 48000, 2, 16, c.maxDataBytes, error)) << error;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
        for (std::uint8_t b : {frame & 0xFF, frame >> 8, ~frame & 0xFF, (~frame >> 8) & 0xFF})
            bytes.push_back(static_cast<std::uint8_t>(b));
    }
    const std::span<const std::uint8_t> all(bytes);
    writer.Write(all.first(4 * 7));
    writer.Write(all.subspan(4 * 7, 4 * 500));
    writer.Write(all.subspan(4 * 507, 4 * 30'000));
    writer.Write(all.subspan(4 * 30'507));
    ASSERT_TRUE(writer.Finish(error)) << error;
    EXPECT_EQ(writer.FramesWritten(), kFrames);

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(info.frames, kFrames);
    std::vector<short> samples(2 * kFrames);
    EXPECT_EQ(sf_readf_short(file, samples.data(), kFrames), kFrames);
    sf_close(file);
    for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
        ASSERT_EQ(static_cast<std::uint16_t>(samples[2 * frame]), frame) << frame;
        ASSERT_EQ(static_cast<std::uint16_t>(samples[2 * frame + 1]),
                  static_cast<std::uint16_t>(~frame))
            << frame;
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Writer,
    ::testing::Values(WriterCase{"Small", 4000, SF_FORMAT_WAV},
                      WriterCase{"AtTheLimit", kWavDataLimit, SF_FORMAT_WAV},
                      WriterCase{"PastTheLimit", kWavDataLimit + 1, SF_FORMAT_RF64},
                      // An hour of 384 kHz, 32-bit stereo: 11 GB.
                      WriterCase{"AnHourAt384k", 3600ull * 384000 * 8, SF_FORMAT_RF64}),
    [](const auto& info) { return std::string(info.param.name); });

// In a child process: a second of 24-bit audio with files limited to 64 KiB. Gives 1
// when Finish fails, printing why, and 0 when it claims success.
int WriteWithTheFileSizeLimited(const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 64 * 1024, .rlim_max = 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    WavWriter writer;
    std::string error;
    if (!writer.Open(path, 48000, 2, 24, 1 << 20, error)) return 2;
    const std::vector<std::uint8_t> bytes(6 * 48000, 0x5A);
    writer.Write(bytes);
    const bool finished = writer.Finish(error);
    std::fprintf(stderr, "%s\n", error.c_str());
    return finished ? 0 : 1;
}

// A file that could not be written whole is a failure, with the reason: here the
// header cannot be written at all, or the file system stops it at 64 KiB.
TEST(Writer, AFileThatCouldNotBeWrittenFails) {
    WavWriter full;
    std::string error;
    EXPECT_FALSE(full.Open("/dev/full", 48000, 2, 24, 1 << 20, error));
    EXPECT_NE(error.find("cannot write '/dev/full'"), std::string::npos) << error;

    const std::string path = TempPath("cut.wav");
    EXPECT_EXIT(_exit(WriteWithTheFileSizeLimited(path)), ::testing::ExitedWithCode(1),
                "cannot write '.*cut.wav'");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace kaldrit
