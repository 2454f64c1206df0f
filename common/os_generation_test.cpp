#include "common/os_generation.h"

#include <gtest/gtest.h>

#include "platform/machine/machine.h"

namespace {

using platform::FindWindowsRelease;
using platform::Machine;
using platform::MachineOptions;

std::optional<OsGeneration> QueryOn(std::string_view releaseName) {
    const platform::WindowsRelease* release = FindWindowsRelease(releaseName);
    EXPECT_NE(release, nullptr) << releaseName;
    if (release == nullptr) return std::nullopt;
    Machine machine(MachineOptions{.os = *release});
    std::optional<OsGeneration> result;
    EXPECT_TRUE(machine.Run([&] { result = QueryOsGeneration(); }).Ok());
    return result;
}

// Every row of the generation table, asked of a machine of that release.
TEST(OsGeneration, EveryReleaseHasItsIndexAndFlag) {
    struct Case {
        std::string_view release;
        int index;
        bool is32Bit;
    };
    const Case cases[] = {
        {"2000", 12, true},         // 5.0: too old to tell apart, either product
        {"2000-server", 12, true},  //
        {"xp", 0, true},            // 5.1
        {"xp-x64", 0, true},        // 5.2 workstation on AMD64: XP's paths, and still 32-bit
        {"2003", 1, true},          // 5.2 server
        {"2003-x64", 1, true},      // 5.x never looks at the processor for the flag
        {"vista", 2, true},         //
        {"vista-x64", 2, false},    //
        {"2008", 3, true},          //
        {"2008-x64", 3, false},     //
        {"7", 4, true},             //
        {"7-x64", 4, false},        //
        {"2008r2", 5, false},       //
        {"2008r2-ia64", 5, false},  // IA64 is 64-bit too
        {"8", 6, true},             //
        {"8-x64", 6, false},        //
        {"2012", 8, false},         // 6.2 server: 8, not 7
        {"8.1", 7, true},           //
        {"8.1-x64", 7, false},      //
        {"2012r2", 9, false},       //
        {"2012r2-dc", 9, false},    // a domain controller counts as a server
        {"10-preview", 12, false},  // 6.4 is no row of the table
        {"10", 10, true},           //
        {"10-x64", 10, false},      //
        {"11-x64", 10, false},      // still reports 10.0
        {"2016", 11, false},        //
        {"2019", 11, false},        //
    };
    for (const Case& c : cases) {
        const std::optional<OsGeneration> generation = QueryOn(c.release);
        ASSERT_TRUE(generation.has_value()) << c.release;
        EXPECT_EQ(generation->index, c.index) << c.release;
        EXPECT_EQ(generation->is32Bit, c.is32Bit) << c.release;
    }
}

// The ASIO driver and the co-installer's 32-bit build run as 32-bit processes: they
// still learn that the machine is 64-bit.
TEST(OsGeneration, AThirtyTwoBitProcessLearnsTheMachinesBitness) {
    Machine machine(MachineOptions{.os = *FindWindowsRelease("7-x64")});
    platform::Process& process = machine.NewProcess("PkgCoInst.exe", {.wow64 = true});
    std::optional<OsGeneration> generation;
    ASSERT_TRUE(machine.RunIn(process, [&] { generation = QueryOsGeneration(); }).Ok());
    ASSERT_TRUE(generation.has_value());
    EXPECT_EQ(generation->index, 4);
    EXPECT_FALSE(generation->is32Bit);
}

TEST(OsGeneration, TheQueryFailsOutsideTheNtFamilyAndBeforeVersionFive) {
    EXPECT_FALSE(QueryOn("nt4").has_value());
    EXPECT_FALSE(QueryOn("98").has_value());
}

// Versions no release of the platform reports.
TEST(OsGeneration, VersionsOutsideTheTableAreIndexTwelve) {
    struct Case {
        ULONG major, minor;
        UCHAR productType;
        USHORT architecture;
        int index;
        bool is32Bit;
    };
    const Case cases[] = {
        {5, 3, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 12, true},  // 5.x stays 32-bit
        {5, 2, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_IA64, 1, true},         // only AMD64 gives 0
        {5, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_IA64, 1, true},
        {7, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 12, true},
        {10, 1, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_AMD64, 12, false},
        {11, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 12, false},
    };
    for (const Case& c : cases) {
        const OsGeneration generation =
            ClassifyOsGeneration(c.major, c.minor, c.productType, c.architecture);
        EXPECT_EQ(generation.index, c.index) << c.major << "." << c.minor;
        EXPECT_EQ(generation.is32Bit, c.is32Bit) << c.major << "." << c.minor;
    }
}

}  // namespace
