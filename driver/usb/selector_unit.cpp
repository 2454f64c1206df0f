/*
 * Drives a selector unit's one control and keeps the selected input pin, counted from 1, in
 * currentInput. Refresh and a wrong-sized Restore read the pin from the device. Sets check the pin
 * range, then send to the device and store in the cache as the flags ask. ClusterSource follows
 * the device's current pin to the ID of the source wired to it.
 */
#include "driver/usb/selector_unit.h"

#include <algorithm>
#include <cstring>

#include "driver/usb/usb_device.h"

namespace {

// The unit's one control, addressed with a zero control selector.
constexpr USHORT kInputValue = 0;

}  // namespace

SelectorUnit::SelectorUnit(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                           UCHAR* descriptor)
    : AudioEntity(device, owner, controlInterface, descriptor) {}

bool SelectorUnit::SourceId(ULONG index, UCHAR* id) const {
    if (index >= InputCount()) return false;
    *id = Descriptor()[5 + index];
    return true;
}

UCHAR SelectorUnit::ReadInput() {
    UCHAR input = 1;
    (void)ControlRequest(usb_audio::GET_CUR, kInputValue, &input, sizeof input,
                         RequestDirection::kDeviceToHost);
    return input;
}

bool SelectorUnit::ClusterSource(UCHAR* id) {
    const UCHAR input = ReadInput();
    // A reported 0 names no pin and gives false; pin 1 maps to index 0.
    return input != 0 && SourceId(input - 1u, id);
}

UCHAR SelectorUnit::ChannelCount() {
    ChannelCluster cluster;
    // With no cluster for the selected source, the count is 0.
    return Cluster(&cluster) ? cluster.channels : 0;
}

NTSTATUS SelectorUnit::SetControl(ULONG request, ULONG /*selector*/, ULONG /*channel*/,
                                  const void* value, ULONG size, ULONG flags) {
    RefreshIfPending();
    if (request != kControlCurrent || size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    ULONG input = 0;
    // memcpy reads the first 4 bytes of value at any alignment.
    std::memcpy(&input, value, sizeof input);
    // Inputs count from 1 to the unit's pins; anything else is no input, whatever its
    // low byte would name on the wire.
    if (input < 1 || input > InputCount()) return STATUS_INVALID_PARAMETER;
    if ((flags & kSendToDevice) != 0) {
        // A refused send returns before the cache is touched, so currentInput keeps the old pin.
        const NTSTATUS status = SendInput(input);
        if (!NT_SUCCESS(status)) return status;
    }
    // Without kStoreInCache, the device may hold a pin that gets do not report.
    if ((flags & kStoreInCache) != 0) currentInput = input;
    return STATUS_SUCCESS;
}

NTSTATUS SelectorUnit::SendInput(ULONG input) {
    auto byte = static_cast<UCHAR>(input);
    return ControlRequest(usb_audio::SET_CUR, kInputValue, &byte, sizeof byte,
                          RequestDirection::kHostToDevice);
}

NTSTATUS SelectorUnit::GetControl(ULONG /*request*/, ULONG /*selector*/, ULONG /*channel*/,
                                  void* out, ULONG size, ULONG* returned) {
    RefreshIfPending();
    if (size < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    std::memcpy(out, &currentInput, sizeof currentInput);
    *returned = sizeof currentInput;
    return STATUS_SUCCESS;
}

void SelectorUnit::Restore(const void* data, ULONG size) {
    // Saved data of any size but 4 bytes is not trusted, so the device is read instead.
    if (size != CacheSize()) {
        Refresh();
        return;
    }
    ULONG input = 0;
    std::memcpy(&input, data, sizeof input);
    // The saved input is what the driver means the device to have, refused or not.
    (void)SendInput(input);
    currentInput = input;
}

void SelectorUnit::RestoreDevice() {
    const ULONG input = currentInput;
    Restore(&input, sizeof input);
}

void SelectorUnit::CopyCache(void* out, ULONG size) const {
    // A buffer under 4 bytes gets only the leading bytes of the stored input.
    std::memcpy(out, &currentInput, std::min<ULONG>(size, sizeof currentInput));
}
