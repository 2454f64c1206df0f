// Test-only: the descriptors of a small high-speed USB Audio 2.0 composite device for
// the platform's own tests, written out byte by byte. A vendor HID interface (0) and an
// audio function of three interfaces under one association: AudioControl (1), playback
// streaming (2) and capture streaming (3). Each streaming interface has its
// zero-bandwidth setting 0 and settings 1 to 3 for 16-, 24- and 32-bit stereo PCM.
//
// The layout is the one a composite audio device shows the bus; the values are this
// file's own. The platform's tests take what they need of a device from here and run
// it on FakeBusDevice, so they stand without the simulated device.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/usb/usb_descriptors.h"

namespace platform::testing::fake_audio {

inline constexpr UCHAR kHidInterface = 0;
inline constexpr UCHAR kControlInterface = 1;
inline constexpr UCHAR kPlaybackInterface = 2;
inline constexpr UCHAR kCaptureInterface = 3;
inline constexpr UCHAR kPlaybackDataEndpoint = 0x01;      // isochronous OUT, asynchronous
inline constexpr UCHAR kPlaybackFeedbackEndpoint = 0x81;  // isochronous IN, explicit feedback
inline constexpr UCHAR kCaptureDataEndpoint = 0x82;       // isochronous IN, asynchronous
inline constexpr UCHAR kHidInEndpoint = 0x83;             // interrupt IN
inline constexpr USHORT kVendorId = 0x2E4A;
inline constexpr USHORT kProductId = 0x7A31;
inline constexpr UCHAR kClockId = 9;

using Bytes = std::vector<std::uint8_t>;

inline void Append(Bytes& to, std::initializer_list<std::uint8_t> bytes) {
    to.insert(to.end(), bytes);
}

// clang-format off
inline Bytes DeviceDescriptor() {
    return {
        18, USB_DEVICE_DESCRIPTOR_TYPE,  // bLength, bDescriptorType
        0x00, 0x02,                      // bcdUSB 2.00
        0xEF, 0x02, 0x01,                // class, subclass, protocol: interface association
        64,                              // bMaxPacketSize0
        0x4A, 0x2E,                      // idVendor 0x2E4A
        0x31, 0x7A,                      // idProduct 0x7A31
        0x00, 0x01,                      // bcdDevice 1.00
        0, 0, 0,                         // no manufacturer, product or serial string
        1,                               // bNumConfigurations
    };
}

// One streaming setting: the interface, its class-specific general and format
// descriptors, the data endpoint and, on playback, the explicit feedback endpoint.
// `subslot` bytes per sample; room for 12 frames per microframe and one more.
inline void AppendStreamingSetting(Bytes& to, UCHAR interfaceNumber, UCHAR alternate,
                                   UCHAR terminalLink, UCHAR subslot, UCHAR dataEndpoint,
                                   bool feedback) {
    const USHORT maxPacket = static_cast<USHORT>(13 * 2 * subslot);
    Append(to, {9, USB_INTERFACE_DESCRIPTOR_TYPE, interfaceNumber, alternate,
                static_cast<UCHAR>(feedback ? 2 : 1),  // bNumEndpoints
                0x01, 0x02, 0x20, 0});                 // audio, streaming, 2.0; no string
    Append(to, {16, 0x24, 0x01,                        // CS_INTERFACE AS_GENERAL
                terminalLink,                          // bTerminalLink
                0x00,                                  // bmControls: none
                0x01,                                  // bFormatType: FORMAT_TYPE_I
                0x01, 0x00, 0x00, 0x00,                // bmFormats: PCM
                2,                                     // bNrChannels
                0x03, 0x00, 0x00, 0x00,                // bmChannelConfig: front left, right
                0});                                   // iChannelNames
    Append(to, {6, 0x24, 0x02, 0x01,                   // CS_INTERFACE FORMAT_TYPE, type I
                subslot,                               // bSubslotSize
                static_cast<UCHAR>(8 * subslot)});     // bBitResolution
    Append(to, {7, USB_ENDPOINT_DESCRIPTOR_TYPE, dataEndpoint,
                0x05,                                  // isochronous, asynchronous, data
                static_cast<UCHAR>(maxPacket & 0xFF), static_cast<UCHAR>(maxPacket >> 8),
                1});                                   // bInterval: every microframe
    Append(to, {8, 0x25, 0x01,                         // CS_ENDPOINT EP_GENERAL
                0x00, 0x00,                            // bmAttributes, bmControls
                0x00, 0x00, 0x00});                    // bLockDelayUnits, wLockDelay
    if (feedback) {
        Append(to, {7, USB_ENDPOINT_DESCRIPTOR_TYPE, kPlaybackFeedbackEndpoint,
                    0x11,                              // isochronous, no sync, feedback
                    4, 0,                              // 4 bytes: 16.16 frames per microframe
                    4});                               // bInterval: every 8 microframes
    }
}

inline Bytes ConfigurationDescriptor() {
    Bytes c;
    Append(c, {9, USB_CONFIGURATION_DESCRIPTOR_TYPE,
               0, 0,                                   // wTotalLength, set below
               4,                                      // bNumInterfaces
               1, 0,                                   // bConfigurationValue, iConfiguration
               USB_CONFIG_BUS_POWERED, 50});           // bmAttributes, bMaxPower 100 mA

    // Interface 0: vendor HID with one interrupt IN endpoint.
    Append(c, {9, USB_INTERFACE_DESCRIPTOR_TYPE, kHidInterface, 0, 1, 0x03, 0x00, 0x00, 0});
    Append(c, {9, 0x21, 0x11, 0x01,                    // HID 1.11
               0x00, 1,                                // no country, one class descriptor
               0x22, 29, 0});                          // a report descriptor of 29 bytes
    Append(c, {7, USB_ENDPOINT_DESCRIPTOR_TYPE, kHidInEndpoint,
               0x03, 64, 0,                            // interrupt, 64 bytes
               4});                                    // bInterval: every 8 microframes

    // The audio function: interfaces 1 to 3.
    Append(c, {8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, kControlInterface, 3,
               0x01, 0x00, 0x20, 0});                  // audio function, 2.0; no string

    Append(c, {9, USB_INTERFACE_DESCRIPTOR_TYPE, kControlInterface, 0, 0,
               0x01, 0x01, 0x20, 0});                  // audio, control, 2.0
    const std::size_t header = c.size();
    Append(c, {9, 0x24, 0x01,                          // CS_INTERFACE HEADER
               0x00, 0x02,                             // bcdADC 2.00
               0x08,                                   // bCategory: I/O box
               0, 0,                                   // wTotalLength, set below
               0x00});                                 // bmControls
    Append(c, {8, 0x24, 0x0A, kClockId,                // CLOCK_SOURCE 9
               0x03,                                   // internal programmable clock
               0x07,                                   // frequency read/write, validity read
               0, 0});                                 // bAssocTerminal, iClockSource
    // Playback: USB streaming (1) -> feature unit (5) -> speaker (2).
    Append(c, {17, 0x24, 0x02, 1,                      // INPUT_TERMINAL 1
               0x01, 0x01,                             // USB streaming
               0, kClockId, 2,                         // bAssocTerminal, clock, channels
               0x03, 0x00, 0x00, 0x00,                 // front left, right
               0, 0x00, 0x00, 0});                     // names, bmControls, iTerminal
    Append(c, {18, 0x24, 0x06, 5, 1,                   // FEATURE_UNIT 5 from 1
               0x03, 0x00, 0x00, 0x00,                 // master: mute read/write
               0x0C, 0x00, 0x00, 0x00,                 // left: volume read/write
               0x0C, 0x00, 0x00, 0x00,                 // right: volume read/write
               0});                                    // iFeature
    Append(c, {12, 0x24, 0x03, 2,                      // OUTPUT_TERMINAL 2
               0x01, 0x03,                             // speaker
               0, 5, kClockId,                         // bAssocTerminal, source, clock
               0x00, 0x00, 0});                        // bmControls, iTerminal
    // Capture: microphone (3) -> USB streaming (6).
    Append(c, {17, 0x24, 0x02, 3,                      // INPUT_TERMINAL 3
               0x01, 0x02,                             // microphone
               0, kClockId, 2, 0x03, 0x00, 0x00, 0x00, 0, 0x00, 0x00, 0});
    Append(c, {12, 0x24, 0x03, 6,                      // OUTPUT_TERMINAL 6
               0x01, 0x01,                             // USB streaming
               0, 3, kClockId, 0x00, 0x00, 0});
    const std::size_t classBytes = c.size() - header;
    c[header + 6] = static_cast<std::uint8_t>(classBytes & 0xFF);
    c[header + 7] = static_cast<std::uint8_t>(classBytes >> 8);

    Append(c, {9, USB_INTERFACE_DESCRIPTOR_TYPE, kPlaybackInterface, 0, 0, 0x01, 0x02, 0x20, 0});
    for (UCHAR alternate = 1; alternate <= 3; ++alternate) {
        AppendStreamingSetting(c, kPlaybackInterface, alternate, 1,
                               static_cast<UCHAR>(alternate + 1), kPlaybackDataEndpoint, true);
    }
    Append(c, {9, USB_INTERFACE_DESCRIPTOR_TYPE, kCaptureInterface, 0, 0, 0x01, 0x02, 0x20, 0});
    for (UCHAR alternate = 1; alternate <= 3; ++alternate) {
        AppendStreamingSetting(c, kCaptureInterface, alternate, 6,
                               static_cast<UCHAR>(alternate + 1), kCaptureDataEndpoint, false);
    }
    c[2] = static_cast<std::uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}
// clang-format on

}  // namespace platform::testing::fake_audio
