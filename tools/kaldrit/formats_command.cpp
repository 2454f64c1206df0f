// `kaldrit formats`: the formats the device's kernel filter accepts, found as the
// control panel finds them, through the product's KS client classes from a user-mode
// process: the filters of the audio and render categories, the first one opened as a
// render filter and as a capture filter, and the format test of every candidate
// (rate × width × channels) on the first sink pin that takes it. The control panel's
// own probe (widths alone, rates alone) is given as its four masks.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ks_enum_filters.h"
#include "platform/ks/ks_topology.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/ks_session.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// The control panel's candidate lists, high to low: list position i is bit i of its mask.
constexpr ULONG kCandidateRatesHz[] = {384000, 352800, 192000, 176400, 96000,
                                       88200,  48000,  44100,  32000};
// Widest first, so bit 0 of the bits mask stands for 32 bits and bit 2 for 16.
constexpr WORD kCandidateBits[] = {32, 24, 16};
constexpr WORD kCandidateChannels[] = {1, 2};

struct FormatsOptions {
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    bool json = false;
};

Usage FormatsUsage(FormatsOptions& o) {
    return {.words = "formats",
            .options = {SpeedOption(o.speed),
                        JsonOption("print the result as one JSON object", o.json)}};
}

// One candidate format the filter took, with the id of the sink pin that took it.
struct Accepted {
    ULONG rateHz;
    WORD bits;
    WORD channels;
    ULONG pinId;
};

struct Direction {
    const char* name;  // "render", "capture"
    bool opened = false;
    std::vector<Accepted> formats;  // rates low to high, then widths, then channels
    // Bit i is set when kCandidateRatesHz[i] passed the rate-only test; 48000 Hz is index 6, so it
    // sets 0x40.
    ULONG rateMask = 0;
    ULONG bitsMask = 0;
};

struct Probe {
    std::string path;
    std::string error;  // why nothing could be probed; "" when it was
    Direction render{"render"};
    Direction capture{"capture"};
};

// The block size is channels times bytes per sample: 2 channels of 24 bits give 6 bytes, and at
// 48000 Hz 288000 bytes a second; cbSize is 0 for plain PCM.
WAVEFORMATEX Pcm(WORD channels, WORD bits, ULONG rateHz) {
    const WORD blockAlign = channels * bits / 8;
    return {WAVE_FORMAT_PCM, channels, rateHz, rateHz * blockAlign, blockAlign, bits, 0};
}

// A failure to make, instantiate or enumerate the filter leaves `opened` false and no formats. The
// loops walk the lists from their last entry, so formats are kept from the lowest rate up, 16 then
// 24 then 32 bits, mono before stereo.
template <typename Filter>
void ProbeDirection(const char* path, Direction& direction) {
    HRESULT hr = E_FAIL;
    Filter filter(path, "", &hr);
    if (FAILED(hr) || FAILED(filter.Instantiate()) || FAILED(filter.EnumeratePins())) return;
    direction.opened = true;
    // Testing `r-- > 0` lets the unsigned index run down to 0 without wrapping.
    for (std::size_t r = std::size(kCandidateRatesHz); r-- > 0;) {
        for (std::size_t b = std::size(kCandidateBits); b-- > 0;) {
            for (WORD channels : kCandidateChannels) {
                const WAVEFORMATEX format = Pcm(channels, kCandidateBits[b], kCandidateRatesHz[r]);
                if (const auto* pin = filter.FindViablePin(&format, kKsFormatAll)) {
                    direction.formats.push_back(
                        {kCandidateRatesHz[r], kCandidateBits[b], channels, pin->GetId()});
                }
            }
        }
    }
    // The control panel's probe: a stereo PCM format with one value checked at a time.
    for (std::size_t i = 0; i < std::size(kCandidateBits); ++i) {
        // Only the width varies: stereo at 48000 Hz, tested with kKsFormatBits.
        const WAVEFORMATEX format = Pcm(2, kCandidateBits[i], 48000);
        if (filter.FindViablePin(&format, kKsFormatBits) != nullptr) direction.bitsMask |= 1u << i;
    }
    for (std::size_t i = 0; i < std::size(kCandidateRatesHz); ++i) {
        // Only the rate varies: stereo 16-bit PCM, tested with kKsFormatRate.
        const WAVEFORMATEX format = Pcm(2, 16, kCandidateRatesHz[i]);
        if (filter.FindViablePin(&format, kKsFormatRate) != nullptr) direction.rateMask |= 1u << i;
    }
}

// In the process: what the control panel would find.
Probe ProbeFormats() {
    Probe probe;
    const GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
    CKsEnumFilters enumerator;
    if (FAILED(enumerator.EnumFilters(categories, std::size(categories)))) {
        probe.error = "no filter with audio and render interfaces was found";
        return probe;
    }
    // Only the first filter found is used; its link is copied into a std::string before
    // DestroyLists frees the lists.
    probe.path = (*enumerator.Filters().begin())->GetSymbolicLink();
    enumerator.DestroyLists();
    ProbeDirection<CKsAudRenFilter>(probe.path.c_str(), probe.render);
    ProbeDirection<CKsAudCapFilter>(probe.path.c_str(), probe.capture);
    return probe;
}

// "1, 2 ch" or "-": the channel counts of `formats` at one rate and width.
std::string Channels(const Direction& direction, ULONG rateHz, WORD bits) {
    // A stereo-and-mono pair at one rate and width gives "1,2 ch", mono first because formats are
    // kept in that order.
    std::string text;
    for (const Accepted& a : direction.formats) {
        if (a.rateHz != rateHz || a.bits != bits) continue;
        text += (text.empty() ? "" : ",") + std::to_string(a.channels);
    }
    return text.empty() ? "-" : text + " ch";
}

