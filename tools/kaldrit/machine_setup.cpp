/*
 * Puts the simulated device on a machine. PlugWithDriver installs the driver package inside a
 * machine run, records the Plug and Play log size, and plugs in only if the install succeeded.
 * PlugAudioFunction plugs in without installing anything and returns interface 1's device object.
 */
#include "tools/kaldrit/machine_setup.h"

#include "driver/ks/installation.h"

namespace kaldrit {

platform::RunOutcome PlugWithDriver(platform::Machine& machine, platform::UsbBusDevice& bus,
                                    std::size_t* beforePlug) {
    platform::RunOutcome outcome =
        machine.Run([&] { kaldrit_setup::InstallDriverPackage(machine.pnp()); });
    if (beforePlug != nullptr) *beforePlug = machine.pnp().Log().size();
    if (outcome.Ok()) outcome = machine.PlugUsb(bus);
    return outcome;
}

PDEVICE_OBJECT PlugAudioFunction(platform::Machine& machine, platform::UsbBusDevice& bus,
                                 std::string& error) {
    const platform::RunOutcome plugged = machine.PlugUsb(bus);
    PDEVICE_OBJECT function = plugged.Ok() ? machine.UsbFunction(1) : nullptr;
    if (function == nullptr) error = "the device did not enumerate with an audio function";
    return function;
}

}  // namespace kaldrit
