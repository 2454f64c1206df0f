// The USB HID class as it crosses the wire: the class descriptor types a HID interface
// names, its class requests on the control pipe, and the report types they address.
// The device (sim/) and the HID class driver both speak it.
#pragma once

#include "platform/core/types.h"

// Class descriptor types (GET_DESCRIPTOR to the interface, wValue's high byte).
inline constexpr UCHAR HID_HID_DESCRIPTOR_TYPE = 0x21;
inline constexpr UCHAR HID_REPORT_DESCRIPTOR_TYPE = 0x22;

// Class requests (bRequest), sent to the HID interface.
inline constexpr UCHAR HID_REQUEST_GET_REPORT = 0x01;
inline constexpr UCHAR HID_REQUEST_GET_IDLE = 0x02;
inline constexpr UCHAR HID_REQUEST_GET_PROTOCOL = 0x03;
inline constexpr UCHAR HID_REQUEST_SET_REPORT = 0x09;
inline constexpr UCHAR HID_REQUEST_SET_IDLE = 0x0A;
inline constexpr UCHAR HID_REQUEST_SET_PROTOCOL = 0x0B;

// Report types (GET_REPORT and SET_REPORT, wValue's high byte; the low byte is the
// report ID, 0 when the device uses none).
inline constexpr UCHAR HID_REPORT_TYPE_INPUT = 1;
inline constexpr UCHAR HID_REPORT_TYPE_OUTPUT = 2;
inline constexpr UCHAR HID_REPORT_TYPE_FEATURE = 3;

// wValue of GET_REPORT and SET_REPORT.
constexpr USHORT HidReportValue(UCHAR reportType, UCHAR reportId) {
    return static_cast<USHORT>(reportType << 8 | reportId);
}
