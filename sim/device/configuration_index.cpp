/*
 * Turns a configuration descriptor's bytes into a ConfigurationIndex in one forward walk, then
 * answers lookups on the result. IndexConfiguration keeps a pointer to the alternate setting that
 * the latest interface descriptor opened. Endpoint, HID and class-specific descriptors that follow
 * are attached to that setting, and AudioControl entity descriptors go to IndexControlEntity,
 * which appends them to the index's unit lists. The lookup methods only read the finished index
 * and scan its vectors linearly, so each returns the first match in descriptor order.
 */
#include "sim/device/configuration_index.h"

#include "platform/usb/usb_audio.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usb_hid.h"

namespace sim {
namespace {

// Reads a little-endian 16-bit field. The caller must already have checked that offset + 1 lies
// inside the span.
USHORT Word(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<USHORT>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Two words, low half first: bytes 01 02 03 04 give 0x04030201.
ULONG Dword(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return Word(bytes, offset) | (static_cast<ULONG>(Word(bytes, offset + 2)) << 16);
}

// Class-specific AudioControl descriptors of the interface being walked.
void IndexControlEntity(ConfigurationIndex& index, std::span<const std::uint8_t> d) {
    // The subtype at [2] and the entity ID at [3] must both be present; shorter descriptors are
    // ignored.
    if (d.size() < 4) return;
    switch (d[2]) {
        case usb_audio::FEATURE_UNIT: {
            // 5 bytes of head, 4 per channel, the iFeature byte.
            if (d.size() < 10) return;
            FeatureUnitFacts unit{.id = d[3]};
            // Stops before the trailing iFeature byte. An 18-byte descriptor yields controls at
            // offsets 5, 9 and 13, and the next step (17 + 4 = 21) is not below 18.
            for (std::size_t offset = 5; offset + 4 < d.size(); offset += 4)
                unit.bmaControls.push_back(Dword(d, offset));
            index.featureUnits.push_back(std::move(unit));
            return;
        }
        case usb_audio::SELECTOR_UNIT: {
            // The layout is a five-byte head, then bNrInPins source IDs, bmControls and iSelector.
            // Two inputs therefore need nine bytes, with bmControls at 5 + 2 = 7. Checking for
            // five bytes first makes d[4] readable.
            if (d.size() < 5 || d.size() < std::size_t{7} + d[4]) return;
            index.selectorUnits.push_back(
                {.id = d[3], .inputPins = d[4], .bmControls = d[5 + d[4]]});
            return;
        }
        case usb_audio::CLOCK_SOURCE:
            if (d.size() < sizeof(usb_audio::CLOCK_SOURCE_DESCRIPTOR)) return;
            // bmControls follows bClockID and bmAttributes in the clock source layout.
            index.clockSources.push_back({.id = d[3], .bmControls = d[5]});
            return;
        default:
            return;
    }
}

}  // namespace

const AlternateFacts* ConfigurationIndex::Find(UCHAR interfaceNumber,
                                               UCHAR alternateSetting) const {
    for (const AlternateFacts& alternate : alternates)
        if (alternate.interfaceNumber == interfaceNumber &&
            alternate.alternateSetting == alternateSetting)
            return &alternate;
    return nullptr;
}

// Only alternate setting 0 is looked for, so an interface described only by other settings is not
// reported.
bool ConfigurationIndex::HasInterface(UCHAR interfaceNumber) const {
    return Find(interfaceNumber, 0) != nullptr;
}

const EndpointFacts* ConfigurationIndex::FindEndpoint(const AlternateFacts& alternate,
                                                      UCHAR address) const {
    for (const EndpointFacts& endpoint : alternate.endpoints)
        if (endpoint.address == address) return &endpoint;
    return nullptr;
}

// Every alternate setting is scanned, so an address counts if any setting of any interface
// declares it.
bool ConfigurationIndex::HasEndpoint(UCHAR address) const {
    for (const AlternateFacts& alternate : alternates)
        if (FindEndpoint(alternate, address) != nullptr) return true;
    return false;
}

ConfigurationIndex IndexConfiguration(std::span<const std::uint8_t> configuration) {
    ConfigurationIndex index;
    // Too short to hold the configuration head: the index keeps its defaults and nothing is
    // walked.
    if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return index;
    index.configurationValue = configuration[5];
    index.attributes = configuration[7];
    // wTotalLength bounds the walk, but never beyond the bytes actually given. With wTotalLength
    // 300 over 200 bytes, the walk covers 200.
    const std::size_t total = std::min<std::size_t>(Word(configuration, 2), configuration.size());

    // The alternate setting the descriptors being walked belong to (re-pointed after
    // every append, so never left dangling).
    AlternateFacts* current = nullptr;
    // The first descriptor begins right after the configuration head, whose own bLength says where
    // that is.
    std::size_t offset = configuration[0];
    while (offset + 2 <= total) {
        const std::size_t length = configuration[offset];
        // A length below 2 would never advance the offset, and one past total would read beyond
        // it. Either ends the walk and drops everything after it.
        if (length < 2 || offset + length > total) break;
        const std::span<const std::uint8_t> d = configuration.subspan(offset, length);
        offset += length;
        const UCHAR type = d[1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            index.alternates.push_back({
                .interfaceNumber = d[2],
                .alternateSetting = d[3],
                .interfaceClass = d[5],
                .interfaceSubClass = d[6],
            });
            current = &index.alternates.back();
            // Only the first AudioControl interface becomes the control interface; entity
            // descriptors under any later one are skipped below.
            if (current->interfaceClass == USB_DEVICE_CLASS_AUDIO &&
                current->interfaceSubClass == usb_audio::AUDIOCONTROL && !index.controlInterface)
                index.controlInterface = current->interfaceNumber;
            if (current->interfaceClass == USB_DEVICE_CLASS_HUMAN_INTERFACE && !index.hid)
                index.hid = HidInterfaceFacts{.interfaceNumber = current->interfaceNumber};
        } else if (type == HID_HID_DESCRIPTOR_TYPE && current != nullptr && index.hid &&
                   current->interfaceNumber == index.hid->interfaceNumber &&
                   index.hid->hidDescriptor.empty()) {
            // Only the first HID descriptor met inside the HID interface is kept, byte for byte.
            index.hid->hidDescriptor.assign(d.begin(), d.end());
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && current != nullptr) {
            // The first interrupt IN endpoint of the HID interface becomes its input endpoint.
            // Every endpoint, that one included, is still recorded on the current setting.
            if (index.hid && current->interfaceNumber == index.hid->interfaceNumber &&
                (d[3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT &&
                USB_ENDPOINT_DIRECTION_IN(d[2]) && !index.hid->inEndpoint)
                index.hid->inEndpoint = d[2];
            // maxPacketBytes keeps only the size bits of wMaxPacketSize.
            current->endpoints.push_back({
                .address = d[2],
                .attributes = d[3],
                .maxPacketBytes =
                    static_cast<USHORT>(Word(d, 4) & USB_ENDPOINT_MAX_PACKET_SIZE_MASK),
                .interval = d[6],
            });
        } else if (type == usb_audio::CS_INTERFACE && length >= 3 && current != nullptr &&
                   current->interfaceClass == USB_DEVICE_CLASS_AUDIO) {
            if (current->interfaceSubClass == usb_audio::AUDIOCONTROL) {
                if (current->interfaceNumber == index.controlInterface)
                    IndexControlEntity(index, d);
            } else if (current->interfaceSubClass == usb_audio::AUDIOSTREAMING) {
                // AS_GENERAL starts a fresh format holding only the channel count, and FORMAT_TYPE
                // then fills in subslot size and resolution. A FORMAT_TYPE with no earlier
                // AS_GENERAL in the same setting is ignored.
                if (d[2] == usb_audio::AS_GENERAL &&
                    length >= sizeof(usb_audio::AS_GENERAL_DESCRIPTOR))
                    current->format = StreamFormat{.channels = d[10]};
                else if (d[2] == usb_audio::FORMAT_TYPE && length >= 6 && current->format) {
                    current->format->subslotBytes = d[4];
                    current->format->bitResolution = d[5];
                }
            }
        }
    }
    // A streaming setting without a complete format carries no audio for the device.
    for (AlternateFacts& alternate : index.alternates)
        if (alternate.format && alternate.format->BytesPerFrame() == 0) alternate.format.reset();
    return index;
}

}  // namespace sim
