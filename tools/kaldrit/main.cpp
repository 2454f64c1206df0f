// kaldrit: drives a simulated Windows machine with the package installed and the
// device plugged in, from the shell.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kaldrit/command.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {

// Holds kaldrit's command table and its entry point. main handles top-level help and --version,
// checks KALDRIT_STRESS_SEED, matches the first argument against Commands() and passes the
// remaining arguments to that command's runner. Commands() lists each top-level word with its
// summary, help function and runner, in the order the overview prints them. When a runner returns
// kExitUsage after a separate "--json" argument and no JSON answer has been written, main prints
// one JSON error object naming the command and the last usage error.
std::span<const Command> Commands() {
    static const Command kCommands[] = {
        {"asio", "the ASIO driver's status block as a process of the machine sees it", AsioHelp,
         RunAsio},
        {"client",
         "play or record through the product's KS client classes, as a low-latency client "
         "streams",
         ClientHelp, RunClient},
        {"demo", "the driver package at work: Plug and Play, the pins, music played and recorded",
         DemoHelp, RunDemo},
        {"device", "print the simulated device's descriptors as a tree", DeviceHelp, RunDevice},
        {"driver", "what the driver makes of the device: its model and its filter topology",
         DriverHelp, RunDriver},
        {"formats", "the render and capture formats the device accepts, as the control panel asks",
         FormatsHelp, RunFormats},
        {"hid", "send the device's firmware one command through the HID channel", HidHelp, RunHid},
        {"ks",
         "the driver's kernel-streaming filters and pins as a user-mode process meets them: "
         "list, query, play, record",
         KsHelp, RunKs},
        {"machine",
         "the simulated Windows machine: its registry, device tree, release and OS generation",
         MachineHelp, RunMachine},
        {"mixer", "the driver's volume, mute and mux controls as a Windows mixer works them",
         MixerHelp, RunMixer},
        {"usb", "play or record audio through the driver's USB stream on the simulated device",
         UsbHelp, RunUsb},
        {"version", "print the package version", VersionHelp, RunVersion},
    };
    return kCommands;
}

namespace {

// Each command name is padded to ten columns; the summary's string_view is printed with an
// explicit length.
void PrintOverview() {
    std::printf(
        "usage: kaldrit COMMAND [OPTIONS]\n"
        "\n"
        "Runs the Kaldrit Hi-Fi driver package on a simulated Windows machine, on\n"
        "deterministic virtual time.\n"
        "\n"
        "commands:\n");
    for (const Command& command : Commands()) {
        std::printf("  %-10s %.*s\n", std::string(command.name).c_str(),
                    static_cast<int>(command.summary.size()), command.summary.data());
    }
    std::printf("\n'kaldrit COMMAND --help' tells more about a command.\n");
}

// Every machine the commands build reads KALDRIT_STRESS_SEED; a value that is not a
// seed is refused here, before it could turn stress on with some other seed.
bool StressSeedIsValid() {
    const char* seed = std::getenv("KALDRIT_STRESS_SEED");
    // An unset or empty variable passes and leaves stress off; only a non-empty value that
    // ParseSeed rejects fails.
    if (seed == nullptr || *seed == '\0' || ParseSeed(seed)) return true;
    std::fprintf(stderr, "kaldrit: KALDRIT_STRESS_SEED takes %.*s, not '%s'\n",
                 static_cast<int>(kSeedTakes.size()), kSeedTakes.data(), seed);
    return false;
}

}  // namespace
}  // namespace kaldrit

int main(int argc, char** argv) {
    using namespace kaldrit;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // With no arguments the overview still prints, but the exit status is kExitUsage.
    if (args.empty()) {
        PrintOverview();
        return kExitUsage;
    }
    const std::string_view name = args.front();
    if (name == "--help" || name == "-h" || name == "help") {
        // "help COMMAND" prints that command's help or reports an unknown name, while --help and
        // -h ignore any words after them.
        if (name == "help" && args.size() > 1) {
            for (const Command& command : Commands()) {
                if (command.name == args[1]) {
                    PrintHelp(command);
                    return kExitOk;
                }
            }
            std::fprintf(stderr, "kaldrit: no command '%s' (try 'kaldrit --help')\n",
                         std::string(args[1]).c_str());
            return kExitUsage;
        }
        PrintOverview();
        return kExitOk;
    }
    // Help and --version are answered before the seed check, so they still work when
    // KALDRIT_STRESS_SEED holds a bad value.
    if (name == "--version") return RunVersion({});
    if (!StressSeedIsValid()) return kExitUsage;
    for (const Command& command : Commands()) {
        if (command.name != name) continue;
        const std::span<const std::string_view> rest(args.data() + 1, args.size() - 1);
        // When WantsHelp returns true, the command is not run and the exit status is kExitOk.
        if (WantsHelp(command, rest)) return kExitOk;
        const int exit = command.run(rest);
        // ranges::find matches only a separate "--json" argument. JsonAnswered guards against
        // printing a second object after the command has already written its own JSON.
        if (exit == kExitUsage && std::ranges::find(rest, "--json") != rest.end() &&
            !JsonAnswered()) {
            // The command and its member, as the error names them: "mixer set".
            std::string words(command.name);
            // The second word is added only when it does not start with '-': `mixer set --json`
            // gives "mixer set", while `machine --json` gives "machine".
            if (!rest.empty() && !rest.front().starts_with("-"))
                words += " " + std::string(rest.front());
            const nlohmann::ordered_json error = {
                {"command", words},
                {"exit_code", kExitUsage},
                {"error", {{"kind", "usage"}, {"message", LastUsageError()}}}};
            std::printf("%s\n", error.dump().c_str());
        }
        return exit;
    }
    // A first word starting with '-' is reported as an unknown option, and any other word as an
    // unknown command.
    if (name.starts_with("-")) {
        std::fprintf(stderr, "kaldrit: unknown option '%s' (try 'kaldrit --help')\n",
                     std::string(name).c_str());
    } else {
        std::fprintf(stderr, "kaldrit: unknown command '%s' (try 'kaldrit --help')\n",
                     std::string(name).c_str());
    }
    return kExitUsage;
}
