// `kaldrit machine os` lives in its own file; the machine command's help shows its usage.
#pragma once

#include "platform/kernel/windows_release.h"
#include "tools/kaldrit/command.h"

namespace kaldrit {

// `machine os [--os RELEASE] [--json]`, storing the release chosen and the flag.
Usage MachineOsUsage(const platform::WindowsRelease*& release, bool& json);

}  // namespace kaldrit
