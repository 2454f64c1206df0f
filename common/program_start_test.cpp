/*
 * Checks StartProgram on a simulated machine, where a setup process running as a fixed user starts
 * a recording program. After each start, the fixture advances virtual time so that the started
 * program runs and records its command line and user. The recording program then blocks forever,
 * so a StartProgram that waited on it would never return, and RunIn would not succeed. The tests
 * cover each way of starting a program and the cases that start nothing.
 */
#include "common/program_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/object/object_manager.h"
#include "platform/win32/windows.h"

namespace {

using platform::Machine;

constexpr char kInstallingUser[] = "S-1-5-21-1000-1002";
constexpr char kInstaller[] = "C:\\Program Files\\Kaldrit\\PkgCoInst.exe";

// A machine with one program, which records its command line and then waits for an
// event nobody sets: a caller that waited for it would never return.
class ProgramStartTest : public ::testing::Test {
  protected:
    ProgramStartTest() {
        machine_.images().AddProgram("PkgCoInst.exe", [this](const std::string& commandLine) {
            started_.push_back(commandLine);
            startedAs_ = platform::CurrentProcess().UserSid();
            HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(never, INFINITE);
            return DWORD{0};
        });
    }
    HRESULT StartIn(int osIndex, const char* path, const char* parameters) {
        platform::Process& process =
            machine_.NewProcess("setup.exe", {.userSid = std::string(kInstallingUser)});
        HRESULT result = E_UNEXPECTED;
        const platform::RunOutcome outcome =
            machine_.RunIn(process, [&] { result = StartProgram(osIndex, path, parameters); });
        EXPECT_TRUE(outcome.Ok()) << outcome;
        // Whatever was started runs now that the caller is done.
        EXPECT_TRUE(machine_.Advance(platform::kMillisecond).Ok());
        return result;
    }

    Machine machine_;
    std::vector<std::string> started_;
    std::string startedAs_;
};

TEST_F(ProgramStartTest, EveryStartingIndexStartsTheProgramAndDoesNotWaitForIt) {
    // Indexes 0 and 1 take the shell's open path, while 2, 4 and 11 take the runas path; 11 is the
    // last Vista-or-later index.
    for (int index : {0, 1, 2, 4, 11}) {
        started_.clear();
        EXPECT_EQ(StartIn(index, kInstaller, "/U"), S_OK) << index;
        // Exactly one recorded start per index, with the path quoted and the parameters appended,
        // shows that the program ran once.
        EXPECT_EQ(started_, std::vector<std::string>{std::string("\"") + kInstaller + "\" /U"})
            << index;
        EXPECT_EQ(startedAs_, kInstallingUser) << "the program runs as its starter's user";
    }
}

TEST_F(ProgramStartTest, AMissingImageOrAnIndexWithoutAWayStartsNothing) {
    struct Case {
        int index;
        const char* path;
    };
    const Case cases[] = {
        {0, "C:\\Windows\\missing.exe"},
        {4, "C:\\Windows\\missing.exe"},
        {12, kInstaller},  // no way to start programs on this generation
        {-1, kInstaller},
    };
    // Index -1 falls below both ranges, as 12 falls above them; the missing images fail inside the
    // shell call on both paths.
    for (const Case& c : cases) {
        EXPECT_EQ(StartIn(c.index, c.path, nullptr), E_FAIL) << c.index << " " << c.path;
    }
    EXPECT_TRUE(started_.empty());
}

}  // namespace
