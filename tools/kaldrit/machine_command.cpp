// `kaldrit machine reg [--plugged] [KEY]`: the registry of a simulated machine (fresh,
// or with the driver installed and the device plugged in), or one key of it, in the
// .reg text form. `kaldrit machine pnp [--full-speed]`: the device tree after the
// simulated device is plugged in with the driver installed, and the Plug and Play and
// power requests a plug, a sleep and resume and an unplug send.
#include <cctype>
#include <cstdio>
#include <string>

#include "driver/ks/installation.h"
#include "platform/machine/machine.h"
#include "platform/registry/reg_file.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/machine_command.h"
#include "tools/kaldrit/machine_setup.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// Runs `machine reg` and `machine pnp` here, and hands `os`, `services` and `com` to runners
// declared in machine_command.h. Each runner parses its options into locals through the Usage its
// *Usage function builds. It then creates a fresh platform::Machine and a sim::AudioDevice, and
// goes through PlugWithDriver when the device must be plugged in. `reg` exports the whole registry
// or one key as .reg text, renaming sections for the HKCU and HKCR aliases. `pnp` prints the
// device tree, then the Plug and Play log split by stage, carrying the log position from one stage
// to the next. The help text is built from every subcommand's usage through MachineSyntax.
constexpr std::string_view kName = "machine";

// Installs the driver package and plugs the device in; false (with the report on
// stderr) when a fault ends the run.
bool PlugWithDriverOrSay(platform::Machine& machine, sim::AudioDevice& device,
                         std::size_t* beforePlug = nullptr) {
    // PlugWithDriver records the log position before it checks the install's outcome, so
    // `beforePlug` is set even on the path that returns false.
    const platform::RunOutcome outcome = PlugWithDriver(machine, device, beforePlug);
    if (outcome.Ok()) return true;
    std::fprintf(stderr, "kaldrit machine: %s\n", outcome.report.c_str());
    return false;
}

// Binds --plugged to the caller's flag and allows at most one operand, the KEY; ParseArgs puts
// that operand into its operand list.
Usage RegistryUsage(bool& plugged) {
    return {.words = "machine reg",
            .options = {Flag("--plugged",
                             "install the driver and plug the device in before printing", plugged)},
            .operands = "[KEY]",
            .maxOperands = 1};
}

Usage PnpUsage(bool& fullSpeed) {
    return {.words = "machine pnp",
            .options = {Flag("--full-speed", "plug the device in at full speed", fullSpeed)}};
}

