/*
 * Checks the status block functions on blocks held in local memory. It covers the creator's
 * zeroing and magic, the owner rule and its exempt writes, claim and release, name bounds,
 * one-time settings loading, the driver's reading of the user's choices, DoP flags, panel polling,
 * reset requests and reads of hostile bytes. Each write group is compared byte for byte with a
 * block changed by hand, so a write that touches any other field fails. ClaimedBlock builds the
 * common starting state.
 */
#include "asio/status_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace {

constexpr GUID kOurs = platform::GuidLiteral("{11111111-2222-3333-4444-555555555555}");
constexpr GUID kTheirs = platform::GuidLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

// The offset asserts leave no padding in the block, so comparing every byte is the same as
// comparing every field.
bool SameBytes(const AsioStatusBlock& a, const AsioStatusBlock& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// A block as the creator leaves it, claimed by `owner`, with `changed` already consumed.
AsioStatusBlock ClaimedBlock(const GUID& owner) {
    AsioStatusBlock block;
    InitializeStatusBlock(&block);
    EXPECT_TRUE(ClaimStatusBlock(&block, owner));
    // ClaimStatusBlock raises changed, so it is cleared here; each test can then tell whether the
    // step under test raised it.
    block.changed = 0;
    return block;
}

TEST(StatusBlock, TheCreatorZeroesTheBlockAndWritesTheMagic) {
    AsioStatusBlock block;
    // With 0xA5 in every byte, any byte InitializeStatusBlock fails to zero shows up as non-zero.
    std::memset(&block, 0xA5, sizeof(block));
    InitializeStatusBlock(&block);
    EXPECT_EQ(block.magic, kStatusBlockMagic);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
    for (std::size_t i = 4; i < sizeof(block); ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;
    // Stored little-endian, the magic 0x20130107 has its low byte 0x07 first and its high byte
    // 0x20 last.
    EXPECT_EQ(bytes[0], 0x07) << "little-endian magic";
    EXPECT_EQ(bytes[3], 0x20);
}

// Each write group of the driver, with what it writes on a block the driver owns. Groups
// under the owner rule write nothing on another driver's block; the exempt ones (current
// rate, current bits, the controlPanel request) write on any valid block. No group writes
// on a block without the magic.
TEST(StatusBlock, EachDriverWriteGroupFollowsTheWriteRule) {
    // ownerRule says whether the write needs the block to be owned by kOurs. expect makes the same
    // change by hand on a copy of the starting block.
    struct Case {
        const char* event;
        bool ownerRule;
        std::function<bool(AsioStatusBlock*)> write;
        std::function<void(AsioStatusBlock&)> expect;  // applied to the block before
    };
    const Case cases[] = {
        {"attach succeeded", true,
         [](AsioStatusBlock* b) { return PublishDriverName(b, kOurs, "Kaldrit Hi-Fi"); },
         [](AsioStatusBlock& b) { std::strcpy(b.driverName, "Kaldrit Hi-Fi"); }},
        {"init, first group", true,
         [](AsioStatusBlock* b) { return PublishInitValues(b, kOurs, 100, 48000, 24); },
         [](AsioStatusBlock& b) {
             b.buffer = 100;
             b.currentRateHz = 48000;
             b.currentBits = 24;
         }},
        {"init, last group", true,
         [](AsioStatusBlock* b) { return PublishInitialized(b, kOurs, 0x1FF, 0x0E); },
         [](AsioStatusBlock& b) {
             // 0x1FF marks rate-table entries 0 to 8, and 0x0E sets bits 1, 2 and 3: the 16, 24
             // and 32-bit depths.
             b.driverState = kAsioStateInitialized;
             b.supportedRateMask = 0x1FF;
             b.supportedBitDepthMask = 0x0E;
         }},
        {"setSampleRate", false, [](AsioStatusBlock* b) { return PublishCurrentRate(b, 88200); },
         [](AsioStatusBlock& b) { b.currentRateHz = 88200; }},
        {"getChannelInfo at a DSD rate", false,
         [](AsioStatusBlock* b) { return PublishCurrentBits(b, 32); },
         [](AsioStatusBlock& b) { b.currentBits = 32; }},
        {"createBuffers at DSD128", true,
         [](AsioStatusBlock* b) {
             // The buffer is 882 frames of native DSD128, so dsd256 stays zero. dopOn16Bit is
             // already zero, so clearing it changes no byte.
             return PublishPrepared(
                 b, kOurs, 882,
                 {.dsdActive = true, .dsd128 = true, .dsd256 = false, .nativeDsd = true});
         },
         [](AsioStatusBlock& b) {
             b.driverState = kAsioStatePrepared;
             b.buffer = 882;
             b.dsdActive = b.dsd128 = b.nativeDsd = 1;
         }},
        {"start", true,
         [](AsioStatusBlock* b) { return PublishDriverState(b, kOurs, kAsioStateRunning); },
         [](AsioStatusBlock& b) { b.driverState = kAsioStateRunning; }},
        {"controlPanel", false, [](AsioStatusBlock* b) { return RequestShowPanel(b); },
         [](AsioStatusBlock& b) { b.showPanelRequest = 1; }},
        {"destruction", true, [](AsioStatusBlock* b) { return ReleaseStatusBlock(b, kOurs); },
         [](AsioStatusBlock& b) {
             b.driverState = kAsioStateFree;
             b.owner = GUID_NULL;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);

        AsioStatusBlock ours = ClaimedBlock(kOurs);
        AsioStatusBlock expected = ours;
        c.expect(expected);
        // Every accepted write group raises changed, so the expected block carries it on top of
        // the group's own fields.
        expected.changed = 1;
        EXPECT_TRUE(c.write(&ours));
        EXPECT_TRUE(SameBytes(ours, expected));

        AsioStatusBlock theirs = ClaimedBlock(kTheirs);
        expected = theirs;
        // On another driver's block, only the exempt groups write and report success. The others
        // must leave every byte as it was.
        if (!c.ownerRule) {
            c.expect(expected);
            expected.changed = 1;
        }
        EXPECT_EQ(c.write(&theirs), !c.ownerRule);
        EXPECT_TRUE(SameBytes(theirs, expected)) << "another driver's block";

        AsioStatusBlock foreign = ClaimedBlock(kOurs);
        // Any value other than the magic marks a block that was never set up, and no group, exempt
        // or not, writes on it.
        foreign.magic = 0x20130108;
        const AsioStatusBlock before = foreign;
        EXPECT_FALSE(c.write(&foreign));
        EXPECT_TRUE(SameBytes(foreign, before)) << "a block without the magic";

        EXPECT_FALSE(c.write(nullptr)) << "no view";
    }
}

TEST(StatusBlock, TheFirstDriverClaimsAFreeBlockAndASecondIsRefusedUntilRelease) {
    AsioStatusBlock block;
    InitializeStatusBlock(&block);
    ASSERT_TRUE(ClaimStatusBlock(&block, kOurs));
    EXPECT_EQ(block.owner, kOurs);
    EXPECT_EQ(block.driverState, kAsioStateLoaded);
    EXPECT_EQ(block.changed, 1u);

    EXPECT_FALSE(ClaimStatusBlock(&block, kTheirs));
    EXPECT_EQ(block.owner, kOurs);
    EXPECT_TRUE(ClaimStatusBlock(&block, kOurs)) << "objects of one registration share it";

    EXPECT_FALSE(ReleaseStatusBlock(&block, kTheirs)) << "only the owner releases";
    ASSERT_TRUE(ReleaseStatusBlock(&block, kOurs));
    EXPECT_FALSE(IsStatusBlockOwnedBy(&block, kOurs)) << "the other object stops publishing";
    EXPECT_TRUE(ClaimStatusBlock(&block, kTheirs));
}

TEST(StatusBlock, ADriverNameAlwaysKeepsItsTerminator) {
    struct Case {
        std::size_t length;
        std::size_t kept;
    };
    // The field holds 256 chars, so at most 255 are kept, leaving room for the terminator: 0 and
    // 255 pass whole, while 256 and 300 are cut to 255.
    const Case cases[] = {{0, 0}, {255, 255}, {256, 255}, {300, 255}};
    for (const Case& c : cases) {
        AsioStatusBlock block = ClaimedBlock(kOurs);
        std::memset(block.driverName, 'x', sizeof(block.driverName));  // an older, longer name
        const std::string name(c.length, 'n');
        ASSERT_TRUE(PublishDriverName(&block, kOurs, name));
        // The 'x' bytes past a shorter name must not show up here, so a terminator has to be
        // written right after the kept characters.
        const StatusBlockSnapshot snapshot = ReadStatusBlock(&block);
        EXPECT_TRUE(snapshot.driverNameTerminated) << c.length;
        EXPECT_EQ(snapshot.driverName, std::string(c.kept, 'n')) << c.length;
        EXPECT_EQ(block.dsdActive, 0u) << "nothing beyond the name is touched";
    }
}

TEST(StatusBlock, SettingsAreLoadedIntoTheBlockOnce) {
    AsioStatusBlock block;
    InitializeStatusBlock(&block);
    EXPECT_FALSE(LoadedBlockSettings(&block).has_value());

    // Only the first two of the four values, the buffer length and the bit depth, are read back
    // below.
    ASSERT_TRUE(LoadSettingsIntoBlock(&block, {100, 16, 2, 2}, /*announce=*/false));
    EXPECT_EQ(block.settingsLoaded, 1u);
    EXPECT_EQ(block.changed, 0u) << "the panel loads without announcing";

    WriteUserBufferSize(&block, 50);
    // settingsLoaded is already 1, so this load is refused and changes nothing: the panel's 50 and
    // the first loader's 16 stay.
    EXPECT_FALSE(LoadSettingsIntoBlock(&block, {1000, 24, 2, 14}, /*announce=*/true))
        << "a later loader keeps the user's choice";
    const std::optional<BlockSettings> settings = LoadedBlockSettings(&block);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->bufferSize100us, 50u);
    EXPECT_EQ(settings->bitsPerSample, 16u);

    AsioStatusBlock fresh;
    InitializeStatusBlock(&fresh);
    ASSERT_TRUE(LoadSettingsIntoBlock(&fresh, {1000, 24, 2, 14}, /*announce=*/true));
    EXPECT_EQ(fresh.changed, 1u) << "the driver announces what it loaded";
}

TEST(StatusBlock, TheDriverTakesBufferLengthsItOffersAndTheDefaultForOthers) {
    struct Case {
        ULONG bufferSize100us;
        ULONGLONG periodLength100ns;
    };
    // Lengths from 20 to 6000 are scaled by 1000 into 100 ns units, so 100 becomes 100,000.
    // Anything outside that range, 0 included, gives 0 and leaves the driver its own default.
    const Case cases[] = {
        {100, 100'000},     // 10 ms
        {20, 20'000},       // 2 ms, the shortest buffer
        {6000, 6'000'000},  // 600 ms, the longest
        {0, 0},             // nothing chosen: the driver's 10 ms default
        {19, 0},            // shorter than any buffer
        {6001, 0},          // longer than any buffer
        {0xFFFFFFFF, 0},    // another process's garbage
    };
    for (const Case& c : cases) {
        AsioStatusBlock block = ClaimedBlock(kOurs);
        block.bufferSize100us = c.bufferSize100us;
        // 8 is not one of the block's depths, yet it is handed on as written; the driver decides
        // which depth it supports.
        block.bitsPerSample = 8;
        const std::optional<DriverChoices> choices = ReadDriverChoices(&block, kOurs);
        ASSERT_TRUE(choices.has_value());
        EXPECT_EQ(choices->periodLength100ns, c.periodLength100ns) << c.bufferSize100us;
        EXPECT_EQ(choices->bitsPerSample, 8u) << "the driver chooses a depth it supports";
        EXPECT_FALSE(ReadDriverChoices(&block, kTheirs).has_value()) << "not their block";
    }
}

TEST(StatusBlock, TheBitDepthMaskKeepsOnlyItsThreeBits) {
    AsioStatusBlock block = ClaimedBlock(kOurs);
    // Of bits 1 to 3, 0xF5 sets only bit 2, so the mask reduces to 0x04 and every other bit is
    // dropped.
    block.supportedBitDepthMask = 0xFFFFFFF5;  // 24-bit among undefined bits
    EXPECT_EQ(OwnedBitDepthMask(&block, kOurs), 0x04u);
    EXPECT_EQ(OwnedBitDepthMask(&block, kTheirs), std::nullopt);
}

TEST(StatusBlock, DopDetectionAnnouncesOnlyWhatChanged) {
    struct Step {
        bool recognised;
        ULONG bits;
        bool changed;  // whether the step set the changed flag
        ULONG dsdActive, dopOn16Bit, dsd128;
    };
    // changed is raised only when one of the three flags takes a new value. dsd128 follows
    // dsdActive because the rate is 352800 Hz. A recognised 24 or 32-bit stream clears dopOn16Bit,
    // but the flag stays when DoP stops.
    const Step steps[] = {
        {true, 24, true, 1, 0, 1},    // first recognition at 352800 Hz: DSD128
        {true, 24, false, 1, 0, 1},   // the same again: nothing new
        {true, 16, true, 1, 1, 1},    // 16-bit DoP: the warning flag
        {false, 16, true, 0, 1, 0},   // no longer DoP; the warning stays
        {false, 24, false, 0, 1, 0},  // still not DoP: nothing new
        {true, 24, true, 1, 0, 1},    // DoP again at 24 bits: the warning goes
        {true, 16, true, 1, 1, 1},    // and comes back with a 16-bit stream
        {true, 32, true, 1, 0, 1},    // a 32-bit stream is no warning either
    };
    AsioStatusBlock block = ClaimedBlock(kOurs);
    block.currentRateHz = 352800;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        // Cleared before each step so that each step's own effect on changed is seen.
        block.changed = 0;
        ASSERT_TRUE(PublishDopDetection(&block, kOurs, s.recognised, s.bits));
        EXPECT_EQ(block.changed != 0, s.changed) << "step " << i;
        EXPECT_EQ(block.dsdActive, s.dsdActive) << "step " << i;
        EXPECT_EQ(block.dopOn16Bit, s.dopOn16Bit) << "step " << i;
        EXPECT_EQ(block.dsd128, s.dsd128) << "step " << i;
    }
}

// A 16-bit DoP warning belongs to the buffers it was seen in: new buffers and disposed
// ones start without it.
TEST(StatusBlock, BuffersCreatedOrDisposedClearTheSixteenBitDopWarning) {
    const std::pair<const char*, bool (*)(AsioStatusBlock*)> events[] = {
        {"createBuffers", [](AsioStatusBlock* b) { return PublishPrepared(b, kOurs, 512, {}); }},
        {"disposeBuffers", [](AsioStatusBlock* b) { return PublishBuffersDisposed(b, kOurs); }},
    };
    for (const auto& [event, publish] : events) {
        AsioStatusBlock block = ClaimedBlock(kOurs);
        // Set by hand, as if a 16-bit DoP stream had been seen in earlier buffers.
        block.dopOn16Bit = 1;
        ASSERT_TRUE(publish(&block)) << event;
        EXPECT_EQ(block.dopOn16Bit, 0u) << event;
    }
}

TEST(StatusBlock, ThePanelActsOnTheShowRequestOnlyWithTheChangedFlag) {
    AsioStatusBlock block;
    InitializeStatusBlock(&block);
    block.showPanelRequest = 1;
    EXPECT_EQ(PollPanelRequests(&block), PanelRequest::kNone);
    EXPECT_EQ(block.showPanelRequest, 1u) << "waits for changed";

    block.changed = 1;
    // With changed set, the request polls as kActivate, and the poll clears both flags so the
    // panel acts on it once.
    EXPECT_EQ(PollPanelRequests(&block), PanelRequest::kActivate);
    EXPECT_EQ(block.changed, 0u);
    EXPECT_EQ(block.showPanelRequest, 0u);

    ASSERT_TRUE(PublishCurrentRate(&block, 44100));
    // A rate write raises changed without a show request, so it polls once as kRefresh. The flag
    // is then clear, so the next poll finds nothing.
    EXPECT_EQ(PollPanelRequests(&block), PanelRequest::kRefresh);
    EXPECT_EQ(PollPanelRequests(&block), PanelRequest::kNone);
}

TEST(StatusBlock, AResetRequestIsTakenOnceAndOnlyByTheOwner) {
    AsioStatusBlock block = ClaimedBlock(kTheirs);
    ASSERT_TRUE(RequestAsioReset(&block));
    // kOurs does not own this block, so the request stays set. The owner takes it once, and a
    // second take finds it cleared.
    EXPECT_FALSE(TakeResetRequest(&block, kOurs));
    EXPECT_EQ(block.resetRequest, 1u) << "stays for its owner";
    EXPECT_TRUE(TakeResetRequest(&block, kTheirs));
    EXPECT_FALSE(TakeResetRequest(&block, kTheirs));
}

// Bytes another process may have left: each is refused or read without running past
// the field it is in.
TEST(StatusBlock, HostileContentsAreReadWithinTheirFields) {
    AsioStatusBlock block;
    // With 0xFF in every byte the magic is wrong, so the readers give zero or false and the
    // writers refuse.
    std::memset(&block, 0xFF, sizeof(block));
    EXPECT_EQ(CheckStatusBlock(&block), StatusBlockCheck::kWrongMagic);
    EXPECT_FALSE(ClaimStatusBlock(&block, kOurs)) << "a block with a wrong magic is ignored";
    EXPECT_FALSE(PollPanelRequests(&block) != PanelRequest::kNone);
    EXPECT_EQ(BlockCurrentRate(&block), 0u);
    EXPECT_FALSE(BlockNativeDsd(&block));

    block.magic = kStatusBlockMagic;  // the magic, but everything else 0xFF
    // The magic is right but the owner is all 0xFF bytes, neither free nor ours, so claims and
    // owner-rule writes are refused.
    EXPECT_FALSE(ClaimStatusBlock(&block, kOurs)) << "an owner that is not us";
    EXPECT_FALSE(PublishDriverState(&block, kOurs, kAsioStateRunning));
    const StatusBlockSnapshot snapshot = ReadStatusBlock(&block);
    EXPECT_EQ(snapshot.check, StatusBlockCheck::kValid);
    EXPECT_FALSE(snapshot.driverNameTerminated);
    // The name field has no zero byte, so the read stops at the field's 256th char and reports the
    // name unterminated.
    EXPECT_EQ(snapshot.driverName.size(), kStatusBlockDriverNameChars) << "cut at the field's end";
    // 0xFFFFFFFF is past the last AsioDriverState, so its name reads as unknown.
    EXPECT_EQ(DriverStateName(snapshot.driverState), "unknown");
    EXPECT_TRUE(snapshot.resetRequest) << "any non-zero flag is set";

    // A null block reads as absent, not as a block with a wrong magic.
    EXPECT_EQ(ReadStatusBlock(nullptr).check, StatusBlockCheck::kAbsent);
}

}  // namespace
