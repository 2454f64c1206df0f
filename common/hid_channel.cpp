/*
 * Finds a HID device by vendor and product id and exchanges fixed-size reports with it.
 * OpenHidChannel enumerates HID interfaces through SetupAPI. On the wanted one it opens a
 * synchronous handle for writes and an overlapped handle for reads, plus a manual-reset event.
 * ReadHidChannel waits on that event with a timeout. The report builders place a tag, a direction,
 * a code and two values in bytes 1 to 5. HidGetVolume and HidRegisterRead write a request and then
 * poll reads, keeping only a reply whose byte 1 carries the expected tag. The channel must be open
 * first: reads and writes on a closed channel return at once.
 */
#include "common/hid_channel.h"

#include <new>

#include "platform/hid/hidsdi.h"
#include "platform/setupapi/setupapi.h"

namespace kaldrit {
namespace {

constexpr DWORD kMaxInterfaces = 256;
constexpr int kVolumeAttempts = 100;
constexpr int kRegisterAttempts = 3;
constexpr std::uint8_t kVolumeTag = 0xFA;
constexpr std::uint8_t kControlTag = 0xF9;
constexpr std::uint8_t kRegisterCode = 0x05;
constexpr std::uint8_t kVolumeCode = 0x07;

// Leaves the handle invalid, so a second call closes nothing twice.
void CloseIfValid(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// Whether the interface open on `handle` is the wanted device; its lengths if so.
bool IsWanted(HANDLE handle, USHORT vendorId, USHORT productId, HidChannel& channel) {
    HIDD_ATTRIBUTES attributes{sizeof attributes};
    if (!HidD_GetAttributes(handle, &attributes) || attributes.VendorID != vendorId ||
        attributes.ProductID != productId) {
        return false;
    }
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(handle, &preparsed)) return false;
    HIDP_CAPS caps{};
    const bool ok = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    if (!ok) return false;
    // The lengths are stored even when the later overlapped open fails; the failure path in
    // OpenHidChannel zeroes them again.
    channel.inputLength = caps.InputReportByteLength;
    channel.outputLength = caps.OutputReportByteLength;
    return true;
}

// A reply of the answer's kind: longer than four bytes, with the tag in byte 1.
bool IsReply(DWORD count, const HidReport& reply, std::uint8_t tag) {
    // The timeout value is tested first so that it is never taken for a long reply.
    return count != kHidReadTimedOut && count > 4 && reply[1] == tag;
}

}  // namespace

int OpenHidChannel(USHORT* outputLength, HidChannel* channel, USHORT vendorId, USHORT productId,
                   USHORT* inputLength) {
    if (outputLength == nullptr || inputLength == nullptr || channel == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    // When both handles are already open, the stored lengths are returned without enumerating
    // again.
    if (channel->writeHandle != INVALID_HANDLE_VALUE &&
        channel->readHandle != INVALID_HANDLE_VALUE) {
        *outputLength = channel->outputLength;
        *inputLength = channel->inputLength;
        return 1;
    }
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set =
        SetupDiGetClassDevs(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    bool found = false;
    // The search ends at the first usable interface, when enumeration runs out, or after 256
    // interfaces.
    for (DWORD index = 0; index < kMaxInterfaces && !found; ++index) {
        SP_DEVICE_INTERFACE_DATA data{sizeof data};
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &data)) break;
        DWORD needed = 0;
        // This first call only learns the size needed and is expected to fail with
        // ERROR_INSUFFICIENT_BUFFER; any other failure ends the search.
        if (!SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        // The buffer is at least the struct size, so the cbSize written below stays inside it even
        // when needed is smaller.
        auto* buffer = new (std::nothrow) char[needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
                                                   ? sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
                                                   : needed];
        if (buffer == nullptr) break;
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr)) {
            // Closes the handle left by an earlier interface that was not the wanted one.
            CloseIfValid(channel->writeHandle);
            channel->writeHandle =
                CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (channel->writeHandle != INVALID_HANDLE_VALUE &&
                IsWanted(channel->writeHandle, vendorId, productId, *channel)) {
                // A second, overlapped handle is needed so that ReadHidChannel can wait for a read
                // with a timeout.
                channel->readHandle = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
                found = channel->readHandle != INVALID_HANDLE_VALUE;
            }
        }
        delete[] buffer;
    }
    SetupDiDestroyDeviceInfoList(set);
    if (found) {
        // The event is manual-reset and starts signalled; ReadHidChannel resets it before each
        // read.
        channel->event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        found = channel->event != nullptr;
    }
    // On failure both handles are invalid and both lengths are 0, which makes later reads and
    // writes return early.
    if (!found) {
        CloseIfValid(channel->writeHandle);
        CloseIfValid(channel->readHandle);
        channel->inputLength = 0;
        channel->outputLength = 0;
    }
    channel->overlapped = {};
    channel->overlapped.hEvent = channel->event;
    *outputLength = channel->outputLength;
    *inputLength = channel->inputLength;
    return found ? 1 : 0;
}

