/*
 * Applies the access rules for the status block that the ASIO driver and its control panel share
 * across processes. Each 32-bit field goes through Load and Store, relaxed atomic accesses on the
 * mapped memory. Each writer first checks the magic and, for most driver writes, that the owner
 * GUID equals the caller's class id. Driver write groups end with Announce, which sets `changed`;
 * the panel's PollPanelRequests clears it and chooses between a refresh and an activation.
 * ReadStatusBlock copies the fields once for display.
 */
#include "asio/status_block.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Buffer lengths the driver offers, in 100 us units: 2 ms to 600 ms.
constexpr ULONG kShortestBuffer100us = 20;
constexpr ULONG kLongestBuffer100us = 6000;
// Converts 100-us units to 100-ns units: 100 (10 ms) becomes 100000.
constexpr ULONGLONG k100nsPer100us = 1000;
// The current rate at which a recognised DoP stream is marked DSD128.
constexpr ULONG kDoubleDsdDopRateHz = 352800;

// One 32-bit load or store: another process may be writing the same field.
ULONG Load(const ULONG& field) {
    // atomic_ref needs a non-const reference even for a load, hence the const_cast; the field is
    // only read.
    return std::atomic_ref<ULONG>(const_cast<ULONG&>(field)).load(std::memory_order_relaxed);
}
void Store(ULONG& field, ULONG value) {
    std::atomic_ref<ULONG>(field).store(value, std::memory_order_relaxed);
}
void Set(ULONG& flag, bool on) {
    Store(flag, on ? 1 : 0);
}
bool IsSet(const ULONG& flag) {
    return Load(flag) != 0;
}

GUID LoadOwner(const AsioStatusBlock* block) {
    // Copied bytewise rather than through Load, since a GUID spans more than one 32-bit field.
    GUID owner;
    std::memcpy(&owner, &block->owner, sizeof(owner));
    return owner;
}
void StoreOwner(AsioStatusBlock* block, const GUID& owner) {
    std::memcpy(&block->owner, &owner, sizeof(owner));
}

// The end of every write group.
void Announce(AsioStatusBlock* block) {
    // Called after a group's other stores, so `changed` comes last in program order.
    Store(block->changed, 1);
}

}  // namespace

StatusBlockCheck CheckStatusBlock(const AsioStatusBlock* block) {
    if (block == nullptr) return StatusBlockCheck::kAbsent;
    // An absent view and a foreign one are told apart for the snapshot; the other callers only ask
    // whether the block is valid.
    return Load(block->magic) == kStatusBlockMagic ? StatusBlockCheck::kValid
                                                   : StatusBlockCheck::kWrongMagic;
}

bool IsStatusBlockValid(const AsioStatusBlock* block) {
    return CheckStatusBlock(block) == StatusBlockCheck::kValid;
}

void InitializeStatusBlock(AsioStatusBlock* block) {
    if (block == nullptr) return;
    // Zeroing first leaves the owner GUID_NULL and every flag clear, so the block starts free and
    // unloaded; the magic is stored last.
    std::memset(block, 0, sizeof(*block));
    Store(block->magic, kStatusBlockMagic);
}

bool LoadSettingsIntoBlock(AsioStatusBlock* block, const BlockSettings& settings, bool announce) {
    // A block already loaded is left as it is, so the first of driver and panel to load wins.
    if (!IsStatusBlockValid(block) || IsSet(block->settingsLoaded)) return false;
    Store(block->bufferSize100us, settings.bufferSize100us);
    Store(block->bitsPerSample, settings.bitsPerSample);
    Store(block->supportedRateMask, settings.supportedRateMask);
    Store(block->supportedBitDepthMask, settings.supportedBitDepthMask);
    // Set after the four values, so a reader that finds the flag set also finds them written.
    Store(block->settingsLoaded, 1);
    if (announce) Announce(block);
    return true;
}

std::optional<BlockSettings> LoadedBlockSettings(const AsioStatusBlock* block) {
    if (!IsStatusBlockValid(block) || !IsSet(block->settingsLoaded)) return std::nullopt;
    return BlockSettings{Load(block->bufferSize100us), Load(block->bitsPerSample),
                         Load(block->supportedRateMask), Load(block->supportedBitDepthMask)};
}

bool IsStatusBlockOwnedBy(const AsioStatusBlock* block, REFCLSID clsid) {
    return IsStatusBlockValid(block) && LoadOwner(block) == clsid;
}

bool ClaimStatusBlock(AsioStatusBlock* block, REFCLSID clsid) {
    if (!IsStatusBlockValid(block)) return false;
    const GUID owner = LoadOwner(block);
    // Another object of the same class id keeps the block without announcing anything.
    if (owner == clsid) return true;
    // A block held by another class id is refused.
    if (owner != GUID_NULL) return false;
    Store(block->driverState, kAsioStateLoaded);
    StoreOwner(block, clsid);
    Announce(block);
    return true;
}

bool ReleaseStatusBlock(AsioStatusBlock* block, REFCLSID clsid) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    Store(block->driverState, kAsioStateFree);
    StoreOwner(block, GUID_NULL);
    Announce(block);
    return true;
}

