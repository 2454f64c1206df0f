// What the HID class driver and the user-mode HID library say to each other: the
// device interface category and the device-control requests behind HidD_GetAttributes
// and HidD_GetPreparsedData.
#pragma once

#include "platform/core/guid.h"
#include "platform/io/io_codes.h"

namespace platform::hid {

// The HID device interface category (what HidD_GetHidGuid gives).
inline constexpr GUID kHidInterfaceGuid = GuidLiteral("4D1E55B2-F16F-11CF-88CB-001111000030");

// The device's identity and the size of its collection descriptor.
struct CollectionInformation {
    ULONG descriptorSize;
    USHORT vendorId;
    USHORT productId;
    USHORT versionNumber;
};
inline constexpr ULONG IOCTL_HID_GET_COLLECTION_INFORMATION =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The collection descriptor: the collection's report descriptor as the device gave it.
inline constexpr ULONG IOCTL_HID_GET_COLLECTION_DESCRIPTOR =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS);

}  // namespace platform::hid
