// For the fuzz targets that reach the driver as Windows code does: a machine with the
// driver package installed and the simulated device plugged in, Plug and Play having
// loaded and started the driver.
#pragma once

#include <functional>
#include <string>

#include "sim/device/audio_device.h"

namespace fuzz {

// Ends the run: what went wrong, named with the target, and the detail.
[[noreturn]] void Fail(const char* target, const char* what, const std::string& detail = "");

// Plugs `device` into a fresh machine with the driver installed, runs `body` in a
// user-mode process of it, then unplugs the device. A step that does not finish, or a
// block of pool the driver left after the unplug, ends the run.
void RunWithDriver(const char* target, sim::AudioDevice& device, const std::function<void()>& body);

// The device path of the driver's filter under the audio category, as a program finds
// it through SetupAPI. Call in a user-mode process.
std::string DriverFilterPath(const char* target);

}  // namespace fuzz
