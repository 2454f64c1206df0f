// `kaldrit driver model` and `kaldrit driver topology`: what the driver makes of the
// simulated device, built by the driver's own code over the simulated bus.
#include <cstdio>
#include <string>

#include "sim/device/audio_device.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/model_view.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// The command word handed to RunSubcommand together with the table of its subcommands.
constexpr std::string_view kName = "driver";

// Both fields keep these defaults when the options are not given on the command line: high speed
// and a drift of zero.
struct DriverOptions {
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    std::int32_t driftPpm = 0;
};

// The options are bound to the fields of `o`, so parsing writes straight into the caller's
// DriverOptions; both subcommands take the same two options.
Usage DriverUsage(std::string_view words, DriverOptions& o) {
    return {.words = words, .options = {SpeedOption(o.speed), DriftPpmOption(o.driftPpm)}};
}

// Used only for help text, through DriverHelp, with a throwaway options object because the usages
// need fields to bind to.
Syntax DriverSyntax(DriverOptions& o) {
    return {.usages = {DriverUsage("driver model", o), DriverUsage("driver topology", o)},
            .about =
                "model starts the driver's USB device over the simulated bus, builds the audio\n"
                "function model and shows its entities with their channel clusters, each\n"
                "streaming interface's alternate settings with the rates their clock offers,\n"
                "and the endpoint engines each setting gets when it is selected.\n"
                "\n"
                "topology prints the kernel-streaming filter the driver derives from that\n"
                "model: every pin with its id, data flow, communication, category and each of\n"
                "its data ranges (with the interface, alternate setting and bit resolution it\n"
                "stands for), the topology nodes, and the connections.\n"};
}

// A bad command line returns kExitUsage before any device is made; otherwise the parsed speed and
// drift build the device that `describe` reads.
int RunView(std::string_view words, std::span<const std::string_view> args,
            ModelView (*describe)(platform::UsbBusDevice&)) {
    DriverOptions options;
    if (!ParseArgs(words, DriverUsage(words, options), args)) return kExitUsage;
    return PrintDriverView(options.speed, options.driftPpm, describe);
}

int RunModel(std::span<const std::string_view> args) {
    return RunView("driver model", args, DescribeModel);
}

int RunTopology(std::span<const std::string_view> args) {
    return RunView("driver topology", args, DescribeTopology);
}

}  // namespace

// Each call makes a fresh simulated device, so two views never share state. The text is written
// with fwrite, byte for byte, so a '%' in it is never read as a format directive.
int PrintDriverView(platform::UsbSpeed speed, std::int32_t driftPpm,
                    ModelView (*describe)(platform::UsbBusDevice&)) {
    sim::AudioDevice device(speed, driftPpm);
    const ModelView view = describe(device);
    if (!view.ok) {
        std::fprintf(stderr, "kaldrit driver: %s\n", view.error.c_str());
        return kExitFailed;
    }
    std::fwrite(view.text.data(), 1, view.text.size(), stdout);
    return kExitOk;
}

std::string DriverHelp() {
    // Its values are never read; HelpText needs only the syntax built over it.
    DriverOptions unused;
    return HelpText(DriverSyntax(unused));
}

int RunDriver(std::span<const std::string_view> args) {
    // Maps each subcommand word to its runner; RunSubcommand picks the entry that matches the
    // first argument.
    static constexpr Subcommand kMembers[] = {{"model", RunModel}, {"topology", RunTopology}};
    return RunSubcommand(kName, kMembers, args);
}

}  // namespace kaldrit
