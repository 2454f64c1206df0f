// `kaldrit machine`: the simulated Windows machine itself, one subcommand per aspect.
#include <string>

#include "tools/kaldrit/command.h"

namespace kaldrit {

int RunMachine(std::span<const std::string_view> args) {
    if (args.empty()) return UsageError("machine", "which aspect? (os)");
    const std::string_view aspect = args.front();
    const std::span<const std::string_view> rest = args.subspan(1);
    if (aspect == "os") return RunMachineOs(rest);
    return UsageError("machine", "takes os, not '" + std::string(aspect) + "'");
}

}  // namespace kaldrit
