// RegSvr32.exe started as Windows programs start it: a small server registered and
// unregistered, and the exit code of each way it can fail.
#include "platform/com/regsvr32.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/com.h"
#include "platform/registry/win_registry.h"
#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// The class key, CLSID\{guid}, that the fake server writes and removes under HKEY_CLASSES_ROOT and
// that Registered() probes.
const std::string kClassKey =
    "CLSID\\" + GuidToRegistryString(GuidLiteral("{0E5A7C3B-94D1-4A2F-8B61-3C0D2E1F4A70}"));

// The server's own registration: its class key under HKEY_CLASSES_ROOT.
HRESULT RegisterServer() {
    HKEY key = nullptr;
    const LSTATUS status =
        RegCreateKeyExA(HKEY_CLASSES_ROOT, (kClassKey + "\\InprocServer32").c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // For a process that may not create the key, the Win32 error becomes a failing HRESULT, such
    // as ERROR_ACCESS_DENIED (5) becoming 0x80070005, which RegSvr32 reports as
    // kRegSvr32EntryFailed.
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const char path[] = "C:\\Windows\\System32\\selfreg.dll";
    // sizeof path counts the terminating NUL, which REG_SZ data includes.
    RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(key);
    return S_OK;
}

HRESULT UnregisterServer() {
    // The InprocServer32 subkey goes first: RegDeleteKeyA does not delete a key that still has
    // subkeys.
    const LSTATUS first =
        RegDeleteKeyA(HKEY_CLASSES_ROOT, (kClassKey + "\\InprocServer32").c_str());
    const LSTATUS second = RegDeleteKeyA(HKEY_CLASSES_ROOT, kClassKey.c_str());
    // Both deletions fail when nothing is registered, so /u on a clean machine answers
    // SELFREG_E_CLASS and RegSvr32 exits with kRegSvr32EntryFailed.
    return first == ERROR_SUCCESS && second == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

class RegSvr32Test : public testing::UserProcessTest {
  protected:
    RegSvr32Test() {
        // Gives the machine an image named selfreg.dll whose two exports are the functions above,
        // so RegSvr32's LoadLibraryA and GetProcAddress reach them inside the test.
        machine_.images().AddLibrary(
            "selfreg.dll",
            {.exports = {{"DllRegisterServer", reinterpret_cast<FARPROC>(&RegisterServer)},
                         {"DllUnregisterServer", reinterpret_cast<FARPROC>(&UnregisterServer)}}});
    }

    // Runs RegSvr32 with `arguments` from a process of `elevated` rights and gives its
    // exit code.
    DWORD RegSvr32(const std::string& arguments, bool elevated = true) {
        // Returned unchanged when CreateProcessA fails, since ASSERT_TRUE then returns from the
        // lambda before GetExitCodeProcess runs.
        DWORD exitCode = 0xDEAD;
        Process& starter = machine_.NewProcess("setup.exe", ProcessOptions{.elevated = elevated});
        InProcess(starter, [&] {
            // Non-const because CreateProcessA takes the command line as a writable buffer.
            std::string line = "RegSvr32.exe " + arguments;
            PROCESS_INFORMATION started{};
            STARTUPINFOA startup{sizeof startup};
            ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                       nullptr, &startup, &started));
            // Waits for the child to end, so the exit code read next is final rather than
            // STILL_ACTIVE.
            WaitForSingleObject(started.hProcess, INFINITE);
            GetExitCodeProcess(started.hProcess, &exitCode);
            CloseHandle(started.hProcess);
            CloseHandle(started.hThread);
        });
        return exitCode;
    }
    bool Registered() {
        bool found = false;
        In([&] {
            HKEY key = nullptr;
            found = RegOpenKeyExA(HKEY_CLASSES_ROOT, (kClassKey + "\\InprocServer32").c_str(), 0,
                                  KEY_READ, &key) == ERROR_SUCCESS;
            if (found) RegCloseKey(key);
        });
        return found;
    }
};

TEST_F(RegSvr32Test, RegistersAndUnregistersASmallServer) {
    // The quoted path stays one word despite its spaces, and /s after the name still counts.
    EXPECT_EQ(RegSvr32("\"C:\\Program Files\\Self Reg\\selfreg.dll\" /s"), kRegSvr32Ok);
    EXPECT_TRUE(Registered());
    EXPECT_EQ(RegSvr32("/u \"C:\\Program Files\\Self Reg\\selfreg.dll\" /s"), kRegSvr32Ok);
    EXPECT_FALSE(Registered());
    // Neither silent run may have written any RegSvr32 trace line.
    EXPECT_TRUE(TraceWith("RegSvr32").empty());  // silent
    // Not silent: it tells how it went.
    EXPECT_EQ(RegSvr32("selfreg.dll"), kRegSvr32Ok);
    EXPECT_EQ(TraceWith("RegSvr32: DllRegisterServer in selfreg.dll succeeded.").size(), 1u);
}

TEST_F(RegSvr32Test, EachFailureHasItsExitCode) {
    const struct {
        const char* arguments;
        bool elevated;
        DWORD exitCode;
    } cases[] = {
        {"/s", true, kRegSvr32BadArguments},                // no DLL named
        {"/x selfreg.dll", true, kRegSvr32BadArguments},    // an option not offered
        {"/s missing.dll", true, kRegSvr32LoadFailed},      // no such image
        {"/s ksuser.dll", true, kRegSvr32NoEntry},          // no DllRegisterServer
        {"/u /s selfreg.dll", true, kRegSvr32EntryFailed},  // nothing to unregister
        {"/s selfreg.dll", false, kRegSvr32EntryFailed},    // a standard user: denied
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(RegSvr32(c.arguments, c.elevated), c.exitCode);
        // No failing run may leave the InprocServer32 key behind, so each case also starts
        // unregistered.
        EXPECT_FALSE(Registered());
    }
}

TEST(CommandLine, SplitsAsWindowsDoes) {
    EXPECT_EQ(SplitCommandLine("RegSvr32.exe /u \"C:\\Program Files\\a b.dll\"  /s"),
              (std::vector<std::string>{"RegSvr32.exe", "/u", "C:\\Program Files\\a b.dll", "/s"}));
    // An empty pair of quotes still makes a word, while spaces alone make none.
    EXPECT_EQ(SplitCommandLine("a \"\" b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(SplitCommandLine("   ").empty());
}

}  // namespace
}  // namespace platform
