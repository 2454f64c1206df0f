// The device identity table: the USB identities (vendor id, product id, interface
// number) by which the ASIO driver, the control panel and the co-installer recognise
// the device. Rows are read in order up to the first row whose vendor id is 0; the
// table has room for 1024 rows and holds one, the audio function of the device in its
// primary identity.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/types.h"

struct DeviceIdentity {
    USHORT vendorId;
    USHORT productId;
    USHORT interfaceNumber;
};

inline constexpr std::size_t kDeviceIdentityRows = 1024;

// The rows, ended by the first zero vendor id.
inline constexpr std::array<DeviceIdentity, kDeviceIdentityRows> kDeviceIdentityTable = {{
    {0x2E4A, 0x7A31, 1},  // the audio function (interface 1), primary identity
}};

// The device's other product id, known only to the HID control channel.
inline constexpr USHORT kAlternateProductId = 0x7A30;

// Which parts of a row a caller compares.
enum class IdentityMatch {
    kVendorAndProduct,  // "VID_xxxx" and "PID_xxxx"
    kWithInterface,     // and "MI_xx"
};

// True when the device path names the row: it contains, in any letter case, "VID_"
// followed by the row's vendor id as four upper-case hexadecimal digits, "PID_" and the
// product id likewise, and with kWithInterface "MI_" and the interface as two digits.
bool DevicePathMatches(std::string_view devicePath, const DeviceIdentity& row, IdentityMatch match);

// The first row of the table the path names, or null.
const DeviceIdentity* FindDeviceIdentity(std::string_view devicePath, IdentityMatch match);

// "USB\VID_2E4A&PID_7A31&MI_01": the hardware id of the row's function.
std::string HardwareIdOf(const DeviceIdentity& row);
