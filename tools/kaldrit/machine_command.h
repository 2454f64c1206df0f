// `kaldrit machine os`, `services` and `com` live in files of their own; the machine
// command's help shows their usages.
#pragma once

#include "platform/kernel/windows_release.h"
#include "tools/kaldrit/command.h"

namespace kaldrit {

// `machine os [--os RELEASE] [--json]`, storing the release chosen and the flag.
Usage MachineOsUsage(const platform::WindowsRelease*& release, bool& json);
// `machine services [--json]` and `machine com [--json]`, storing the flag.
Usage MachineServicesUsage(bool& json);
Usage MachineComUsage(bool& json);
int RunMachineServices(std::span<const std::string_view> args);
int RunMachineCom(std::span<const std::string_view> args);

}  // namespace kaldrit
