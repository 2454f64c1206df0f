// `kaldrit device`: the simulated device's descriptors, as a host reads them.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/core/utf16.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/descriptor_tree.h"
#include "tools/kaldrit/enumeration.h"
#include "tools/kaldrit/model_view.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// The USB language id for English (US), used for every string descriptor looked up.
constexpr USHORT kEnglishUs = 0x0409;

// A string descriptor's text, from its UTF-16 bytes after the 2-byte header.
std::string StringText(const sim::StringTable& strings, UCHAR index) {
    // Gives empty text for a missing descriptor or one shorter than its 2-byte header.
    const auto bytes = strings.Descriptor(index, kEnglishUs);
    if (!bytes || bytes->size() < 2) return "";
    // The first byte is the descriptor's own length. It is clamped to the bytes actually present,
    // so a length that overstates the data cannot read past it.
    const std::size_t length = std::min<std::size_t>((*bytes)[0], bytes->size());
    std::u16string text;
    // Reads two bytes per UTF-16 unit, low byte first; a trailing odd byte is dropped. For
    // example, a length of 10 gives four units, from bytes 2 to 9.
    for (std::size_t i = 2; i + 1 < length; i += 2) {
        text += static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    }
    return platform::Utf16ToUtf8(text);
}

struct DeviceOptions {
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    std::int32_t driftPpm = 0;
    std::string pcapPath;
    // model and topology are the old flags. They share the "view" group, so at most one of them is
    // taken.
    bool model = false;
    bool topology = false;
};

// The options write into `o` by reference, so `o` must outlive the parsing.
Syntax DeviceSyntax(DeviceOptions& o) {
    return {
        .usages = {{.words = "device",
                    .options = {SpeedOption(o.speed), DriftPpmOption(o.driftPpm),
                                TextOption(
                                    "--pcap", "FILE", "a file name",
                                    "also enumerate the device over the simulated bus and write "
                                    "the traffic to FILE (pcap, USB usbmon link type)",
                                    o.pcapPath),
                                // Moved to `kaldrit driver`; still taken for a while.
                                Unlisted(OneOf("view", Flag("--model", "", o.model))),
                                Unlisted(OneOf("view", Flag("--topology", "", o.topology)))}}},
        .about =
            "Prints the descriptors of the simulated Kaldrit Hi-Fi, field by field: the\n"
            "device, its configuration with the HID and audio interfaces, the audio\n"
            "control entities, the streaming alternate settings and their endpoints, and\n"
            "the sampling rates its clock source reports.\n"
            "\n"
            "What the driver makes of the device is shown by 'kaldrit driver model' and\n"
            "'kaldrit driver topology'.\n"};
}

}  // namespace

std::string DeviceHelp() {
    // The options are built only so their help text can be printed.
    DeviceOptions unused;
    return HelpText(DeviceSyntax(unused));
}

int RunDevice(std::span<const std::string_view> args) {
    DeviceOptions options;
    if (!ParseArgs("device", DeviceSyntax(options).usages[0], args)) return kExitUsage;
    const platform::UsbSpeed speed = options.speed;
    const std::int32_t driftPpm = options.driftPpm;
    const std::string& pcapPath = options.pcapPath;
    const bool model = options.model;
    const bool topology = options.topology;
    // The old flags still work: a notice goes to stderr and the matching driver view is printed.
    if (model || topology) {
        // Refused before any output when combined with --pcap, which the driver view does not
        // write.
        if (!pcapPath.empty()) {
            return UsageError("device", std::string(model ? "--model" : "--topology") +
                                            " and --pcap go separately");
        }
        std::fprintf(stderr, "kaldrit device: %s has moved to 'kaldrit driver %s'\n",
                     model ? "--model" : "--topology", model ? "model" : "topology");
        return PrintDriverView(speed, driftPpm, model ? DescribeModel : DescribeTopology);
    }
    // The descriptors differ with the chosen bus speed, as do the sampling rates listed below.
    const sim::DeviceDescriptors descriptors = sim::default_device::Descriptors(speed);
    std::printf("Kaldrit Hi-Fi, simulated, at %s speed; device clock %+d ppm from nominal\n\n",
                speed == platform::UsbSpeed::kHigh ? "high" : "full", driftPpm);
    const std::string tree =
        DescribeDevice(descriptors.device, descriptors.configuration,
                       [&](UCHAR index) { return StringText(descriptors.strings, index); });
    std::fwrite(tree.data(), 1, tree.size(), stdout);
    std::printf("\nSampling rates of the clock source (RANGE):");
    for (ULONG rate : sim::default_device::SampleRatesHz(speed)) std::printf(" %u", rate);
    std::printf(" Hz\n");
    if (pcapPath.empty()) return kExitOk;

    // The file is opened before the device is built, so a path that cannot be written fails early.
    std::ofstream file(pcapPath, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "kaldrit device: cannot write '%s'\n", pcapPath.c_str());
        return kExitFailed;
    }
    sim::AudioDevice device(speed, driftPpm);
    const EnumerationResult result = Enumerate(device, &file);
    // Closed before the check, so an error while flushing on close also shows in `file`.
    file.close();
    // Tells an enumeration failure apart from a capture that could not be written.
    if (!result.ok || !file) {
        std::fprintf(stderr, "kaldrit device: enumeration failed: %s\n",
                     result.ok ? "the capture could not be written" : result.error.c_str());
        return kExitFailed;
    }
    std::printf(
        "\nEnumerated over the simulated bus: %d control requests, done at %s;\n"
        "the traffic is in %s\n",
        result.requests, result.finishedAt.c_str(), pcapPath.c_str());
    return kExitOk;
}

}  // namespace kaldrit
