// The loopback driver: the platform's own small function driver, bound by hardware ID
// where a test or the command line wants a started device without the product's
// driver. It publishes one device interface with the reference string "GLOBAL",
// answers device-control requests in both buffer methods (echoing its input back
// reversed), holds requests on demand until released, registers for shutdown, and
// writes every request it gets to the debug trace ("loopback: IRP_MN_START_DEVICE").
// Its per-device state comes from pool (tag 'Loop') and goes at remove, so an unload
// after the last device shows the verifier's leak check passing.
#pragma once

#include "platform/core/guid.h"
#include "platform/io/io_codes.h"
#include "platform/io/pnp_manager.h"

namespace platform::loopback {

inline constexpr GUID kInterfaceGuid = GuidLiteral("5F0B6C1E-7A31-4E2A-9C4D-2E4A7A31100B");
inline constexpr const char* kImage = "kalloop.sys";
inline constexpr const char* kService = "kalloop";
inline constexpr ULONG kPoolTag = PoolTag("Loop");

inline constexpr ULONG IOCTL_LOOPBACK_ECHO_BUFFERED =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_LOOPBACK_ECHO_NEITHER =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_NEITHER, FILE_ANY_ACCESS);
// Held until IOCTL_LOOPBACK_RELEASE, which completes every held request with the
// four bytes "done"; the file's cleanup and the device's removal cancel them.
inline constexpr ULONG IOCTL_LOOPBACK_HOLD =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_LOOPBACK_RELEASE =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Adds the image to the driver table and installs it for devices with `hardwareId`.
void Install(PnpManager& pnp, std::string hardwareId);

}  // namespace platform::loopback
