// The driver's USB side brought up over the simulated host controller the way the
// device start does it: the USB device with both bus interfaces, started, and the audio
// function model built over it. The commands that look at the model or stream through
// it share this so they meet the driver in the same state.
#pragma once

#include <string>

#include "platform/io/wdm.h"

class AudioFunction;
class UsbDevice;

namespace kaldrit {

struct DriverStack {
    UsbDevice* device = nullptr;
    AudioFunction* function = nullptr;
};

// PASSIVE_LEVEL, inside a machine run. On failure `error` names the step that failed
// and nothing is left up.
[[nodiscard]] bool StartDriverStack(PDEVICE_OBJECT lowerDevice, DriverStack& stack,
                                    std::string& error);
// PASSIVE_LEVEL: releases the model, then stops and releases the device.
void StopDriverStack(DriverStack& stack);

}  // namespace kaldrit
