/*
 * Checks the version and lookup calls against machines created as named releases. It covers the
 * record-size rule on 7-x64, the 98 family's refusal of the extended record, which releases export
 * GetNativeSystemInfo, and which architecture a WOW64 process sees from each system-info call.
 */
#include "platform/win32/version.h"

#include <gtest/gtest.h>

#include "platform/machine/machine.h"

namespace {

using platform::FindWindowsRelease;
using platform::Machine;
using platform::MachineOptions;

// Runs `body` on a machine created as the named release.
template <typename Body>
void OnRelease(std::string_view name, Body body) {
    const platform::WindowsRelease* release = FindWindowsRelease(name);
    // An ASSERT inside this void helper returns from it early, so an unknown release name fails
    // without running the body.
    ASSERT_NE(release, nullptr) << name;
    Machine machine(MachineOptions{.os = *release});
    // Run executes the body on the new machine, and a failed outcome fails the test.
    ASSERT_TRUE(machine.Run(body).Ok());
}

TEST(Version, TheRecordSizeSaysWhichRecordIsFilledAndAWrongOneIsRefused) {
    OnRelease("7-x64", [] {
        OSVERSIONINFOEXA extended{};
        extended.dwOSVersionInfoSize = sizeof(extended);
        ASSERT_TRUE(GetVersionExA(&extended));
        EXPECT_EQ(extended.dwMajorVersion, 6u);
        EXPECT_EQ(extended.dwMinorVersion, 1u);
        // 7-x64 reports 6.1 build 7601 as an NT workstation.
        EXPECT_EQ(extended.dwBuildNumber, 7601u);
        EXPECT_EQ(extended.dwPlatformId, VER_PLATFORM_WIN32_NT);
        EXPECT_EQ(extended.wProductType, VER_NT_WORKSTATION);

        OSVERSIONINFOA plain{};
        plain.dwOSVersionInfoSize = sizeof(plain);
        ASSERT_TRUE(GetVersionExA(&plain));
        EXPECT_EQ(plain.dwMajorVersion, 6u);

        OSVERSIONINFOEXA wrongSize{};
        // 148 against the record's real 156 bytes is refused, and the zero-initialised record
        // stays zero.
        wrongSize.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);  // an extended record, mislabelled
        EXPECT_FALSE(GetVersionExA(&wrongSize));
        EXPECT_EQ(wrongSize.dwMajorVersion, 0u) << "a refused record is left alone";
    });
}

TEST(Version, TheNinetyEightFamilyKnowsOnlyThePlainRecord) {
    OnRelease("98", [] {
        OSVERSIONINFOEXA extended{};
        extended.dwOSVersionInfoSize = sizeof(extended);
        // 98's platform is not NT, so the extended record is refused even with the right size.
        EXPECT_FALSE(GetVersionExA(&extended));
        OSVERSIONINFOA plain{};
        plain.dwOSVersionInfoSize = sizeof(plain);
        ASSERT_TRUE(GetVersionExA(&plain));
        EXPECT_EQ(plain.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
    });
}

TEST(Version, GetNativeSystemInfoIsExportedFromXpOn) {
    struct Case {
        std::string_view release;
        bool exported;
    };
    // 2000 is NT 5.0, one minor version below XP; 98 is not NT at all.
    const Case cases[] = {{"2000", false}, {"xp", true}, {"7-x64", true}, {"98", false}};
    for (const Case& c : cases) {
        OnRelease(c.release, [&] {
            // Upper case checks that the module name match ignores ASCII case.
            HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
            ASSERT_NE(kernel32, nullptr);
            EXPECT_EQ(GetProcAddress(kernel32, "GetNativeSystemInfo") != nullptr, c.exported)
                << c.release;
            EXPECT_NE(GetProcAddress(kernel32, "GetSystemInfo"), nullptr);
            EXPECT_EQ(GetProcAddress(kernel32, "NoSuchExport"), nullptr);
            // GetModuleHandleA gives null for user32, and a lookup on that null module yields no
            // export.
            EXPECT_EQ(GetProcAddress(GetModuleHandleA("user32.dll"), "GetSystemInfo"), nullptr);
        });
    }
}

TEST(Version, AThirtyTwoBitProgramSeesAnX86ProcessorUnlessItAsksForTheNativeOne) {
    // One machine serves both cases, each run in a new process.
    Machine machine(MachineOptions{.os = *FindWindowsRelease("7-x64")});
    struct Case {
        bool wow64;
        USHORT seen;
    };
    for (const Case c :
         {Case{true, PROCESSOR_ARCHITECTURE_INTEL}, Case{false, PROCESSOR_ARCHITECTURE_AMD64}}) {
        platform::Process& process = machine.NewProcess("host.exe", {.wow64 = c.wow64});
        ASSERT_TRUE(machine
                        .RunIn(process,
                               [&] {
                                   SYSTEM_INFO info{};
                                   GetSystemInfo(&info);
                                   EXPECT_EQ(info.wProcessorArchitecture, c.seen) << c.wow64;
                                   GetNativeSystemInfo(&info);
                                   EXPECT_EQ(info.wProcessorArchitecture,
                                             PROCESSOR_ARCHITECTURE_AMD64);
                               })
                        .Ok());
    }
}

}  // namespace
