/*
 * Answers the user-mode HID calls by sending the class driver's two collection requests on an open
 * handle. The report descriptor comes back as the opaque preparsed data. HidD_GetPreparsedData
 * must come before HidP_GetCaps, which parses the stored descriptor anew on each call. Each block
 * it hands out is freed once with HidD_FreePreparsedData.
 */
#include "platform/hid/hidsdi.h"

#include <new>
#include <vector>

#include "platform/hid/hid_ioctl.h"
#include "platform/hid/report_descriptor.h"
#include "platform/win32/files.h"

// The collection's report descriptor, as the class driver gave it.
struct HIDP_PREPARSED_DATA {
    std::vector<std::uint8_t> descriptor;
};

namespace {
// True only when the request succeeds and fills the whole structure; a shorter answer counts as
// failure, so callers never read a partly filled identity.
bool Information(HANDLE device, platform::hid::CollectionInformation* info) {
    DWORD bytes = 0;
    return DeviceIoControl(device, platform::hid::IOCTL_HID_GET_COLLECTION_INFORMATION, nullptr, 0,
                           info, sizeof *info, &bytes, nullptr) &&
           bytes == sizeof *info;
}
}  // namespace

void HidD_GetHidGuid(GUID* hidGuid) {
    *hidGuid = platform::hid::kHidInterfaceGuid;
}

BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    platform::hid::CollectionInformation info{};
    if (!Information(device, &info)) return FALSE;
    attributes->VendorID = info.vendorId;
    attributes->ProductID = info.productId;
    attributes->VersionNumber = info.versionNumber;
    return TRUE;
}

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsedData) {
    platform::hid::CollectionInformation info{};
    if (!Information(device, &info)) return FALSE;
    auto* data = new (std::nothrow) HIDP_PREPARSED_DATA;
    if (data == nullptr) return FALSE;
    // Sized from the information request so the descriptor request has room for it; the buffer is
    // then cut to the bytes actually returned.
    data->descriptor.resize(info.descriptorSize);
    DWORD bytes = 0;
    if (!DeviceIoControl(device, platform::hid::IOCTL_HID_GET_COLLECTION_DESCRIPTOR, nullptr, 0,
                         data->descriptor.data(), info.descriptorSize, &bytes, nullptr)) {
        delete data;
        return FALSE;
    }
    data->descriptor.resize(bytes);
    *preparsedData = data;
    return TRUE;
}

// Null gives FALSE; any other pointer is deleted, so each one from HidD_GetPreparsedData may be
// freed only once.
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsedData) {
    if (preparsedData == nullptr) return FALSE;
    delete preparsedData;
    return TRUE;
}

NTSTATUS_HIDP HidP_GetCaps(PHIDP_PREPARSED_DATA preparsedData, PHIDP_CAPS capabilities) {
    platform::hid::ReportLayout layout;
    if (preparsedData == nullptr ||
        !platform::hid::ParseReportDescriptor(preparsedData->descriptor, &layout)) {
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    }
    *capabilities = {layout.usage, layout.usagePage, layout.inputBytes, layout.outputBytes,
                     layout.featureBytes};
    return HIDP_STATUS_SUCCESS;
}
