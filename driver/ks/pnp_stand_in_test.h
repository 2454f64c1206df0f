// Test-only: the PnP manager's per-device routines (properties, registry keys, device
// interfaces, shutdown registration) for one device, over the machine's registry, the
// way an installation of the driver leaves that registry: the device's Enum key, its
// four "GLOBAL" interface keys with the proxy and a first friendly name, and the
// driver key's "Settings" with both volumes at 0 dB.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/io/device_object.h"
#include "platform/registry/registry.h"

namespace driver_test {

inline constexpr char16_t kHardwareId[] = u"USB\\VID_2E4A&PID_7A31&MI_01";
inline constexpr char16_t kInstance[] = u"6&2f1c0a7&0&0001";
inline constexpr char kDriverKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0004";

struct PnpStandIn {
    PDEVICE_OBJECT pdo = nullptr;
    // As IoGetDeviceProperty gives them, in order.
    std::vector<std::u16string> hardwareIds = {kHardwareId};
    // The categories whose interfaces the installation registered.
    std::vector<GUID> categories;
    std::vector<PDEVICE_OBJECT> shutdownRegistered;
    // Runs when the driver asks for the hardware IDs (a test's moment inside start).
    std::function<void()> onHardwareIds;

    // The active stand-in, or null.
    static PnpStandIn*& Current();

    // The installation's keys and values (inside the machine).
    void Install(platform::Registry& registry) const;
    std::u16string Link(const GUID& category) const;
};

// The kernel path of `category`'s interface key of the device, under DeviceClasses
// (no leading "\Registry\Machine\").
std::string InterfaceKeyPath(const GUID& category);
std::string EnumKeyPath(const std::u16string& hardwareId);

}  // namespace driver_test
