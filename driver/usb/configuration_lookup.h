// Look-ups in the configuration-descriptor copy. The copy comes from the device and
// may lie about every length and count in it, so each walk is bounded by the copy's
// wTotalLength (which the request layer keeps equal to the bytes it holds), stops at
// the first descriptor that breaks the layout rules, and never reads past a
// descriptor's own bLength.
#pragma once

#include "platform/core/status.h"
#include "platform/core/types.h"
#include "platform/usb/usb_descriptors.h"

// First interface descriptor matching every field from the start of the copy;
// -1 matches anything.
USB_INTERFACE_DESCRIPTOR* FindInterfaceDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                                  LONG interfaceNumber, LONG alternateSetting,
                                                  LONG interfaceClass, LONG interfaceSubClass,
                                                  LONG interfaceProtocol);

// The k-th endpoint descriptor (from 0) of (interface, alternate setting); fails when k
// is not below the interface's bNumEndpoints.
NTSTATUS FindEndpointDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR interfaceNumber,
                                UCHAR alternateSetting, ULONG k,
                                USB_ENDPOINT_DESCRIPTOR** endpoint);

NTSTATUS FindEndpointByAddress(USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR interfaceNumber,
                               UCHAR alternateSetting, UCHAR endpointAddress,
                               USB_ENDPOINT_DESCRIPTOR** endpoint);

// The class-specific (0x24) descriptor directly after the interface descriptor.
NTSTATUS FindClassInterfaceDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                      UCHAR interfaceNumber, UCHAR alternateSetting,
                                      UCHAR** descriptor);

// The class-specific (0x25) descriptor directly after the endpoint descriptor.
NTSTATUS FindClassEndpointDescriptor(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                     UCHAR interfaceNumber, UCHAR alternateSetting,
                                     UCHAR endpointAddress, UCHAR** descriptor);

// The descriptor after `descriptor` inside [descriptor, end), or null when there is none
// or its bLength cannot be right (under 2, or running past `end`).
UCHAR* NextDescriptor(UCHAR* descriptor, const UCHAR* end);
