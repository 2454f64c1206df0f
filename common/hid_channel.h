// The device's HID command channel: how a program finds the device's vendor HID
// interface, sends its firmware one command and reads the answer. A channel lives for
// one command or one exchange: open, write (and read), close.
//
// An output report is the report ID (0), a tag the device echoes in byte 1 of its
// answer, set (0x21) or get (0x22), the command code and two arguments; the rest is 0.
// Answers are matched only by that tag, as other programs may talk to the device too.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/win32/windows.h"

namespace kaldrit {

inline constexpr USHORT kHidVendorId = 0x2E4A;
inline constexpr USHORT kHidProductId = 0x7A31;
inline constexpr USHORT kHidAlternateProductId = 0x7A30;

// How long a read waits for an answer.
inline constexpr DWORD kHidReadTimeoutMs = 5000;
// What a read gives when no answer came in time.
inline constexpr DWORD kHidReadTimedOut = 0xFFFFFFFF;
inline constexpr std::size_t kHidReportBufferBytes = 64;

using HidReport = std::array<std::uint8_t, kHidReportBufferBytes>;

struct HidChannel {
    HANDLE writeHandle = INVALID_HANDLE_VALUE;  // opened without overlapped I/O
    HANDLE readHandle = INVALID_HANDLE_VALUE;   // opened with FILE_FLAG_OVERLAPPED
    USHORT inputLength = 0;
    USHORT outputLength = 0;
    HANDLE event = nullptr;  // manual reset, for the read OVERLAPPED
    OVERLAPPED overlapped{};
};

// Finds the first HID interface of the device with `vendorId` and `productId` and
// opens it: 1 found, 0 not (nothing is left open then). Missing out-arguments:
// ERROR_INVALID_DATA and 0. A channel already open gives 1 at once.
int OpenHidChannel(USHORT* outputLength, HidChannel* channel, USHORT vendorId, USHORT productId,
                   USHORT* inputLength);
// One input report into `buffer`: its byte count, 0 on failure (or a buffer shorter
// than an input report), kHidReadTimedOut when none came within kHidReadTimeoutMs.
DWORD ReadHidChannel(HidChannel& channel, std::span<std::uint8_t> buffer);
// Writes the first output-length bytes of `report`; the outcome is not known.
void WriteHidChannel(HidChannel& channel, const HidReport& report);
void CloseHidChannel(HidChannel& channel);

// The output report of one command.
HidReport HidCommandReport(std::uint8_t tag, std::uint8_t direction, std::uint8_t code,
                           std::uint8_t first, std::uint8_t second);

// The commands, each as the report it sends.
inline constexpr std::uint8_t kHidSet = 0x21;
inline constexpr std::uint8_t kHidGet = 0x22;
HidReport HidRegisterWriteReport(std::uint8_t sequence, std::uint8_t reg, std::uint8_t value);
HidReport HidRegisterReadReport(std::uint8_t sequence, std::uint8_t reg);
// Bit 1 jack sense on, bit 2 3.5 mm jack, bit 3 line input.
HidReport HidJackSenseFlagsReport(bool jackSenseOn, bool jack35mm, bool lineInput);
HidReport HidSetVolumeReport(std::uint8_t value);
HidReport HidGetVolumeReport();
HidReport HidSpeedModeReport(bool highSpeed);
HidReport HidJackSenseVolumeReport(std::uint8_t value);
HidReport HidFirstInstallMuteReport(bool mute);
// `rate` is 64, 128 or 256.
HidReport HidNativeDsdReport(int rate, bool on);
HidReport HidDopReport(bool on);

// The volume the device reports; 0 when no answer came.
std::uint8_t HidGetVolume(HidChannel& channel);
// Codec register access; `sequence` is the caller's, 1 to 240. A write is not answered
// and reports success; a read succeeds when an answer with the sequence number came
// within three replies.
bool HidRegisterWrite(HidChannel& channel, std::uint8_t sequence, std::uint8_t reg,
                      std::uint8_t value);
bool HidRegisterRead(HidChannel& channel, std::uint8_t sequence, std::uint8_t reg,
                     std::uint8_t* value);

// Opens a channel to the device, sends `report` and closes it: S_OK, or E_FAIL when the
// device could not be opened (nothing is sent then).
HRESULT SendHidCommand(USHORT vendorId, USHORT productId, const HidReport& report);

}  // namespace kaldrit
