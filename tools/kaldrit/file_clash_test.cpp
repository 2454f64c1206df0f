#include "tools/kaldrit/file_clash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kaldrit {
namespace {

namespace fs = std::filesystem;

// A folder of its own holding "song.wav", a symbolic and a hard link to it, a symbolic
// link to a file not yet made, and a subfolder.
class FileClashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("kaldrit_clash_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        std::ofstream(dir_ / "song.wav") << "RIFF";
        std::ofstream(dir_ / "other.wav") << "RIFF";
        fs::create_symlink(dir_ / "song.wav", dir_ / "soft.wav");
        fs::create_hard_link(dir_ / "song.wav", dir_ / "hard.wav");
        fs::create_symlink(dir_ / "later.pcap", dir_ / "dangling.pcap");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string At(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(FileClashTest, OneFileHoweverItIsNamed) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"song.wav", "song.wav", true},
        {"song.wav", "sub/../song.wav", true},  // another spelling of the path
        {"song.wav", "./sub/.././song.wav", true},
        {"song.wav", "soft.wav", true},  // a symbolic link to it
        {"song.wav", "hard.wav", true},  // a hard link: another name, one inode
        {"soft.wav", "hard.wav", true},
        {"new.wav", "sub/../new.wav", true},    // neither made yet, one place
        {"later.pcap", "dangling.pcap", true},  // a link to where it will be made
        {"song.wav", "other.wav", false},
        {"song.wav", "new.wav", false},
        {"new.wav", "sub/new.wav", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameFile(At(c.a), At(c.b)), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(SameFile(At(c.b), At(c.a)), c.same) << c.b << " and " << c.a;
    }
}

TEST_F(FileClashTest, TheComplaintNamesTheFirstPairThatClashes) {
    const std::string song = At("song.wav");
    const std::string hard = At("hard.wav");
    const std::string pcap = At("bus.pcap");
    const std::string out = At("out.wav");
    const NamedFile clean[] = {{"--source", song}, {"--out", out}, {"--pcap", pcap}};
    EXPECT_EQ(FileClash(clean), "");
    // Options not given are no files.
    const NamedFile absent[] = {{"--source", song}, {"--out", ""}, {"--pcap", ""}};
    EXPECT_EQ(FileClash(absent), "");
    const NamedFile outOverSource[] = {{"--source", song}, {"--out", hard}, {"--pcap", pcap}};
    EXPECT_EQ(FileClash(outOverSource), "--source '" + song + "' and --out '" + hard +
                                            "' are one file: writing one would destroy the other");
    const NamedFile pcapOverOut[] = {{"--source", song}, {"--out", pcap}, {"--pcap", pcap}};
    EXPECT_NE(FileClash(pcapOverOut).find("--out '" + pcap + "' and --pcap"), std::string::npos);
}

}  // namespace
}  // namespace kaldrit
