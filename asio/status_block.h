// The rules by which the ASIO driver and the control panel write, clear and read the
// fields of the status block (layout in status_block_layout.h).
//
// Every function takes the mapped view, which is null when the mapping or the view
// could not be obtained; then nothing is written and nothing is read. A view whose
// magic is wrong belongs to something else and is left alone as well.
//
// The driver writes a field only while the block carries the magic value and, except
// for the current rate, the current bits and the controlPanel flags, only while the
// block's owner is the driver object's class id. Each write group ends by setting
// `changed`, last, so that the panel, which polls `changed` and then reads, never acts
// on a flag the driver has not yet finished setting.
//
// No lock: several processes map the block at once, every field is one 32-bit store,
// and a flag is set by one side and cleared by the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "asio/status_block_layout.h"

// The four settings both sides load into the block from the ASIO settings key.
struct BlockSettings {
    ULONG bufferSize100us;
    ULONG bitsPerSample;
    ULONG supportedRateMask;
    ULONG supportedBitDepthMask;
};

// ----- Any side -----

enum class StatusBlockCheck {
    kAbsent,      // no view
    kWrongMagic,  // mapped, but not (yet) a status block: ignored
    kValid,
};
StatusBlockCheck CheckStatusBlock(const AsioStatusBlock* block);
bool IsStatusBlockValid(const AsioStatusBlock* block);

// The creator's set-up: every field zero, then the magic.
void InitializeStatusBlock(AsioStatusBlock* block);

// While the settings-loaded flag is clear: the four settings into the block and the
// flag set (and `changed` too when `announce`, as the driver does). True when loaded.
bool LoadSettingsIntoBlock(AsioStatusBlock* block, const BlockSettings& settings, bool announce);

// The four settings of a valid block whose settings are loaded, else nullopt.
std::optional<BlockSettings> LoadedBlockSettings(const AsioStatusBlock* block);

// ----- The driver (owner = its class id) -----

bool IsStatusBlockOwnedBy(const AsioStatusBlock* block, REFCLSID clsid);

// Attach: a free block (owner all zero) is claimed: owner, state loaded, changed.
// True when the block is this class id's afterwards (objects of one registration share
// a class id and so share the block).
bool ClaimStatusBlock(AsioStatusBlock* block, REFCLSID clsid);
// Destruction: state free, owner zero, changed.
bool ReleaseStatusBlock(AsioStatusBlock* block, REFCLSID clsid);

// Attach succeeded: the driver name, cut to 255 characters so that it always keeps its
// terminating zero.
bool PublishDriverName(AsioStatusBlock* block, REFCLSID clsid, std::string_view name);
// A state change on its own (start, stop).
bool PublishDriverState(AsioStatusBlock* block, REFCLSID clsid, AsioDriverState state);

// init: the user's choices as the driver takes them. The period length in 100-ns units
// is BufferSize x 1000; a BufferSize outside the driver's buffer range (2 ms to 600 ms)
// gives 0, which the driver turns into its own 10 ms default.
struct DriverChoices {
    ULONGLONG periodLength100ns;
    ULONG bitsPerSample;  // as stored; the driver falls back to a depth it supports
};
std::optional<DriverChoices> ReadDriverChoices(const AsioStatusBlock* block, REFCLSID clsid);
// init: buffer (period length / 1000), current rate, current bits, changed.
bool PublishInitValues(AsioStatusBlock* block, REFCLSID clsid, ULONG bufferLength100us,
                       ULONG rateHz, ULONG bits);
// init, last: state initialized, the two supported masks, changed.
bool PublishInitialized(AsioStatusBlock* block, REFCLSID clsid, ULONG rateMask, ULONG bitDepthMask);

// setSampleRate and getChannelInfo write these whoever owns the block.
bool PublishCurrentRate(AsioStatusBlock* block, ULONG rateHz);
bool PublishCurrentBits(AsioStatusBlock* block, ULONG bits);

