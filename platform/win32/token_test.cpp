// Users and rights: a process's token and its privileges, the shutdown it may ask for,
// elevation through "runas" as the machine's prompt answers, and what a standard user
// may not do.
#include "platform/win32/token.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/win_registry.h"
#include "platform/win32/session.h"
#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

using TokenTest = testing::UserProcessTest;

// Enables or disables one privilege through a handle with `access`, as programs do;
// the call's result and last error.
std::pair<BOOL, DWORD> SetPrivilege(DWORD access, const char* name, bool enable) {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
    // One entry fits the declared one-element array, so no larger buffer is needed.
    TOKEN_PRIVILEGES privileges{1, {}};
    EXPECT_TRUE(LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid));
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    // A value the call itself must overwrite, so the error returned is known to come from
    // AdjustTokenPrivileges.
    SetLastError(0xBAD);
    // No previous state is asked for, so the zero buffer length is never checked.
    const BOOL result = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    const DWORD error = GetLastError();
    // Closed before returning, so each call leaves no token handle behind.
    CloseHandle(token);
    return {result, error};
}

TEST_F(TokenTest, AShutdownNeedsTheEnabledPrivilegeAndIsRecorded) {
    char message[] = "System will be restarted in 60 seconds!";
    In([&] {
        // Held but not enabled: refused.
        EXPECT_FALSE(InitiateSystemShutdownA(nullptr, message, 60, FALSE, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
        // A handle that may only query cannot enable it.
        EXPECT_EQ(SetPrivilege(TOKEN_QUERY, SE_SHUTDOWN_NAME, true),
                  std::make_pair(FALSE, DWORD{ERROR_ACCESS_DENIED}));
        // The query-only attempt failed before changing anything; with the adjust right the
        // privilege is now enabled.
        EXPECT_EQ(SetPrivilege(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, SE_SHUTDOWN_NAME, true),
                  std::make_pair(TRUE, DWORD{ERROR_SUCCESS}));
        char other[] = "OTHERPC";
        // The machine name is checked before the privilege, so this is refused even with the
        // privilege enabled.
        EXPECT_FALSE(InitiateSystemShutdownA(other, message, 60, FALSE, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
        EXPECT_TRUE(InitiateSystemShutdownA(nullptr, message, 60, FALSE, TRUE));
        // Disabled again, as a careful program leaves it.
        EXPECT_EQ(SetPrivilege(TOKEN_ADJUST_PRIVILEGES, SE_SHUTDOWN_NAME, false),
                  std::make_pair(TRUE, DWORD{ERROR_SUCCESS}));
        // Disabled once more, so this request is refused and not recorded, leaving exactly one
        // shutdown in the session.
        EXPECT_FALSE(InitiateSystemShutdownA(nullptr, message, 60, FALSE, TRUE));
        LUID luid{};
        // An unlisted name fails the lookup instead of yielding a LUID.
        EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeMadeUpPrivilege", &luid));
        EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    });
    const auto& shutdowns = machine_.session().Shutdowns();
    // Only the call with a local name and the privilege enabled was recorded.
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].message, message);
    EXPECT_EQ(shutdowns[0].timeoutSeconds, 60u);
    EXPECT_FALSE(shutdowns[0].forceAppsClosed);
    EXPECT_TRUE(shutdowns[0].rebootAfterShutdown);
    // The fixture's own process, the one In runs code in.
    EXPECT_EQ(shutdowns[0].process, "test.exe");
}

TEST_F(TokenTest, AStandardTokenLacksTheAdministratorsPrivileges) {
    // Not elevated, so its token is built with only the standardToo privileges.
    Process& standard = machine_.NewProcess("standard.exe", ProcessOptions{.elevated = false});
    const struct {
        Process* process;
        const char* privilege;
        DWORD error;  // after enabling it
    } cases[] = {
        {&process_, SE_LOAD_DRIVER_NAME, ERROR_SUCCESS},
        {&standard, SE_LOAD_DRIVER_NAME, ERROR_NOT_ALL_ASSIGNED},
        {&standard, SE_SHUTDOWN_NAME, ERROR_SUCCESS},  // every user may shut down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.process->Name() + " " + c.privilege);
        InProcess(*c.process, [&] {
            // Enabling a privilege the token lacks still returns TRUE; only the last error
            // differs.
            EXPECT_EQ(SetPrivilege(TOKEN_ADJUST_PRIVILEGES, c.privilege, true),
                      std::make_pair(TRUE, c.error));
            // Confirms the token itself agrees with the error the call reported.
            EXPECT_EQ(PrivilegeEnabled(*c.process, c.privilege), c.error == ERROR_SUCCESS);
            HANDLE token = nullptr;
            // A second handle with query access, which GetTokenInformation requires.
            ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
            TOKEN_ELEVATION elevation{};
            DWORD length = 0;
            ASSERT_TRUE(
                GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length));
            // The reported elevation matches how the process was started.
            EXPECT_EQ(elevation.TokenIsElevated, c.process->Elevated() ? 1u : 0u);
            CloseHandle(token);
        });
    }
}

// What a started program's token says: "elevated" or "standard".
std::string* gStartedAs = nullptr;
// The started program's entry function; it reports through gStartedAs because its result is
// checked only after the run ends.
DWORD ReportElevation(const std::string&) {
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    // Results are not checked; since elevation starts zeroed, a failed call reports "standard".
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length);
    CloseHandle(token);
    *gStartedAs = elevation.TokenIsElevated ? "elevated" : "standard";
    return 0;
}

TEST_F(TokenTest, RunasElevatesWhenThePromptSaysYesAndOpenKeepsTheStartersToken) {
    std::string startedAs;
    // Points the global at this test's local string; it is reset at the end so nothing writes
    // through it afterwards.
    gStartedAs = &startedAs;
    machine_.images().AddProgram("report.exe", &ReportElevation);
    const struct {
        const char* verb;
        bool consent;
        bool started;
        const char* as;
    } cases[] = {
        {"open", true, true, "standard"},
        {"runas", true, true, "elevated"},
        {"runas", false, false, ""},  // the prompt answered no
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + (c.consent ? ", consent" : ", no consent"));
        // Cleared per case so a program that never starts leaves the empty string that case
        // expects.
        startedAs.clear();
        // How the session answers the elevation prompt in this case.
        machine_.session().SetConsentGranted(c.consent);
        // A fresh non-elevated starter per case, so "open" shows the started program keeps a
        // standard token.
        Process& starter = machine_.NewProcess("starter.exe", ProcessOptions{.elevated = false});
        InProcess(starter, [&] {
            SHELLEXECUTEINFOA info{sizeof info};
            // Asks for the process handle so the test can wait for the program before reading
            // startedAs.
            info.fMask = SEE_MASK_NOCLOSEPROCESS;
            info.lpVerb = c.verb;
            info.lpFile = "report.exe";
            EXPECT_EQ(ShellExecuteExA(&info), c.started ? TRUE : FALSE);
            if (!c.started) {
                // A refused prompt fails with ERROR_CANCELLED and leaves no process handle to
                // close.
                EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
                EXPECT_EQ(info.hProcess, nullptr);
                return;
            }
            // Waiting ensures ReportElevation has written its answer before the check after the
            // run.
            WaitForSingleObject(info.hProcess, INFINITE);
            CloseHandle(info.hProcess);
        });
        EXPECT_EQ(startedAs, c.as);
    }
    gStartedAs = nullptr;
}

}  // namespace
}  // namespace platform