// Every usage binds the same bool. That is harmless because this anonymous-namespace function is
// used only by MachineHelp to render text, while each runner builds its own usage for parsing.
Syntax MachineSyntax(bool& flag, const platform::WindowsRelease*& release) {
    return {.usages = {RegistryUsage(flag), PnpUsage(flag), MachineOsUsage(release, flag),
                       MachineServicesUsage(flag), MachineComUsage(flag)},
            .about =
                "Prints the registry of a simulated machine in the .reg text form that the\n"
                "registry editor exports and imports (\"Windows Registry Editor Version\n"
                "5.00\", a [key] section per key, \"name\"=\"text\", dword:, hex: and hex(T):\n"
                "values, lines ending in CR LF): the whole registry, or KEY and everything\n"
                "below it.\n"
                "\n"
                "The machine is a fresh one, with no device plugged in: it holds the keys\n"
                "every Windows installation has, HKLM\\SOFTWARE (with Classes, Policies,\n"
                "the Run key and the 32-bit Wow6432Node), HKLM\\SYSTEM\\CurrentControlSet\n"
                "(Control with Class and DeviceClasses, Enum, Services) and the user's hive\n"
                "under HKEY_USERS. With --plugged the driver BRNHDUAC.sys is installed for\n"
                "the audio function's hardware ID USB\\VID_2E4A&PID_7A31&MI_01 and the\n"
                "simulated device is plugged in first: the registry then holds the\n"
                "service, the device's Enum keys with the driver's \"FriendlyName\", its four\n"
                "interface keys under DeviceClasses with \"SymbolicLink\", \"CLSID\" and\n"
                "\"FriendlyName\", and the driver key's \"Settings\" with \"DacVol_0\" and\n"
                "\"DacVol_1\".\n"
                "\n"
                "KEY is HKEY_LOCAL_MACHINE\\..., HKEY_USERS\\..., HKEY_CURRENT_USER\\... or\n"
                "HKEY_CLASSES_ROOT\\... (or HKLM, HKU, HKCU, HKCR), or a kernel path such as\n"
                "\\Registry\\Machine\\SYSTEM; names are not case-sensitive.\n"
                "\n"
                "pnp plugs the simulated device (high speed, or full speed with\n"
                "--full-speed) into a machine and prints its device tree: each node's\n"
                "instance path, bound service, Plug and Play state and hardware IDs (the\n"
                "host controller, the composite device, one function per interface\n"
                "collection), with the driver BRNHDUAC.sys installed for the audio\n"
                "function's hardware ID USB\\VID_2E4A&PID_7A31&MI_01. Then it prints the\n"
                "Plug and Play and power requests, with their outcomes, that the plug, a\n"
                "sleep and resume, and an unplug send, and the driver's load and unload.\n"
                "\n"
                "os creates a machine as the given Windows release and runs the OS generation\n"
                "query inside it, as the background service, the control panel, the\n"
                "co-installer and the setup launcher do. Prints the release (version, build,\n"
                "product type, native processor), the generation index (0 to 12) and what it\n"
                "stands for, the 32-bit flag (1: 32-bit program images), whether the programs\n"
                "take their Vista-or-later paths, and how the co-installer and the setup\n"
                "launcher start programs there. On a release outside the NT family, or before\n"
                "version 5, it says that the query fails.\n"
                "\n"
                "services lists the services the service control manager knows on a machine\n"
                "with the driver package installed and the device plugged in: each one's\n"
                "name, type, start type, state and image path, from the Services key as\n"
                "Windows writes it.\n"
                "\n"
                "com lists the COM classes registered there with an in-process server\n"
                "(HKEY_CLASSES_ROOT\\CLSID\\{...}\\InprocServer32, the machine's 64-bit and\n"
                "32-bit classes and the user's): class id, name, server and threading model.\n",
            .epilogue =
                "exit status: 0 when printed; 2 for a wrong command line or a KEY that does\n"
                "not exist; 3 when a driver fault ends the run.\n"};
}

// The .reg text's section names as the key was asked for: a key reached through
// HKEY_CURRENT_USER (HKCU) or HKEY_CLASSES_ROOT (HKCR) is exported under that name, as
// the registry editor does, not under the key it stands for (the user's hive under
// HKEY_USERS, HKEY_LOCAL_MACHINE\SOFTWARE\Classes).
std::string NamedAsAsked(platform::Registry& registry, std::string_view asked, std::string text) {
    // The root is the text before the first backslash, upper-cased so that "hkcu\Software" matches
    // HKCU. A kernel path such as \Registry\Machine has its backslash at 0, gives an empty root
    // and leaves the text unchanged.
    std::string root(asked.substr(0, asked.find('\\')));
    for (char& c : root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* alias = root == "HKCU" || root == "HKEY_CURRENT_USER"   ? "HKEY_CURRENT_USER"
                        : root == "HKCR" || root == "HKEY_CLASSES_ROOT" ? "HKEY_CLASSES_ROOT"
                                                                        : nullptr;
    if (alias == nullptr) return text;
    // The alias root itself is looked up to learn which real key it resolves to; if that lookup
    // fails, the export is returned as it is.
    std::string error;
    const std::shared_ptr<platform::RegistryKey> standsFor =
        platform::FindRegistryKeyByName(registry, alias, &error);
    if (standsFor == nullptr) return text;
    // `from` has no closing bracket, so it matches the key's own section header and the headers of
    // all its subkeys.
    const std::string from = "[" + platform::RegFileKeyName(*standsFor);
    const std::string to = std::string("[") + alias;
    std::string named;
    std::size_t at = 0;
    // Walks the text line by line and keeps each line's '\n', so the CR LF endings survive; the
    // last piece may have no newline and is taken up to the end.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        // The character after the prefix must be '\\' or ']' (or there is none), so a sibling such
        // as ...\SOFTWARE\ClassesX is not renamed when the real key is ...\SOFTWARE\Classes.
        if (line.starts_with(from) &&
            (line.size() == from.size() || line[from.size()] == '\\' || line[from.size()] == ']'))
            line = to + line.substr(from.size());
        named += line;
        at = end;
    }
    return named;
}