// The DSD fields as createBuffers sets them.
struct DsdFields {
    bool dsdActive;
    bool dsd128;
    bool dsd256;
    bool nativeDsd;
};
// createBuffers: state prepared, buffer (frames), the DSD fields, the 16-bit DoP
// warning cleared, changed.
bool PublishPrepared(AsioStatusBlock* block, REFCLSID clsid, ULONG bufferFrames,
                     const DsdFields& dsd);
// disposeBuffers: state initialized, the DSD fields and the 16-bit DoP warning cleared,
// changed.
bool PublishBuffersDisposed(AsioStatusBlock* block, REFCLSID clsid);
// After a DoP check of one channel during the output copy. A recognised stream sets DSD
// active, DoP on 16-bit for any depth but 24 and 32 (cleared for those), and DSD128 from the
// block's current rate (352800 Hz); a stream that is no longer DoP clears DSD active and
// DSD128. `changed` only when something changed.
bool PublishDopDetection(AsioStatusBlock* block, REFCLSID clsid, bool dopRecognised, ULONG bits);

// controlPanel found the panel's window: show-panel request, then changed.
bool RequestShowPanel(AsioStatusBlock* block);

// The streaming loop: a pending reset request is cleared and reported (true), once.
bool TakeResetRequest(AsioStatusBlock* block, REFCLSID clsid);

// What the DSD rate check reads: the supported bit-depth mask of a block this class id
// owns, reduced to its three defined bits; nullopt when the block is not ours.
std::optional<ULONG> OwnedBitDepthMask(const AsioStatusBlock* block, REFCLSID clsid);
// What DoP detection reads: the native-DSD flag and the current rate of a valid block.
bool BlockNativeDsd(const AsioStatusBlock* block);
ULONG BlockCurrentRate(const AsioStatusBlock* block);

// ----- The control panel -----

enum class PanelRequest {
    kNone,
    kRefresh,   // the driver changed something
    kActivate,  // the driver asked for the panel's window to come to the front
};
// The panel's timer poll: `changed` is cleared and answered; a show-panel request is
// acted on (and cleared) only together with `changed`.
PanelRequest PollPanelRequests(AsioStatusBlock* block);
bool WriteUserBufferSize(AsioStatusBlock* block, ULONG bufferSize100us);
bool WriteUserBitsPerSample(AsioStatusBlock* block, ULONG bits);
bool RequestAsioReset(AsioStatusBlock* block);

// ----- Reading the whole block, for display -----

// Every field read once, with nothing read beyond its own bytes: the driver name stops
// at its terminating zero or at the end of its 256 characters.
struct StatusBlockSnapshot {
    StatusBlockCheck check = StatusBlockCheck::kAbsent;
    ULONG magic = 0;
    ULONG driverState = 0;
    bool settingsLoaded = false;
    GUID owner{};
    bool changed = false;
    bool showPanelRequest = false;
    ULONG bufferSize100us = 0;
    ULONG bitsPerSample = 0;
    ULONG buffer = 0;
    ULONG currentRateHz = 0;
    ULONG currentBits = 0;
    ULONG supportedRateMask = 0;
    ULONG supportedBitDepthMask = 0;
    std::string driverName;
    bool driverNameTerminated = true;  // false: the field was full, the name is cut there
    bool dsdActive = false;
    bool dopOn16Bit = false;
    bool dsd128 = false;
    bool dsd256 = false;
    bool nativeDsd = false;
    bool resetRequest = false;
};
StatusBlockSnapshot ReadStatusBlock(const AsioStatusBlock* block);

// "free", "loaded", "initialized", "prepared", "running"; "unknown" for other values.
std::string_view DriverStateName(ULONG state);
// The rate-table entries (32000 ... 384000 Hz) whose bits a rate mask sets; bits beyond
// the nine entries mean nothing and are dropped.
inline constexpr ULONG kAsioRateTableHz[] = {32000,  44100,  48000,  88200, 96000,
                                             176400, 192000, 352800, 384000};
inline constexpr ULONG kKnownRateMaskBits = 0x1FF;
inline constexpr ULONG kKnownBitDepthMaskBits = 0x0E;  // bits 1, 2, 3: 16, 24, 32 bits
