// `kaldrit machine reg [KEY]`: the registry of a simulated machine, or one key of it,
// in the .reg text form.
#include <cstdio>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/reg_file.h"
#include "tools/kaldrit/command.h"

namespace kaldrit {
namespace {

constexpr std::string_view kName = "machine";

int RunRegistry(std::span<const std::string_view> args) {
    if (args.size() > 1) return UsageError(kName, "reg takes at most one KEY");
    if (!args.empty() && args[0].starts_with("-")) {
        return UsageError(kName, "unknown option '" + std::string(args[0]) + "'");
    }
    platform::Machine machine;
    platform::Registry& registry = machine.registry();
    std::string text;
    if (args.empty()) {
        text = platform::ExportRegFile(registry);
    } else {
        std::string error;
        const std::shared_ptr<platform::RegistryKey> key =
            platform::FindRegistryKeyByName(registry, args[0], &error);
        if (key == nullptr) return UsageError(kName, error);
        text = platform::ExportRegFile(*key);
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

}  // namespace

int RunMachine(std::span<const std::string_view> args) {
    if (args.empty()) return UsageError(kName, "reg?");
    if (args[0] == "reg") return RunRegistry(args.subspan(1));
    return UsageError(kName, "takes reg, not '" + std::string(args[0]) + "'");
}

}  // namespace kaldrit