bool PublishDriverName(AsioStatusBlock* block, REFCLSID clsid, std::string_view name) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    // At most 255 characters, leaving room for the terminator; e.g. a 300-character name keeps 255
    // and byte 255 is zero.
    const std::size_t length = std::min(name.size(), kStatusBlockDriverNameChars - 1);
    // An embedded zero ends the name earlier: "ab\0cd" keeps 2 characters.
    const std::size_t terminator = name.substr(0, length).find('\0');
    const std::size_t kept = terminator == std::string_view::npos ? length : terminator;
    std::memcpy(block->driverName, name.data(), kept);
    // Zeroes each byte after the name, so no tail of a longer earlier name remains.
    std::memset(block->driverName + kept, 0, kStatusBlockDriverNameChars - kept);
    Announce(block);
    return true;
}

bool PublishDriverState(AsioStatusBlock* block, REFCLSID clsid, AsioDriverState state) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    Store(block->driverState, state);
    Announce(block);
    return true;
}

std::optional<DriverChoices> ReadDriverChoices(const AsioStatusBlock* block, REFCLSID clsid) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return std::nullopt;
    const ULONG bufferSize = Load(block->bufferSize100us);
    // e.g. 100 (10 ms) gives 100000 and 6000 gives 6000000; 10 (1 ms) is below 20 and gives 0.
    const bool offered = bufferSize >= kShortestBuffer100us && bufferSize <= kLongestBuffer100us;
    return DriverChoices{offered ? bufferSize * k100nsPer100us : 0, Load(block->bitsPerSample)};
}

bool PublishInitValues(AsioStatusBlock* block, REFCLSID clsid, ULONG bufferLength100us,
                       ULONG rateHz, ULONG bits) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    Store(block->buffer, bufferLength100us);
    Store(block->currentRateHz, rateHz);
    Store(block->currentBits, bits);
    Announce(block);
    return true;
}

bool PublishInitialized(AsioStatusBlock* block, REFCLSID clsid, ULONG rateMask,
                        ULONG bitDepthMask) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    Store(block->driverState, kAsioStateInitialized);
    Store(block->supportedBitDepthMask, bitDepthMask);
    Store(block->supportedRateMask, rateMask);
    Announce(block);
    return true;
}

// Only the magic is checked: this write is allowed whoever owns the block.
bool PublishCurrentRate(AsioStatusBlock* block, ULONG rateHz) {
    if (!IsStatusBlockValid(block)) return false;
    Store(block->currentRateHz, rateHz);
    Announce(block);
    return true;
}

bool PublishCurrentBits(AsioStatusBlock* block, ULONG bits) {
    if (!IsStatusBlockValid(block)) return false;
    Store(block->currentBits, bits);
    Announce(block);
    return true;
}

bool PublishPrepared(AsioStatusBlock* block, REFCLSID clsid, ULONG bufferFrames,
                     const DsdFields& dsd) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    Store(block->driverState, kAsioStatePrepared);
    Store(block->buffer, bufferFrames);
    Set(block->dsdActive, dsd.dsdActive);
    Set(block->dsd128, dsd.dsd128);
    Set(block->dsd256, dsd.dsd256);
    Set(block->nativeDsd, dsd.nativeDsd);
    Set(block->dopOn16Bit, false);  // new buffers: no stream seen in them yet
    Announce(block);
    return true;
}

bool PublishBuffersDisposed(AsioStatusBlock* block, REFCLSID clsid) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    Store(block->driverState, kAsioStateInitialized);
    Set(block->dsdActive, false);
    Set(block->dsd128, false);
    Set(block->dsd256, false);
    Set(block->nativeDsd, false);
    Set(block->dopOn16Bit, false);
    Announce(block);
    return true;
}

bool PublishDopDetection(AsioStatusBlock* block, REFCLSID clsid, bool dopRecognised, ULONG bits) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return false;
    // Tracks whether any field changed, so a steady stream does not announce on every check.
    bool changed = false;
    if (dopRecognised) {
        if (!IsSet(block->dsdActive)) {
            Set(block->dsdActive, true);
            changed = true;
        }
        // The warning follows the stream now recognised: a 24- or 32-bit stream takes
        // back what an earlier 16-bit one set.
        const bool sixteenBit = bits != 24 && bits != 32;
        if (IsSet(block->dopOn16Bit) != sixteenBit) {
            Set(block->dopOn16Bit, sixteenBit);
            changed = true;
        }
        // Taken from the block's current rate, e.g. 352800 sets DSD128 and 176400 clears it.
        const bool dsd128 = Load(block->currentRateHz) == kDoubleDsdDopRateHz;
        if (IsSet(block->dsd128) != dsd128) {
            Set(block->dsd128, dsd128);
            changed = true;
        }
    } else if (IsSet(block->dsdActive)) {
        Set(block->dsdActive, false);
        Set(block->dsd128, false);
        changed = true;
    }
    if (changed) Announce(block);
    return true;
}

