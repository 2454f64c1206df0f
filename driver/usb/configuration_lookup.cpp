/*
 * Finds interface, endpoint and class-specific descriptors in a configuration-descriptor copy.
 * Every search except FindInterfaceDescriptor runs a DescriptorWalk from the start of the copy.
 * The walk hands out one descriptor per Next call and ends for good at the first descriptor that
 * breaks its layout rules. The endpoint searches track whether they are inside the matching
 * (interface, alternate) pair and stop at the next interface descriptor. NextDescriptor is the
 * single step the walk takes from one descriptor to the next.
 */
#include "driver/usb/configuration_lookup.h"

#include "platform/usb/usb_audio.h"
#include "platform/usb/usbd_helpers.h"

namespace {

// Walks the copy one descriptor at a time under the layout rules: a configuration
// descriptor of 9 bytes, interface descriptors of 9 or 11, endpoint descriptors of 7 or
// 9 and only after an interface, and nothing else before the first interface. The
// first descriptor that breaks a rule ends the walk, as does one whose bLength is
// under 2 (it would never move on) or runs past the end.
class DescriptorWalk {
  public:
    explicit DescriptorWalk(USB_CONFIGURATION_DESCRIPTOR* configuration)
        : position_(reinterpret_cast<UCHAR*>(configuration)),
          end_(position_ + (configuration == nullptr ? 0 : configuration->wTotalLength)) {
        // A copy too short for its own 9-byte header ends the walk before it starts, so the first
        // Next returns null.
        if (configuration == nullptr ||
            configuration->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            position_ = nullptr;
        }
        first_ = true;
    }

    // The next descriptor, or null when the walk is over.
    UCHAR* Next() {
        if (position_ == nullptr) return nullptr;
        // The first call hands out the configuration descriptor itself, and later calls step by
        // the previous bLength. position_ takes the result even when it is null, so once no room
        // is left for another descriptor, every later call returns null too.
        UCHAR* current = first_ ? position_ : NextDescriptor(position_, end_);
        first_ = false;
        position_ = current;
        if (current == nullptr) return nullptr;
        // This is checked here because the first descriptor never went through NextDescriptor.
        // Example: with 4 bytes left and a bLength of 16, the walk stops instead of handing out a
        // descriptor that runs 12 bytes past the end.
        if (current[0] < sizeof(USB_COMMON_DESCRIPTOR) || current[0] > end_ - current) {
            return Stop();
        }
        const UCHAR length = current[0];
        switch (current[1]) {
            case USB_CONFIGURATION_DESCRIPTOR_TYPE:
                // A configuration descriptor is accepted anywhere in the walk, but only at its
                // exact size.
                if (length != sizeof(USB_CONFIGURATION_DESCRIPTOR)) return Stop();
                break;
            case USB_INTERFACE_DESCRIPTOR_TYPE:
                if (length != 9 && length != 11) return Stop();
                // Remembered so that endpoints and other descriptors after it are accepted; the
                // next interface descriptor replaces it.
                interface_ = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(current);
                break;
            case USB_ENDPOINT_DESCRIPTOR_TYPE:
                if ((length != 7 && length != 9) || interface_ == nullptr) return Stop();
                break;
            default:
                // Any other type, class-specific or not, passes only once some interface
                // descriptor has been seen.
                if (interface_ == nullptr) return Stop();
                break;
        }
        return current;
    }

    // The interface descriptor the current descriptor belongs to.
    const USB_INTERFACE_DESCRIPTOR* Interface() const { return interface_; }

  private:
    UCHAR* Stop() {
        position_ = nullptr;
        return nullptr;
    }

    // position_ is the descriptor last handed out, or null once the walk is over; end_ is one past
    // the last byte that wTotalLength covers.
    UCHAR* position_;
    const UCHAR* end_;
    bool first_;
    const USB_INTERFACE_DESCRIPTOR* interface_ = nullptr;
};

bool IsInterface(const UCHAR* descriptor, UCHAR number, UCHAR alternate) {
    if (descriptor[1] != USB_INTERFACE_DESCRIPTOR_TYPE) return false;
    const auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(descriptor);
    return interface->bInterfaceNumber == number && interface->bAlternateSetting == alternate;
}

// Calls `visit(endpoint, index)` for the endpoints of (number, alternate) until it
// returns true; gives the endpoint it stopped at.
template <typename Visit>
USB_ENDPOINT_DESCRIPTOR* ForEachEndpoint(USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR number,
                                         UCHAR alternate, Visit visit) {
    // index counts endpoint descriptors only, so class-specific descriptors between endpoints do
    // not shift which one is the k-th.
    DescriptorWalk walk(configuration);
    ULONG index = 0;
    bool inside = false;
    for (UCHAR* d = walk.Next(); d != nullptr; d = walk.Next()) {
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Once past the matching interface its endpoints are over.
            if (inside) return nullptr;
            inside = IsInterface(d, number, alternate);
            continue;
        }
        if (!inside || d[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        auto* endpoint = reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(d);
        if (visit(*endpoint, index++)) return endpoint;
    }
    return nullptr;
}

}  // namespace

UCHAR* NextDescriptor(UCHAR* descriptor, const UCHAR* end) {
    // Two readable bytes (bLength and bDescriptorType) are needed at both the current and the next
    // descriptor. Example: with 9 bytes left and a bLength of 9, next lands on end with 0 bytes
    // left, so the result is null and the walk ends normally.
    if (descriptor == nullptr || end - descriptor < 2) return nullptr;
    const UCHAR length = descriptor[0];
    if (length < sizeof(USB_COMMON_DESCRIPTOR) || length > end - descriptor) return nullptr;
    UCHAR* next = descriptor + length;
    if (end - next < 2) return nullptr;
    return next;
}

USB_INTERFACE_DESCRIPTOR* FindInterfaceDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                                  LONG interfaceNumber, LONG alternateSetting,
                                                  LONG interfaceClass, LONG interfaceSubClass,
                                                  LONG interfaceProtocol) {
    if (configuration == nullptr) return nullptr;
    // The copy's own start is the search start, so the first match wins. This search runs in the
    // USBD parser, not in DescriptorWalk, so the walk's layout rules do not apply to it.
    return USBD_ParseConfigurationDescriptorEx(
        configuration, configuration->wTotalLength, configuration, interfaceNumber,
        alternateSetting, interfaceClass, interfaceSubClass, interfaceProtocol);
}

