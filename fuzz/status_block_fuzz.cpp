// The ASIO status block as another process may have left it: the first 344 bytes of
// the input are the block, the rest a script of what the driver objects and the panel
// then do to it. The block sits in an allocation of exactly its size, so a read or a
// write past any field's end is a sanitizer report. Every step also checks the rules
// that must hold whatever the block held:
// - a block without the magic is never written;
// - a driver writes its owned fields only into the block it owns;
// - a driver name read back never runs past its 256 characters, and one the driver
//   wrote keeps its terminating zero.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "asio/status_block.h"

namespace {

constexpr GUID kFirst = platform::GuidLiteral("{11111111-2222-3333-4444-555555555555}");
constexpr GUID kSecond = platform::GuidLiteral("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "status_block_fuzz: %s\n", what);
    std::abort();
}

// The script's next byte, or 0 past its end.
struct Script {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    ULONG Word() {
        ULONG value = 0;
        for (int i = 0; i < 4; ++i) value |= ULONG{Byte()} << (8 * i);
        return value;
    }
};

void Step(AsioStatusBlock* block, Script& script) {
    const uint8_t op = script.Byte();
    const GUID& clsid = (op & 0x80) ? kSecond : kFirst;
    const bool validBefore = IsStatusBlockValid(block);
    const bool ownedBefore = IsStatusBlockOwnedBy(block, clsid);
    AsioStatusBlock before;
    std::memcpy(&before, block, sizeof(before));
    bool ownerRule = true;   // the step writes only into a block `clsid` owns
    bool anyWriter = false;  // the step is the panel's or exempt from the owner rule

    switch (op & 0x1F) {
        case 0:
            InitializeStatusBlock(block);
            return;
        case 1: {
            const bool free = validBefore && before.owner == GUID_NULL;
            ClaimStatusBlock(block, clsid);
            ownerRule = false;
            if (!free && !ownedBefore && std::memcmp(&before, block, sizeof(before)) != 0) {
                Fail("a claim took a block another driver owns");
            }
            break;
        }
        case 2:
            ReleaseStatusBlock(block, clsid);
            break;
        case 3: {
            const size_t length = script.Byte() * 2u;  // up to 510: longer than the field
            std::string name(length, 'n');
            for (char& c : name) c = static_cast<char>(script.Byte());
            if (PublishDriverName(block, clsid, name)) {
                if (std::memchr(block->driverName, '\0', kStatusBlockDriverNameChars) == nullptr) {
                    Fail("a published driver name lost its terminator");
                }
            }
            break;
        }
        case 4:
            PublishDriverState(block, clsid, static_cast<AsioDriverState>(script.Byte() % 5));
            break;
        case 5:
            ReadDriverChoices(block, clsid);
            break;
        case 6:
            PublishInitValues(block, clsid, script.Word(), script.Word(), script.Word());
            break;
        case 7:
            PublishInitialized(block, clsid, script.Word(), script.Word());
            break;
        case 8:
            PublishCurrentRate(block, script.Word());
            anyWriter = true;
            break;
        case 9:
            PublishCurrentBits(block, script.Word());
            anyWriter = true;
            break;
        case 10: {
            const uint8_t flags = script.Byte();
            PublishPrepared(block, clsid, script.Word(),
                            {bool(flags & 1), bool(flags & 2), bool(flags & 4), bool(flags & 8)});
            break;
        }
        case 11:
            PublishBuffersDisposed(block, clsid);
            break;
        case 12: {
            const uint8_t flags = script.Byte();
            PublishDopDetection(block, clsid, flags & 1, script.Word());
            break;
        }
        case 13:
            RequestShowPanel(block);
            anyWriter = true;
            break;
        case 14:
            TakeResetRequest(block, clsid);
            break;
        case 15:
            OwnedBitDepthMask(block, clsid);
            BlockNativeDsd(block);
            BlockCurrentRate(block);
            break;
        case 16:
            PollPanelRequests(block);
            anyWriter = true;
            break;
        case 17:
            WriteUserBufferSize(block, script.Word());
            anyWriter = true;
            break;
        case 18:
            WriteUserBitsPerSample(block, script.Word());
            anyWriter = true;
            break;
        case 19:
            RequestAsioReset(block);
            anyWriter = true;
            break;
        case 20: {
            const ULONG words[4] = {script.Word(), script.Word(), script.Word(), script.Word()};
            LoadSettingsIntoBlock(block, {words[0], words[1], words[2], words[3]}, op & 0x40);
            anyWriter = true;
            break;
        }
        case 21:
            LoadedBlockSettings(block);
            break;
        default: {
            // Another process stores one word anywhere in the block.
            const size_t offset = (script.Byte() % (kStatusBlockBytes / 4)) * 4;
            const ULONG value = script.Word();
            std::memcpy(reinterpret_cast<char*>(block) + offset, &value, sizeof(value));
            return;
        }
    }

    const bool same = std::memcmp(&before, block, sizeof(before)) == 0;
    if (!validBefore && !same) Fail("a block without the magic was written");
    if (ownerRule && !anyWriter && !ownedBefore && !same) {
        Fail("a driver wrote into a block it does not own");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto block = std::make_unique<AsioStatusBlock>();  // zeroed
    std::memcpy(block.get(), data, std::min(size, kStatusBlockBytes));
    Script script{data + std::min(size, kStatusBlockBytes),
                  size - std::min(size, kStatusBlockBytes)};

    const StatusBlockSnapshot first = ReadStatusBlock(block.get());
    if (first.driverName.size() > kStatusBlockDriverNameChars) Fail("the name ran past its field");
    for (int steps = 0; !script.Done() && steps < 256; ++steps) Step(block.get(), script);
    const StatusBlockSnapshot last = ReadStatusBlock(block.get());
    if (last.driverName.size() > kStatusBlockDriverNameChars) Fail("the name ran past its field");
    DriverStateName(last.driverState);
    return 0;
}
