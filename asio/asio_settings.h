// The per-user ASIO settings: HKEY_CURRENT_USER\Software\ASIO\Kaldrit_Hi-Fi keeps the
// driver's last PCM rate and the user's buffer length and bit depth (with the two
// supported masks) from one use to the next, and the control panel's folder.
//
// Both the ASIO driver and the control panel load the settings into the status block
// (each only while the block's settings-loaded flag is clear, so the first loader
// wins and later ones keep what the user has chosen since) and save them back. A value
// that is missing, or is not a 4-byte REG_DWORD, reads as its default.
#pragma once

#include <optional>
#include <string>

#include "asio/status_block.h"
#include "platform/core/types.h"

inline constexpr char kAsioSettingsParentKey[] = "Software\\ASIO";
inline constexpr char kAsioSettingsKeyName[] = "Kaldrit_Hi-Fi";

// Defaults when a value is missing, for the driver and the panel alike.
inline constexpr ULONG kDefaultSampleRateHz = 44100;
inline constexpr BlockSettings kDefaultBlockSettings = {
    .bufferSize100us = 100,  // 10 ms
    .bitsPerSample = 16,
    .supportedRateMask = 2,      // 44100 Hz
    .supportedBitDepthMask = 2,  // 16-bit
};

// The driver's load, at block creation and at init. Opens the key (the parent and the
// key itself must exist; otherwise nothing is loaded and nullopt comes back). Gives the
// stored "SampleRate" (44100 when that value is missing) and, into a valid block whose
// settings are not loaded yet, the four settings, the loaded flag and `changed`.
std::optional<ULONG> LoadAsioSettings(AsioStatusBlock* block);

// The driver's save, at destruction from the initialized state on: creates the keys,
// writes "SampleRate" and, from a valid block whose settings are loaded, the four
// settings. False when the key cannot be created.
bool SaveAsioSettings(const AsioStatusBlock* block, ULONG currentRateHz);

// The panel's load: while the block's settings are not loaded, the four settings (their
// defaults when the key cannot be opened) and the loaded flag, without `changed`.
void LoadAsioSettingsForPanel(AsioStatusBlock* block);

// The panel's save, when it leaves its ASIO page: "BufferSize" and "BitsPerSample" from
// a valid block whose settings are loaded. False when nothing was written.
bool SaveAsioSettingsForPanel(const AsioStatusBlock* block);

// "ASIOCPL": the control panel's folder, ending in a backslash. Nullopt when the key or
// the value is missing, is not a string, or does not fit a 260-character path.
std::optional<std::string> ReadControlPanelFolder();