NTSTATUS FindEndpointDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR interfaceNumber,
                                UCHAR alternateSetting, ULONG k,
                                USB_ENDPOINT_DESCRIPTOR** endpoint) {
    *endpoint = nullptr;
    // Two walks are made: the first finds the interface so k can be checked against bNumEndpoints,
    // and the second counts the endpoints actually present. With three claimed and one present,
    // only k = 0 succeeds.
    const USB_INTERFACE_DESCRIPTOR* owner = nullptr;
    DescriptorWalk walk(configuration);
    for (UCHAR* d = walk.Next(); d != nullptr; d = walk.Next()) {
        if (IsInterface(d, interfaceNumber, alternateSetting)) {
            owner = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
            break;
        }
    }
    if (owner == nullptr || k >= owner->bNumEndpoints) return STATUS_UNSUCCESSFUL;
    *endpoint = ForEachEndpoint(configuration, interfaceNumber, alternateSetting,
                                [k](const USB_ENDPOINT_DESCRIPTOR&, ULONG i) { return i == k; });
    return *endpoint != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// There is no bNumEndpoints check here; the address is sought only among the endpoints between the
// matching interface and the next interface descriptor.
NTSTATUS FindEndpointByAddress(USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR interfaceNumber,
                               UCHAR alternateSetting, UCHAR endpointAddress,
                               USB_ENDPOINT_DESCRIPTOR** endpoint) {
    *endpoint = ForEachEndpoint(configuration, interfaceNumber, alternateSetting,
                                [endpointAddress](const USB_ENDPOINT_DESCRIPTOR& e, ULONG) {
                                    return e.bEndpointAddress == endpointAddress;
                                });
    return *endpoint != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS FindClassInterfaceDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                      UCHAR interfaceNumber, UCHAR alternateSetting,
                                      UCHAR** descriptor) {
    *descriptor = nullptr;
    DescriptorWalk walk(configuration);
    for (UCHAR* d = walk.Next(); d != nullptr; d = walk.Next()) {
        // Only the first matching interface is tried. If what follows it is not class-specific,
        // the search fails rather than looking for a later duplicate.
        if (!IsInterface(d, interfaceNumber, alternateSetting)) continue;
        // The walk only hands out descriptors that lie wholly inside the copy.
        UCHAR* after = walk.Next();
        // after is null when the walk ended there: at the end of the copy, or at a descriptor that
        // breaks the rules.
        if (after == nullptr || after[1] != usb_audio::CS_INTERFACE) return STATUS_UNSUCCESSFUL;
        *descriptor = after;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS FindClassEndpointDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                     UCHAR interfaceNumber, UCHAR alternateSetting,
                                     UCHAR endpointAddress, UCHAR** descriptor) {
    *descriptor = nullptr;
    DescriptorWalk walk(configuration);
    bool inside = false;
    for (UCHAR* d = walk.Next(); d != nullptr; d = walk.Next()) {
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Reaching the next interface means the matching one had no endpoint with this
            // address.
            if (inside) return STATUS_UNSUCCESSFUL;
            inside = IsInterface(d, interfaceNumber, alternateSetting);
            continue;
        }
        if (!inside || d[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        if (reinterpret_cast<USB_ENDPOINT_DESCRIPTOR*>(d)->bEndpointAddress != endpointAddress) {
            continue;
        }
        // Only the descriptor directly after the endpoint counts; a class endpoint descriptor
        // further on is never looked for.
        UCHAR* after = walk.Next();
        if (after == nullptr || after[1] != usb_audio::CS_ENDPOINT) return STATUS_UNSUCCESSFUL;
        *descriptor = after;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}
