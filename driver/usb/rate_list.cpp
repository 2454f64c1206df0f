#include "driver/usb/rate_list.h"

#include <algorithm>

#include "driver/usb/clock_source.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/wire_values.h"

namespace {

constexpr ULONG kReplyCapacity = 256;
// The rates a stream can be sized for: above 0, and low enough that the ring (rate ×
// 100), a stream's bytes (channels × bits × rate, up to 255 channels of 32 bits) and an
// engine's bytes (bytes per frame × rate) stay within 32 bits. A device that answers
// with others is mistaken; they are left out of the list.
constexpr ULONG kHighestRate = 384000;
constexpr ULONG kSubrangeBytes = 12;  // dMIN, dMAX, dRES
constexpr ULONG kFirstReply = 2 + kSubrangeBytes;

NTSTATUS AskRange(const ClockSource& clock, UCHAR* reply, ULONG length) {
    ULONG transferred = 0;
    const NTSTATUS status =
        clock.ControlRequest(usb_audio::RANGE, usb_audio::CS_SAM_FREQ_CONTROL << 8, reply, length,
                             RequestDirection::kDeviceToHost, &transferred);
    if (!NT_SUCCESS(status)) return status;
    return transferred < length ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReadRateList(const ClockSource* clock, const UCHAR* formatType, RateList* list) {
    list->count = 0;
    if (formatType[3] == usb_audio::FORMAT_TYPE_III) {
        list->rates[list->count++] = 44100;
        list->rates[list->count++] = 48000;
        return STATUS_SUCCESS;
    }
    if (clock == nullptr) return STATUS_INVALID_DEVICE_REQUEST;

    UCHAR reply[kReplyCapacity] = {};
    NTSTATUS status = AskRange(*clock, reply, kFirstReply);
    if (!NT_SUCCESS(status)) return status;
    // More subranges than the list holds: the first ones are what the clock prefers.
    const ULONG announced = reply[0] | reply[1] << 8;
    const ULONG subranges = std::min<ULONG>(announced, RateList::kCapacity);
    const ULONG length = 2 + kSubrangeBytes * subranges;
    status = AskRange(*clock, reply, length);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < subranges; ++i) {
        const ULONG rate = LoadLittleEndian32(reply + 2 + kSubrangeBytes * i);  // the minimum
        if (rate != 0 && rate <= kHighestRate) list->rates[list->count++] = rate;
    }
    return STATUS_SUCCESS;
}
