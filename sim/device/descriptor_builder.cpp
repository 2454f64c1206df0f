/*
 * Serialises USB descriptor structures into the bytes a device returns. Each ConfigurationBuilder
 * method stamps bLength and bDescriptorType, plus the subtype for class-specific ones, and appends
 * an item tagged with a role and a fill mode. Nothing is counted until Build runs. Build works on
 * a copy of the items: it fills automatic interfaces' bNumEndpoints and an automatic AudioControl
 * header's wTotalLength from the items after them, then derives or takes the configuration's
 * totals and concatenates everything in call order. Because those counts depend on position, the
 * order of calls decides what each interface and header covers.
 */
#include "sim/device/descriptor_builder.h"

#include "platform/usb/usb_hid.h"

#include <cstring>
#include <set>
#include <type_traits>
#include <utility>

namespace sim {
namespace {

// The wire bytes of a packed descriptor structure (the host is little-endian, as the
// layouts' header insists).
template <typename T>
std::vector<std::uint8_t> BytesOf(const T& value) {
    // Copying raw bytes is valid only for trivially copyable types, and this check turns anything
    // else into a compile error.
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

void AppendLittleEndian(std::vector<std::uint8_t>& bytes, ULONG value, int width) {
    // Lowest byte first, width bytes in all: 0x0304 at width 2 gives 04 03.
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites two bytes in place and drops value bits above 16. offset + 1 must lie inside bytes.
void PutLittleEndian16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// Stamps the header every class-specific descriptor starts with.
template <typename T>
T ClassSpecific(T fields, UCHAR type, UCHAR subtype) {
    // bLength becomes sizeof(T). Builders of variable-length descriptors overwrite it afterwards.
    fields.bLength = sizeof(T);
    fields.bDescriptorType = type;
    fields.bDescriptorSubtype = subtype;
    return fields;
}

}  // namespace

std::vector<std::uint8_t> DeviceDescriptorBytes(USB_DEVICE_DESCRIPTOR fields) {
    fields.bLength = sizeof(fields);
    fields.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    return BytesOf(fields);
}

// Length and type are fixed here. Build replaces the head's wTotalLength and bNumInterfaces.
ConfigurationBuilder::ConfigurationBuilder(USB_CONFIGURATION_DESCRIPTOR head) : head_(head) {
    head_.bLength = sizeof(head_);
    head_.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
}

// Build uses this value in place of the computed total, whatever the appended bytes add up to.
ConfigurationBuilder& ConfigurationBuilder::TotalLength(USHORT wTotalLength) {
    totalLength_ = wTotalLength;
    return *this;
}

// Likewise replaces the count of distinct interface numbers that Build would derive.
ConfigurationBuilder& ConfigurationBuilder::InterfaceCount(UCHAR bNumInterfaces) {
    interfaceCount_ = bNumInterfaces;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Append(Role role, Fill fill,
                                                   std::vector<std::uint8_t> bytes) {
    // Items keep call order, and Build emits them in exactly that order.
    items_.push_back({role, fill, std::move(bytes)});
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Association(
    USB_INTERFACE_ASSOCIATION_DESCRIPTOR fields) {
    fields.bLength = sizeof(fields);
    fields.bDescriptorType = USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE;
    return Append(Role::Association, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::Interface(USB_INTERFACE_DESCRIPTOR fields,
                                                      Fill endpoints) {
    fields.bLength = sizeof(fields);
    fields.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    // With AsGiven, Build keeps bNumEndpoints from fields; otherwise it overwrites it with a
    // count.
    return Append(Role::Interface, endpoints, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(USB_ENDPOINT_DESCRIPTOR fields) {
    fields.bLength = sizeof(fields);
    fields.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
    return Append(Role::Endpoint, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::AudioEndpoint(USB_AUDIO_ENDPOINT_DESCRIPTOR fields) {
    fields.bLength = sizeof(fields);
    fields.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
    // Stamped with the standard endpoint type and role Endpoint, so Build counts it like any other
    // endpoint.
    return Append(Role::Endpoint, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::Hid(HidFields fields) {
    // A fixed 9-byte HID class descriptor naming one report descriptor: length, type, bcdHID,
    // country code, count, report type, report length.
    std::vector<std::uint8_t> bytes = {9, HID_HID_DESCRIPTOR_TYPE};
    AppendLittleEndian(bytes, fields.bcdHID, 2);
    bytes.push_back(fields.bCountryCode);
    bytes.push_back(1);  // bNumDescriptors
    bytes.push_back(HID_REPORT_DESCRIPTOR_TYPE);
    AppendLittleEndian(bytes, fields.wReportDescriptorLength, 2);
    // Role Other, so it is never counted as an endpoint and never ends an AudioControl header's
    // block.
    return Append(Role::Other, Fill::AsGiven, std::move(bytes));
}

ConfigurationBuilder& ConfigurationBuilder::AcHeader(usb_audio::AC_HEADER_DESCRIPTOR fields,
                                                     Fill totalLength) {
    fields = ClassSpecific(fields, usb_audio::CS_INTERFACE, usb_audio::HEADER);
    // With Fill::Automatic, Build replaces wTotalLength with this header's size plus the
    // class-specific descriptors after it.
    return Append(Role::AcHeader, totalLength, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::ClockSource(usb_audio::CLOCK_SOURCE_DESCRIPTOR fields) {
    fields = ClassSpecific(fields, usb_audio::CS_INTERFACE, usb_audio::CLOCK_SOURCE);
    return Append(Role::Other, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::InputTerminal(
    usb_audio::INPUT_TERMINAL_DESCRIPTOR fields) {
    fields = ClassSpecific(fields, usb_audio::CS_INTERFACE, usb_audio::INPUT_TERMINAL);
    return Append(Role::Other, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::OutputTerminal(
    usb_audio::OUTPUT_TERMINAL_DESCRIPTOR fields) {
    fields = ClassSpecific(fields, usb_audio::CS_INTERFACE, usb_audio::OUTPUT_TERMINAL);
    return Append(Role::Other, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::FeatureUnit(const FeatureUnitFields& fields) {
    usb_audio::FEATURE_UNIT_DESCRIPTOR_HEAD head{};
    head.bUnitID = fields.bUnitID;
    head.bSourceID = fields.bSourceID;
    head = ClassSpecific(head, usb_audio::CS_INTERFACE, usb_audio::FEATURE_UNIT);
    // The true length is the head, each channel's controls at
    // FEATURE_UNIT_CONTROLS_BYTES_PER_CHANNEL bytes, and the trailing iFeature byte. It replaces
    // the sizeof value ClassSpecific wrote.
    head.bLength = static_cast<UCHAR>(
        sizeof(head) +
        usb_audio::FEATURE_UNIT_CONTROLS_BYTES_PER_CHANNEL * fields.bmaControls.size() + 1);
    std::vector<std::uint8_t> bytes = BytesOf(head);
    for (ULONG controls : fields.bmaControls)
        AppendLittleEndian(bytes, controls, usb_audio::FEATURE_UNIT_CONTROLS_BYTES_PER_CHANNEL);
    bytes.push_back(fields.iFeature);
    return Append(Role::Other, Fill::AsGiven, std::move(bytes));
}

ConfigurationBuilder& ConfigurationBuilder::SelectorUnit(const SelectorUnitFields& fields) {
    usb_audio::SELECTOR_UNIT_DESCRIPTOR_HEAD head{};
    head.bUnitID = fields.bUnitID;
    // bNrInPins always equals the number of source IDs given.
    head.bNrInPins = static_cast<UCHAR>(fields.baSourceID.size());
    head = ClassSpecific(head, usb_audio::CS_INTERFACE, usb_audio::SELECTOR_UNIT);
    // The head, one byte per source ID, then bmControls and iSelector, so two sources add four
    // bytes to the head.
    head.bLength = static_cast<UCHAR>(sizeof(head) + fields.baSourceID.size() + 2);
    std::vector<std::uint8_t> bytes = BytesOf(head);
    bytes.insert(bytes.end(), fields.baSourceID.begin(), fields.baSourceID.end());
    bytes.push_back(fields.bmControls);
    bytes.push_back(fields.iSelector);
    return Append(Role::Other, Fill::AsGiven, std::move(bytes));
}

ConfigurationBuilder& ConfigurationBuilder::AsGeneral(usb_audio::AS_GENERAL_DESCRIPTOR fields) {
    fields = ClassSpecific(fields, usb_audio::CS_INTERFACE, usb_audio::AS_GENERAL);
    return Append(Role::Other, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::FormatType(usb_audio::FORMAT_TYPE_I_DESCRIPTOR fields) {
    fields = ClassSpecific(fields, usb_audio::CS_INTERFACE, usb_audio::FORMAT_TYPE);
    return Append(Role::Other, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::AsIsochronousEndpoint(
    usb_audio::AS_ISOCHRONOUS_ENDPOINT_DESCRIPTOR fields) {
    fields = ClassSpecific(fields, usb_audio::CS_ENDPOINT, usb_audio::EP_GENERAL);
    return Append(Role::Other, Fill::AsGiven, BytesOf(fields));
}

ConfigurationBuilder& ConfigurationBuilder::Raw(std::vector<std::uint8_t> bytes) {
    return Append(Role::Other, Fill::AsGiven, std::move(bytes));
}

std::vector<std::uint8_t> ConfigurationBuilder::Build() const {
    // Works on a copy, so Build stays const and repeated calls give the same bytes.
    std::vector<Item> items = items_;
    // Each interface number counts once, so alternate settings of one interface add nothing.
    std::set<UCHAR> interfaceNumbers;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        if (item.role == Role::Interface) {
            interfaceNumbers.insert(
                item.bytes[offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceNumber)]);
            if (item.fill == Fill::AsGiven) continue;
            std::size_t endpoints = 0;
            // Counts Endpoint-role items up to the next interface descriptor, passing over
            // association and class-specific items. A playback setting with data and feedback
            // endpoints gets 2.
            for (std::size_t j = i + 1; j < items.size() && items[j].role != Role::Interface; ++j)
                endpoints += items[j].role == Role::Endpoint ? 1 : 0;
            item.bytes[offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints)] =
                static_cast<std::uint8_t>(endpoints);
        } else if (item.role == Role::AcHeader && item.fill == Fill::Automatic) {
            std::size_t blockBytes = item.bytes.size();
            // The block ends at the next interface, association or endpoint item. An interrupt
            // endpoint appended after the entities is therefore outside the header's total.
            for (std::size_t j = i + 1;
                 j < items.size() && items[j].role != Role::Interface &&
                 items[j].role != Role::Association && items[j].role != Role::Endpoint;
                 ++j)
                blockBytes += items[j].bytes.size();
            PutLittleEndian16(item.bytes, offsetof(usb_audio::AC_HEADER_DESCRIPTOR, wTotalLength),
                              blockBytes);
        }
    }

    USB_CONFIGURATION_DESCRIPTOR head = head_;
    // The total includes the configuration head itself.
    std::size_t totalBytes = sizeof(head);
    for (const Item& item : items) totalBytes += item.bytes.size();
    head.wTotalLength = totalLength_.value_or(static_cast<USHORT>(totalBytes));
    head.bNumInterfaces = interfaceCount_.value_or(static_cast<UCHAR>(interfaceNumbers.size()));

    std::vector<std::uint8_t> bytes = BytesOf(head);
    bytes.reserve(totalBytes);
    for (const Item& item : items) bytes.insert(bytes.end(), item.bytes.begin(), item.bytes.end());
    return bytes;
}

}  // namespace sim
