// The one way every command puts the simulated device on a machine: the machine's own
// bus (Machine::PlugUsb), with the driver package installed first when the command
// meets the driver as Windows loads it, or with no driver bound to the audio function
// when the command brings the driver's USB side up itself.
#pragma once

#include <string>

#include "platform/io/wdm.h"
#include "platform/machine/machine.h"

namespace platform {
class UsbBusDevice;
}  // namespace platform

namespace kaldrit {

// Outside a machine run: installs the driver package and plugs `bus` in, so that Plug
// and Play loads and starts the driver on the audio function. `beforePlug`, when given,
// gets where the plug's requests start in the Plug and Play log.
[[nodiscard]] platform::RunOutcome PlugWithDriver(platform::Machine& machine,
                                                  platform::UsbBusDevice& bus,
                                                  std::size_t* beforePlug = nullptr);

// Inside a machine run: plugs `bus` into `machine` and gives the physical device object
// of its audio function (interface 1), which no driver is bound to, for the commands'
// own driver stack to sit on; null, with `error` saying why, when there is none.
[[nodiscard]] PDEVICE_OBJECT PlugAudioFunction(platform::Machine& machine,
                                               platform::UsbBusDevice& bus, std::string& error);

}  // namespace kaldrit