bool RequestShowPanel(AsioStatusBlock* block) {
    if (!IsStatusBlockValid(block)) return false;
    // Set before Announce, so a poll that sees `changed` also finds the request.
    Store(block->showPanelRequest, 1);
    Announce(block);
    return true;
}

bool TakeResetRequest(AsioStatusBlock* block, REFCLSID clsid) {
    // Cleared only here, so each request is reported once; for a block of another class id the
    // request stays pending.
    if (!IsStatusBlockOwnedBy(block, clsid) || !IsSet(block->resetRequest)) return false;
    Store(block->resetRequest, 0);
    return true;
}

std::optional<ULONG> OwnedBitDepthMask(const AsioStatusBlock* block, REFCLSID clsid) {
    if (!IsStatusBlockOwnedBy(block, clsid)) return std::nullopt;
    // Bits outside 1 to 3 are dropped: e.g. a stored 0x1F gives 0x0E.
    return Load(block->supportedBitDepthMask) & kKnownBitDepthMaskBits;
}

bool BlockNativeDsd(const AsioStatusBlock* block) {
    return IsStatusBlockValid(block) && IsSet(block->nativeDsd);
}

ULONG BlockCurrentRate(const AsioStatusBlock* block) {
    // 0 for a null or foreign block.
    return IsStatusBlockValid(block) ? Load(block->currentRateHz) : 0;
}

PanelRequest PollPanelRequests(AsioStatusBlock* block) {
    if (!IsStatusBlockValid(block) || !IsSet(block->changed)) return PanelRequest::kNone;
    // Cleared before the request is read, so a group the driver announces after this point sets
    // `changed` again and is seen on the next poll.
    Store(block->changed, 0);
    // A show-panel request without `changed` waits; with `changed` it turns a refresh into an
    // activation.
    if (!IsSet(block->showPanelRequest)) return PanelRequest::kRefresh;
    Store(block->showPanelRequest, 0);
    return PanelRequest::kActivate;
}

bool WriteUserBufferSize(AsioStatusBlock* block, ULONG bufferSize100us) {
    if (!IsStatusBlockValid(block)) return false;
    Store(block->bufferSize100us, bufferSize100us);
    return true;
}

bool WriteUserBitsPerSample(AsioStatusBlock* block, ULONG bits) {
    if (!IsStatusBlockValid(block)) return false;
    Store(block->bitsPerSample, bits);
    return true;
}

bool RequestAsioReset(AsioStatusBlock* block) {
    if (!IsStatusBlockValid(block)) return false;
    Store(block->resetRequest, 1);
    return true;
}

StatusBlockSnapshot ReadStatusBlock(const AsioStatusBlock* block) {
    StatusBlockSnapshot snapshot;
    snapshot.check = CheckStatusBlock(block);
    // A wrong magic still yields each field, so a foreign block can be displayed; only a null view
    // gives the defaults.
    if (snapshot.check == StatusBlockCheck::kAbsent) return snapshot;
    snapshot.magic = Load(block->magic);
    snapshot.driverState = Load(block->driverState);
    snapshot.settingsLoaded = IsSet(block->settingsLoaded);
    snapshot.owner = LoadOwner(block);
    snapshot.changed = IsSet(block->changed);
    snapshot.showPanelRequest = IsSet(block->showPanelRequest);
    snapshot.bufferSize100us = Load(block->bufferSize100us);
    snapshot.bitsPerSample = Load(block->bitsPerSample);
    snapshot.buffer = Load(block->buffer);
    snapshot.currentRateHz = Load(block->currentRateHz);
    snapshot.currentBits = Load(block->currentBits);
    snapshot.supportedRateMask = Load(block->supportedRateMask);
    snapshot.supportedBitDepthMask = Load(block->supportedBitDepthMask);
    // Copied first, then measured: the writer may change it meanwhile.
    char name[kStatusBlockDriverNameChars];
    std::memcpy(name, block->driverName, sizeof(name));
    const void* end = std::memchr(name, '\0', sizeof(name));
    snapshot.driverNameTerminated = end != nullptr;
    // Without a zero all 256 bytes are kept and driverNameTerminated is false.
    snapshot.driverName.assign(name, end ? static_cast<const char*>(end) - name : sizeof(name));
    snapshot.dsdActive = IsSet(block->dsdActive);
    snapshot.dopOn16Bit = IsSet(block->dopOn16Bit);
    snapshot.dsd128 = IsSet(block->dsd128);
    snapshot.dsd256 = IsSet(block->dsd256);
    snapshot.nativeDsd = IsSet(block->nativeDsd);
    snapshot.resetRequest = IsSet(block->resetRequest);
    return snapshot;
}

std::string_view DriverStateName(ULONG state) {
    switch (state) {
        case kAsioStateFree:
            return "free";
        case kAsioStateLoaded:
            return "loaded";
        case kAsioStateInitialized:
            return "initialized";
        case kAsioStatePrepared:
            return "prepared";
        case kAsioStateRunning:
            return "running";
        default:
            // Any other value shows as unknown.
            return "unknown";
    }
}
