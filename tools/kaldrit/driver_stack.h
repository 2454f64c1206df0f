// The driver's USB side brought up over the simulated host controller the way the
// device start does it: the USB device with both bus interfaces, started, and the audio
// function model built over it. The commands that look at the model or stream through
// it share this so they meet the driver in the same state.
#pragma once

#include <string>

#include "platform/io/wdm.h"

namespace platform {
class Machine;
class UsbBusDevice;
}  // namespace platform

class AudioFunction;
class UsbDevice;

namespace kaldrit {

struct DriverStack {
    UsbDevice* device = nullptr;
    AudioFunction* function = nullptr;
};

// Inside a machine run: plugs `bus` into `machine` and gives the physical device object
// of its audio function (interface 1), which no driver is bound to, for the commands'
// own driver stack to sit on; null, with `error` saying why, when there is none.
[[nodiscard]] PDEVICE_OBJECT PlugAudioFunction(platform::Machine& machine,
                                               platform::UsbBusDevice& bus, std::string& error);

// PASSIVE_LEVEL, inside a machine run. On failure `error` names the step that failed
// and nothing is left up.
[[nodiscard]] bool StartDriverStack(PDEVICE_OBJECT lowerDevice, DriverStack& stack,
                                    std::string& error);
// PASSIVE_LEVEL: releases the model, then stops and releases the device.
void StopDriverStack(DriverStack& stack);

}  // namespace kaldrit