// Exits with kExitUsage on bad options, kExitFault when plugging in fails, and through UsageError
// when KEY does not resolve. After parsing, `args` is repointed at the operands, so args[0] is the
// KEY.
int RunRegistry(std::span<const std::string_view> args) {
    bool plugged = false;
    std::vector<std::string_view> operands;
    if (!ParseArgs(kName, RegistryUsage(plugged), args, operands)) return kExitUsage;
    args = operands;
    platform::Machine machine;
    sim::AudioDevice device{sim::AudioDeviceOptions{}};
    // Without --plugged the machine stays fresh: no driver package is installed and no device is
    // plugged in.
    if (plugged && !PlugWithDriverOrSay(machine, device)) return kExitFault;
    platform::Registry& registry = machine.registry();
    std::string text;
    if (args.empty()) {
        text = platform::ExportRegFile(registry);
    } else {
        std::string error;
        const std::shared_ptr<platform::RegistryKey> key =
            platform::FindRegistryKeyByName(registry, args[0], &error);
        // The lookup's own message becomes the usage error, which the epilogue counts as a wrong
        // command line.
        if (key == nullptr) return UsageError(kName, error);
        text = NamedAsAsked(registry, args[0], platform::ExportRegFile(*key));
    }
    // fwrite writes the text byte for byte, CR LF included, and nothing in it is read as a printf
    // format.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

// Prints depth first, indenting two spaces per level. A node with an empty service shows "no
// driver", and the hardware ID line appears only when the node has IDs, joined with ", ".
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
    // The returned size becomes the next call's `from`, so each section shows only the requests
    // its own stage added.
    return pnp.Log().size();
}

// PlugWithDriver sets `logged` to the log size after the install and before the plug, so the
// "Plug" section leaves out the install's requests.
int RunPnp(std::span<const std::string_view> args) {
    bool fullSpeed = false;
    if (!ParseArgs(kName, PnpUsage(fullSpeed), args)) return kExitUsage;
    sim::AudioDeviceOptions options;
    // Unless --full-speed is given, the speed is left at AudioDeviceOptions' default.
    if (fullSpeed) options.speed = platform::UsbSpeed::kFull;
    platform::Machine machine;
    sim::AudioDevice device(options);
    platform::PnpManager& pnp = machine.pnp();
    std::size_t logged = 0;
    if (!PlugWithDriverOrSay(machine, device, &logged)) return kExitFault;
    std::printf("Device tree with the device plugged in (driver %s bound to the audio function):\n",
                kaldrit_setup::kImageFile);
    PrintNode(pnp.Root(), 0);
    logged = PrintLog(pnp, logged, "Plug");
    // Each step runs only if the one before it succeeded, but all three sections are printed
    // anyway. After a failure the later sections add no requests, and the report goes to stderr
    // with kExitFault.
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

// The syntax is built with throwaway bindings only to render its text; nothing reads them.
std::string MachineHelp() {
    bool unused = false;
    const platform::WindowsRelease* release = nullptr;
    return HelpText(MachineSyntax(unused, release));
}

// Maps each subcommand word to its runner for RunSubcommand, with errors reported under kName.
int RunMachine(std::span<const std::string_view> args) {
    static constexpr Subcommand kMembers[] = {{"reg", RunRegistry},
                                              {"pnp", RunPnp},
                                              {"os", RunMachineOs},
                                              {"services", RunMachineServices},
                                              {"com", RunMachineCom}};
    return RunSubcommand(kName, kMembers, args);
}

}  // namespace kaldrit