// Drops the padding the last cell leaves; a line of only spaces becomes empty, since npos plus one
// is 0.
void PrintLine(std::string line) {
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("%s\n", line.c_str());
}

// A header row of the direction name padded to 11 columns and a 10-wide column per width from 16
// to 32 bits, then one row per rate from the lowest up, then the two masks in hex; three digits
// hold the nine rate bits.
void PrintDirection(const Direction& direction) {
    std::printf("\n");
    if (!direction.opened) {
        std::printf("%s: the filter has no %s sink pin\n", direction.name, direction.name);
        return;
    }
    char cell[32];
    std::string line = direction.name;
    line.resize(11, ' ');
    for (std::size_t b = std::size(kCandidateBits); b-- > 0;) {
        std::snprintf(cell, sizeof cell, "  %-8s",
                      (std::to_string(kCandidateBits[b]) + " bits").c_str());
        line += cell;
    }
    PrintLine(line);
    for (std::size_t r = std::size(kCandidateRatesHz); r-- > 0;) {
        std::snprintf(cell, sizeof cell, "  %6u Hz", kCandidateRatesHz[r]);
        line = cell;
        for (std::size_t b = std::size(kCandidateBits); b-- > 0;) {
            std::snprintf(cell, sizeof cell, "  %-8s",
                          Channels(direction, kCandidateRatesHz[r], kCandidateBits[b]).c_str());
            line += cell;
        }
        PrintLine(line);
    }
    std::printf("  control panel masks: rates 0x%03X, bits 0x%X\n", direction.rateMask,
                direction.bitsMask);
}

// Formats keep their probe order; `sink_pin` is false when the filter could not be opened for this
// direction.
nlohmann::ordered_json DirectionJson(const Direction& direction) {
    nlohmann::ordered_json formats = nlohmann::ordered_json::array();
    for (const Accepted& a : direction.formats) {
        formats.push_back(
            {{"rate_hz", a.rateHz}, {"bits", a.bits}, {"channels", a.channels}, {"pin", a.pinId}});
    }
    return {{"sink_pin", direction.opened},
            {"formats", formats},
            {"rate_mask", direction.rateMask},
            {"bits_mask", direction.bitsMask}};
}

}  // namespace

std::string FormatsHelp() {
    // Static because the usage binds to its fields; the values are never read.
    static FormatsOptions unused;
    return HelpText(
        {.usages = {FormatsUsage(unused)},
         .about = "Plugs the device in (with --speed, at that speed) on a machine with the driver\n"
                  "package installed and asks, from a user-mode process through the product's KS\n"
                  "client classes, which formats the device's kernel filter accepts, the way the\n"
                  "control panel asks: the filters with audio and render interfaces are\n"
                  "enumerated, the first is opened as a render filter and as a capture filter,\n"
                  "and every candidate PCM format (32000 to 384000 Hz, 16, 24 and 32 bits, 1 and\n"
                  "2 channels) is tested on the filter's sink pins. Each rate shows the channel\n"
                  "counts accepted at each width. The control panel's masks follow: bit i of the\n"
                  "rate mask for the i-th rate from 384000 Hz down, bit i of the bits mask for\n"
                  "32, 24, 16 bits, each tested alone.\n",
         .epilogue = "exit status: 0 when the formats were found; 2 for a wrong command line;\n"
                     "3 when no filter was found or a fault of the machine ended the run.\n"});
}

int RunFormats(std::span<const std::string_view> args) {
    FormatsOptions options;
    // A usage error exits before any machine is started.
    if (!ParseArgs("formats", FormatsUsage(options), args)) return kExitUsage;
    KsSession session("formats", options.speed);
    Probe probe;
    // Start brings the machine up and InProcess runs the probe inside a user-mode process there;
    // if either fails only the JSON form prints anything here, and the exit is kExitFault.
    if (!session.Start() || !session.InProcess([&] { probe = ProbeFormats(); })) {
        if (options.json)
            std::printf("%s\n",
                        nlohmann::ordered_json{{"error", "the machine failed"}}.dump().c_str());
        return kExitFault;
    }
    // Any speed other than high is named full.
    const char* speed = options.speed == platform::UsbSpeed::kHigh ? "high" : "full";
    // No filter found ends with kExitFault too, the same status as a machine fault.
    if (!probe.error.empty()) {
        if (options.json) {
            std::printf("%s\n", nlohmann::ordered_json{{"error", probe.error}}.dump().c_str());
        } else {
            std::fprintf(stderr, "kaldrit formats: %s\n", probe.error.c_str());
        }
        return kExitFault;
    }
    // The JSON object goes out alone on one line, with no table after it.
    if (options.json) {
        const nlohmann::ordered_json result = {{"speed", speed},
                                               {"filter", probe.path},
                                               {"render", DirectionJson(probe.render)},
                                               {"capture", DirectionJson(probe.capture)}};
        std::printf("%s\n", result.dump().c_str());
        return kExitOk;
    }
    std::printf(
        "Formats the device's kernel filter accepts at %s speed, as the control panel\n"
        "finds them:\nfilter %s\n",
        speed, probe.path.c_str());
    PrintDirection(probe.render);
    PrintDirection(probe.capture);
    return kExitOk;
}

}  // namespace kaldrit
