// The HID class driver: the function driver of a USB HID interface. At start it reads
// the device's identity, the interface's HID and report descriptors, selects the
// interface and keeps one interrupt-IN transfer posted; each report it brings goes to
// the input-report queue of every open handle (the oldest is dropped when one is full),
// from which that handle's reads are answered; with no handle open it is lost. An output report (a
// write) goes to the device by SET_REPORT on the control pipe, as the interface has no interrupt
// OUT endpoint. It publishes the HID device interface (kHidInterfaceGuid) while started.
//
// A read needs a buffer of at least the input report length and gets one report with
// its report ID byte in front; a write gives exactly one output report, ID byte first.
// A transfer that fails ends the polling: the device is gone or broken, and reads then
// wait until they are cancelled or the device leaves.
#pragma once

#include <string>

#include "platform/io/pnp_manager.h"

namespace platform::hid {

inline constexpr const char* kImage = "hidclass.sys";
inline constexpr const char* kService = "hidclass";
inline constexpr ULONG kPoolTag = PoolTag("HidC");
inline constexpr ULONG kQueuedReports = 32;

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Adds the image to the driver table and installs it for devices with `hardwareId`.
void Install(PnpManager& pnp, std::string hardwareId);

}  // namespace platform::hid
