// `kaldrit machine reg [--plugged] [KEY]`: the registry of a simulated machine (fresh,
// or with the driver installed and the device plugged in), or one key of it, in the
// .reg text form. `kaldrit machine pnp [--full-speed]`: the device tree after the
// simulated device is plugged in with the driver installed, and the Plug and Play and
// power requests a plug, a sleep and resume and an unplug send.
#include <cstdio>
#include <string>

#include "driver/ks/installation.h"
#include "platform/machine/machine.h"
#include "platform/registry/reg_file.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/command.h"

namespace kaldrit {
namespace {

constexpr std::string_view kName = "machine";

// Installs the driver package and plugs the device in, noting in `beforePlug` where
// the plug's requests start in the log; false (with the report on stderr) when a fault
// ends the run.
bool PlugWithDriver(platform::Machine& machine, sim::AudioDevice& device,
                    std::size_t* beforePlug = nullptr) {
    platform::RunOutcome outcome =
        machine.Run([&] { kaldrit_setup::InstallDriverPackage(machine.pnp()); });
    if (beforePlug != nullptr) *beforePlug = machine.pnp().Log().size();
    if (outcome.Ok()) outcome = machine.PlugUsb(device);
    if (outcome.Ok()) return true;
    std::fprintf(stderr, "kaldrit machine: %s\n", outcome.report.c_str());
    return false;
}

int RunRegistry(std::span<const std::string_view> args) {
    bool plugged = false;
    if (!args.empty() && args[0] == "--plugged") {
        plugged = true;
        args = args.subspan(1);
    }
    if (args.size() > 1) return UsageError(kName, "reg takes at most one KEY");
    if (!args.empty() && args[0].starts_with("-")) {
        return UsageError(kName, "unknown option '" + std::string(args[0]) + "'");
    }
    platform::Machine machine;
    sim::AudioDevice device{sim::AudioDeviceOptions{}};
    if (plugged && !PlugWithDriver(machine, device)) return kExitFault;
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

void PrintNode(const platform::DeviceNode& node, int depth) {
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    const std::string service = node.Service().empty() ? "no driver" : "service " + node.Service();
    std::printf("%s%s  (%s, %s)\n", indent.c_str(), node.InstancePath().c_str(), service.c_str(),
                platform::PnpStateName(node.State()));
    if (!node.HardwareIds().empty()) {
        std::string ids;
        for (const std::string& id : node.HardwareIds()) ids += (ids.empty() ? "" : ", ") + id;
        std::printf("%s  hardware IDs: %s\n", indent.c_str(), ids.c_str());
    }
    for (const platform::DeviceNode* child : node.Children()) PrintNode(*child, depth + 1);
}

// Prints the requests logged since `from` under `title`; gives the new end.
std::size_t PrintLog(const platform::PnpManager& pnp, std::size_t from, const char* title) {
    std::printf("\n%s:\n", title);
    for (std::size_t i = from; i < pnp.Log().size(); ++i) {
        std::printf("  %s\n", pnp.Log()[i].c_str());
    }
    return pnp.Log().size();
}

int RunPnp(std::span<const std::string_view> args) {
    sim::AudioDeviceOptions options;
    for (std::string_view arg : args) {
        if (arg != "--full-speed") {
            return UsageError(kName, "pnp takes --full-speed, not '" + std::string(arg) + "'");
        }
        options.speed = platform::UsbSpeed::kFull;
    }
    platform::Machine machine;
    sim::AudioDevice device(options);
    platform::PnpManager& pnp = machine.pnp();
    std::size_t logged = 0;
    if (!PlugWithDriver(machine, device, &logged)) return kExitFault;
    std::printf("Device tree with the device plugged in (driver %s bound to the audio function):\n",
                kaldrit_setup::kImageFile);
    PrintNode(pnp.Root(), 0);
    logged = PrintLog(pnp, logged, "Plug");
    platform::RunOutcome outcome = machine.Sleep();
    if (outcome.Ok()) outcome = machine.Resume();
    logged = PrintLog(pnp, logged, "Sleep and resume");
    if (outcome.Ok()) outcome = machine.Unplug();
    PrintLog(pnp, logged, "Unplug");
    if (!outcome.Ok()) {
        std::fprintf(stderr, "kaldrit machine: %s\n", outcome.report.c_str());
        return kExitFault;
    }
    return kExitOk;
}

}  // namespace

int RunMachine(std::span<const std::string_view> args) {
    if (args.empty()) return UsageError(kName, "reg, pnp or os?");
    if (args[0] == "reg") return RunRegistry(args.subspan(1));
    if (args[0] == "pnp") return RunPnp(args.subspan(1));
    if (args[0] == "os") return RunMachineOs(args.subspan(1));
    return UsageError(kName, "takes reg, pnp or os, not '" + std::string(args[0]) + "'");
}

}  // namespace kaldrit
