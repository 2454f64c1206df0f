// What installing the driver package leaves on a machine, as a setup step for tests and
// the command line: the driver image in the Plug and Play manager's table, the service
// bound to the audio function's hardware ID, and for each device the package is bound
// to, its four device interfaces on "GLOBAL" with their parameters and the driver key's
// stored DAC volume.
#pragma once

#include <span>

#include "platform/core/guid.h"
#include "platform/io/device_object.h"
#include "platform/io/pnp_manager.h"
#include "platform/ks/ks_topology.h"

namespace kaldrit_setup {

inline constexpr char kHardwareId[] = "USB\\VID_2E4A&PID_7A31&MI_01";
inline constexpr char kService[] = "BRNHDUAC";
inline constexpr char kImageFile[] = "BRNHDUAC.sys";
inline constexpr char16_t kReference[] = u"GLOBAL";
inline constexpr GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE,
                                       KSCATEGORY_AUDIOCONTROL};

// Inside the machine (its registry current). Devices plugged afterwards with the
// hardware ID load the driver, get its interfaces and are started.
void InstallDriverPackage(platform::PnpManager& pnp);

// PASSIVE_LEVEL. The per-device part for the device `pdo`: each of `categories`
// registered on "GLOBAL" with "CLSID" (the KS proxy) and "FriendlyName" in its
// "Device Parameters", and the driver key's "Settings" with "DacVol_0" and "DacVol_1"
// at 0 dB.
void InstallOnDevice(PDEVICE_OBJECT pdo, std::span<const GUID> categories = kCategories);

}  // namespace kaldrit_setup
