// The status block between processes: ASIO hosts with driver objects and the control
// panel, each mapping the same named block.
#include "asio/status_block_mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "asio/asio_settings.h"
#include "asio/status_block.h"
#include "platform/machine/machine.h"
#include "platform/registry/win_registry.h"
#include "platform/win32/windows.h"

namespace {

using platform::Machine;
using platform::Process;

constexpr GUID kDriver = platform::GuidLiteral("{5D0B4AE1-0000-4000-8000-000000000001}");
constexpr GUID kOtherDriver = platform::GuidLiteral("{5D0B4AE1-0000-4000-8000-000000000002}");

// gtest builds the fixture anew for each test, so each test starts with a fresh Machine and its
// own processes.
class StatusBlockMappingTest : public ::testing::Test {
  protected:
    // Runs body inside the process on the machine and fails the test, printing the outcome, when
    // the run is not Ok. The ASSERT returns only from In.
    void In(Process& process, std::function<void()> body) {
        const platform::RunOutcome outcome = machine_.RunIn(process, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    // Writes one DWORD under the key the ASIO settings are read from, creating the key if needed.
    // It must run before the block is created, because the creator loads settings then.
    static void StoreDword(const char* name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\ASIO\\Kaldrit_Hi-Fi", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
        RegCloseKey(key);
    }

    Machine machine_;
};

TEST_F(StatusBlockMappingTest, TheFirstHostCreatesTheBlockAndThePanelSeesItsDriver) {
    Process& host = machine_.NewProcess("host.exe");
    Process& panel = machine_.NewProcess("BrenloHDACPLUI.exe");
    // Mappings a test keeps between its steps are closed in their process at the end.
    auto hostBlock = std::make_unique<CStatusBlockMapping>();
    // The host opens first, so it creates the block and loads the stored settings. That is why
    // 48000 comes back and the claim on the fresh block succeeds.
    In(host, [&] {
        StoreDword("SampleRate", 48000);
        StoreDword("BufferSize", 1000);
        EXPECT_EQ(OpenStatusBlockForDriver(*hostBlock), 48000u);
        ASSERT_NE(hostBlock->Block(), nullptr);
        EXPECT_TRUE(ClaimStatusBlock(hostBlock->Block(), kDriver));
        EXPECT_TRUE(PublishDriverName(hostBlock->Block(), kDriver, "Kaldrit Hi-Fi"));
    });
    // The host has already set the settings-loaded flag, so the panel's load leaves the host's
    // 1000 in place.
    In(panel, [&] {
        CStatusBlockMapping panelBlock;
        OpenStatusBlockForPanel(panelBlock);
        EXPECT_EQ(panelBlock.Open(), CStatusBlockMapping::Opened::kExisting);
        const StatusBlockSnapshot seen = ReadStatusBlock(panelBlock.Block());
        EXPECT_EQ(seen.check, StatusBlockCheck::kValid);
        EXPECT_EQ(seen.owner, kDriver);
        EXPECT_EQ(seen.driverState, kAsioStateLoaded);
        EXPECT_EQ(seen.driverName, "Kaldrit Hi-Fi");
        EXPECT_EQ(seen.bufferSize100us, 1000u) << "loaded by the host that created it";
        // The host's claim and name write raised changed without a show request, which polls as a
        // refresh.
        EXPECT_EQ(PollPanelRequests(panelBlock.Block()), PanelRequest::kRefresh);
        WriteUserBufferSize(panelBlock.Block(), 50);
        RequestAsioReset(panelBlock.Block());
    });
    In(host, [&] {
        // The panel's 50, in 100 us units, is scaled by 1000 into 100 ns units: 50,000.
        const std::optional<DriverChoices> choices = ReadDriverChoices(hostBlock->Block(), kDriver);
        ASSERT_TRUE(choices.has_value());
        EXPECT_EQ(choices->periodLength100ns, 50'000u) << "the panel's 5 ms";
        EXPECT_TRUE(TakeResetRequest(hostBlock->Block(), kDriver));
        hostBlock.reset();
    });
}

TEST_F(StatusBlockMappingTest, ASecondDriverIsRefusedUntilTheFirstReleasesTheBlock) {
    Process& firstHost = machine_.NewProcess("first-host.exe");
    Process& secondHost = machine_.NewProcess("second-host.exe");
    auto first = std::make_unique<CStatusBlockMapping>();
    auto second = std::make_unique<CStatusBlockMapping>();
    In(firstHost, [&] {
        OpenStatusBlockForDriver(*first);
        ASSERT_TRUE(ClaimStatusBlock(first->Block(), kDriver));
    });
    In(secondHost, [&] {
        // The block already exists, so this host did not create it and gets no settings; a second
        // Open returns the cached kExisting.
        EXPECT_EQ(OpenStatusBlockForDriver(*second), std::nullopt) << "it did not create it";
        EXPECT_EQ(second->Open(), CStatusBlockMapping::Opened::kExisting);
        // kDriver holds the block, so claims and state writes under another class id are refused.
        // The current rate is exempt from the owner rule.
        EXPECT_FALSE(ClaimStatusBlock(second->Block(), kOtherDriver));
        EXPECT_FALSE(PublishDriverState(second->Block(), kOtherDriver, kAsioStateRunning));
        EXPECT_TRUE(PublishCurrentRate(second->Block(), 96000)) << "the rate is anyone's";
    });
    In(firstHost, [&] {
        EXPECT_EQ(ReadStatusBlock(first->Block()).currentRateHz, 96000u);
        EXPECT_EQ(ReadStatusBlock(first->Block()).driverState, kAsioStateLoaded);
        // Release frees the state and clears the owner, which lets the second host claim the block
        // next.
        EXPECT_TRUE(ReleaseStatusBlock(first->Block(), kDriver));
        first.reset();
    });
    In(secondHost, [&] {
        EXPECT_EQ(ReadStatusBlock(second->Block()).driverState, kAsioStateFree);
        EXPECT_TRUE(ClaimStatusBlock(second->Block(), kOtherDriver));
        second.reset();
    });
}

TEST_F(StatusBlockMappingTest, AMappingSmallerThanTheBlockIsNoBlock) {
    Process& intruder = machine_.NewProcess("intruder.exe");
    Process& host = machine_.NewProcess("host.exe");
    In(intruder, [&] {
        // Only 16 bytes under the block's name: the host can open the mapping by name but cannot
        // map a 344-byte view of it.
        ASSERT_NE(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16,
                                     kStatusBlockName),
                  nullptr);
    });
    In(host, [&] {
        CStatusBlockMapping block;
        EXPECT_EQ(OpenStatusBlockForDriver(block), std::nullopt);
        // kNone means no block: Block() is null and the writers refuse it.
        EXPECT_EQ(block.Open(), CStatusBlockMapping::Opened::kNone);
        EXPECT_EQ(block.Block(), nullptr);
        EXPECT_FALSE(ClaimStatusBlock(block.Block(), kDriver)) << "the driver runs without one";
    });
}

// Once its only process has unmapped and closed the block, the named mapping is gone. A later
// process then creates and zeroes a new one, with no owner.
TEST_F(StatusBlockMappingTest, TheBlockGoesWithItsLastProcessAndTheNextOneStartsAfresh) {
    Process& host = machine_.NewProcess("host.exe");
    In(host, [&] {
        CStatusBlockMapping block;
        ASSERT_EQ(block.Open(), CStatusBlockMapping::Opened::kCreated);
        ClaimStatusBlock(block.Block(), kDriver);
    });  // the mapping is closed and unmapped here
    Process& later = machine_.NewProcess("later.exe");
    In(later, [&] {
        CStatusBlockMapping block;
        EXPECT_EQ(block.Open(), CStatusBlockMapping::Opened::kCreated);
        EXPECT_FALSE(IsStatusBlockOwnedBy(block.Block(), kDriver));
    });
}

}  // namespace