DWORD ReadHidChannel(HidChannel& channel, std::span<std::uint8_t> buffer) {
    // A caller's buffer shorter than a report would be overrun: refused as a failure.
    if (channel.readHandle == INVALID_HANDLE_VALUE || channel.inputLength == 0 ||
        buffer.size() < channel.inputLength) {
        return 0;
    }
    // Resetting the event means the wait below sees only this read's completion.
    ResetEvent(channel.event);
    DWORD count = 0;
    if (!ReadFile(channel.readHandle, buffer.data(), channel.inputLength, &count,
                  &channel.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        // Nothing is under way that could signal the event.
        return 0;
    }
    const DWORD waited = WaitForSingleObject(channel.event, kHidReadTimeoutMs);
    if (waited == WAIT_TIMEOUT) {
        CancelIo(channel.readHandle);
        // The cancelled read has ended (it signals the event): it no longer writes to
        // the buffer the caller gets back.
        WaitForSingleObject(channel.event, kHidReadTimeoutMs);
        ResetEvent(channel.event);
        return kHidReadTimedOut;
    }
    if (waited != WAIT_OBJECT_0) {
        ResetEvent(channel.event);
        return 0;
    }
    // InternalHigh carries the bytes transferred; a count of 0 is reported as a whole report of
    // inputLength bytes.
    count = static_cast<DWORD>(channel.overlapped.InternalHigh);
    ResetEvent(channel.event);
    return count == 0 ? channel.inputLength : count;
}

// Writes exactly outputLength bytes from the start of the report, synchronously; the number of
// bytes written is not passed back.
void WriteHidChannel(HidChannel& channel, const HidReport& report) {
    // A device asking for more than the report buffer holds gets nothing rather than
    // bytes from beyond it.
    if (channel.writeHandle == INVALID_HANDLE_VALUE || channel.outputLength == 0 ||
        channel.outputLength > report.size()) {
        return;
    }
    DWORD written = 0;
    WriteFile(channel.writeHandle, report.data(), channel.outputLength, &written, nullptr);
}

// Leaves the channel in the closed state that OpenHidChannel tests for, so it can be opened again.
void CloseHidChannel(HidChannel& channel) {
    if (channel.event != nullptr) CloseHandle(channel.event);
    channel.event = nullptr;
    CloseIfValid(channel.writeHandle);
    CloseIfValid(channel.readHandle);
    channel.inputLength = 0;
    channel.outputLength = 0;
}

// Byte 0 and every byte past 5 stay zero.
HidReport HidCommandReport(std::uint8_t tag, std::uint8_t direction, std::uint8_t code,
                           std::uint8_t first, std::uint8_t second) {
    HidReport report{};
    report[1] = tag;
    report[2] = direction;
    report[3] = code;
    report[4] = first;
    report[5] = second;
    return report;
}

// The sequence takes the tag byte, and HidRegisterRead finds the reply by it.
HidReport HidRegisterWriteReport(std::uint8_t sequence, std::uint8_t reg, std::uint8_t value) {
    return HidCommandReport(sequence, kHidSet, kRegisterCode, reg, value);
}
HidReport HidRegisterReadReport(std::uint8_t sequence, std::uint8_t reg) {
    return HidCommandReport(sequence, kHidGet, kRegisterCode, reg, 0);
}
HidReport HidJackSenseFlagsReport(bool jackSenseOn, bool jack35mm, bool lineInput) {
    // Each flag has its own bit; for example, jackSenseOn with lineInput gives 0x02 | 0x08 = 0x0A.
    const auto flags = static_cast<std::uint8_t>((jackSenseOn ? 0x02 : 0) | (jack35mm ? 0x04 : 0) |
                                                 (lineInput ? 0x08 : 0));
    return HidCommandReport(kControlTag, kHidSet, 0x06, 0, flags);
}
HidReport HidSetVolumeReport(std::uint8_t value) {
    return HidCommandReport(kVolumeTag, kHidSet, kVolumeCode, 0, value);
}
HidReport HidGetVolumeReport() {
    return HidCommandReport(kVolumeTag, kHidGet, kVolumeCode, 0, 0);
}
HidReport HidSpeedModeReport(bool highSpeed) {
    return HidCommandReport(kControlTag, kHidSet, 0x09, 0, highSpeed ? 0xFF : 0x00);
}
HidReport HidJackSenseVolumeReport(std::uint8_t value) {
    return HidCommandReport(kControlTag, kHidSet, 0x0A, 0, value);
}
HidReport HidFirstInstallMuteReport(bool mute) {
    return HidCommandReport(kControlTag, kHidSet, 0x0B, 0, mute ? 1 : 0);
}
// Rates 128 and 256 select their own tag and code. Any other rate takes the default set.
HidReport HidNativeDsdReport(int rate, bool on) {
    const std::uint8_t value = on ? 0x2E : 0x08;
    switch (rate) {
        case 128:
            return HidCommandReport(0xF6, kHidSet, 0x33, value, 0);
        case 256:
            return HidCommandReport(0xF7, kHidSet, 0x34, value, 0);
        default:
            return HidCommandReport(0xF5, kHidSet, 0x32, value, 0);
    }
}
HidReport HidDopReport(bool on) {
    return HidCommandReport(0xF8, kHidSet, 0x35, on ? 1 : 0, 0);
}

// Up to 100 reads with 1 ms sleeps between them; a reply with another tag is skipped. A result of
// 0 cannot be told apart from no reply.
std::uint8_t HidGetVolume(HidChannel& channel) {
    WriteHidChannel(channel, HidGetVolumeReport());
    HidReport reply{};
    for (int attempt = 0; attempt < kVolumeAttempts; ++attempt) {
        if (attempt > 0) SleepEx(1, FALSE);
        reply.fill(0);
        const DWORD count = ReadHidChannel(channel, reply);
        // A timed-out read ends the polling, since each one has already waited the full read
        // timeout.
        if (count == kHidReadTimedOut) break;
        if (IsReply(count, reply, kVolumeTag)) return reply[2];
    }
    return 0;
}

// Always returns true: no reply is awaited, only a 1 ms pause after the write.
bool HidRegisterWrite(HidChannel& channel, std::uint8_t sequence, std::uint8_t reg,
                      std::uint8_t value) {
    WriteHidChannel(channel, HidRegisterWriteReport(sequence, reg, value));
    SleepEx(1, FALSE);
    return true;
}

bool HidRegisterRead(HidChannel& channel, std::uint8_t sequence, std::uint8_t reg,
                     std::uint8_t* value) {
    WriteHidChannel(channel, HidRegisterReadReport(sequence, reg));
    HidReport reply{};
    for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
        if (attempt > 0) SleepEx(1, FALSE);
        reply.fill(0);
        const DWORD count = ReadHidChannel(channel, reply);
        // A timed-out read fails at once rather than using the remaining attempts.
        if (count == kHidReadTimedOut) return false;
        if (IsReply(count, reply, sequence)) {
            *value = reply[3];
            return true;
        }
    }
    return false;
}

// Opens a fresh channel for each command. S_OK reports only that the channel opened, since
// WriteHidChannel returns nothing.
HRESULT SendHidCommand(USHORT vendorId, USHORT productId, const HidReport& report) {
    HidChannel channel;
    USHORT outputLength = 0;
    USHORT inputLength = 0;
    if (!OpenHidChannel(&outputLength, &channel, vendorId, productId, &inputLength)) {
        return E_FAIL;
    }
    WriteHidChannel(channel, report);
    CloseHidChannel(channel);
    return S_OK;
}

}  // namespace kaldrit
