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

constexpr USHORT kEnglishUs = 0x0409;

// A string descriptor's text, from its UTF-16 bytes after the 2-byte header.
std::string StringText(const sim::StringTable& strings, UCHAR index) {
    const auto bytes = strings.Descriptor(index, kEnglishUs);
    if (!bytes || bytes->size() < 2) return "";
    const std::size_t length = std::min<std::size_t>((*bytes)[0], bytes->size());
    std::u16string text;
    for (std::size_t i = 2; i + 1 < length; i += 2) {
        text += static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    }
    return platform::Utf16ToUtf8(text);
}

}  // namespace

int RunDevice(std::span<const std::string_view> args) {
    auto speed = platform::UsbSpeed::kHigh;
    std::int32_t driftPpm = 0;
    std::string pcapPath;
    bool model = false;
    bool topology = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--speed") {
            if (!ReadSpeed("device", args, i, speed)) return kExitUsage;
        } else if (arg == "--drift-ppm") {
            if (!ReadDriftPpm("device", args, i, driftPpm)) return kExitUsage;
        } else if (arg == "--model") {
            model = true;
        } else if (arg == "--topology") {
            topology = true;
        } else if (arg == "--pcap") {
            if (!ReadText("device", args, i, "a file name", pcapPath)) return kExitUsage;
        } else {
            return UsageError("device", "unknown option '" + std::string(arg) + "'");
        }
    }
    if (model && topology) return UsageError("device", "--model and --topology go separately");
    if (model || topology) {
        if (!pcapPath.empty()) {
            return UsageError("device", std::string(model ? "--model" : "--topology") +
                                            " and --pcap go separately");
        }
        sim::AudioDevice device(speed, driftPpm);
        const ModelView view = model ? DescribeModel(device) : DescribeTopology(device);
        if (!view.ok) {
            std::fprintf(stderr, "kaldrit device: %s\n", view.error.c_str());
            return kExitFailed;
        }
        std::fwrite(view.text.data(), 1, view.text.size(), stdout);
        return kExitOk;
    }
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

    std::ofstream file(pcapPath, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "kaldrit device: cannot write '%s'\n", pcapPath.c_str());
        return kExitFailed;
    }
    sim::AudioDevice device(speed, driftPpm);
    const EnumerationResult result = Enumerate(device, &file);
    file.close();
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
