// The driver's model of the simulated device, as the driver itself builds it over the
// simulated bus: entities, streaming interfaces, alternate settings with the endpoint
// engines they get, and the rates each setting's clock offers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/usb/bus_device.h"

namespace kaldrit {

struct ModelView {
    bool ok = false;
    std::string text;   // the model, readably
    std::string error;  // why it could not be built
};

// Runs a machine with the device plugged in, starts the driver's USB device and builds
// its audio function model.
ModelView DescribeModel(platform::UsbBusDevice& device);
// As above, then derives the filter topology from the model: pins with their formats,
// nodes and connections.
ModelView DescribeTopology(platform::UsbBusDevice& device);

// Prints what `describe` makes of a simulated device of `speed` and `driftPpm`, or why
// it could not; gives the exit code. `kaldrit driver` and the old spellings of
// `kaldrit device` share it.
int PrintDriverView(platform::UsbSpeed speed, std::int32_t driftPpm,
                    ModelView (*describe)(platform::UsbBusDevice&));

}  // namespace kaldrit
