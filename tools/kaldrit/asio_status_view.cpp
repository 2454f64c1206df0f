/*
 * Turns a StatusBlockSnapshot into either a text listing or an ordered JSON object. Both views
 * stop early when the block is absent or has the wrong magic, and otherwise show every field. The
 * text view labels each field with a fixed byte offset, while the JSON view uses keys in insertion
 * order and gives the masks as raw numbers. Helpers in the anonymous namespace printf into strings
 * of any length, spell out the masks for text, show a null owner as free and escape driver-name
 * bytes for both views.
 */
#include "tools/kaldrit/asio_status_view.h"

#include <cstdio>

#include "platform/core/guid.h"

namespace kaldrit {
namespace {

// printf into a string of whatever length it takes (an escaped name is up to 1024).
std::string Format(const char* format, auto... values) {
    // Measuring first with a null buffer gives the exact length, so a long escaped name is never
    // cut. A negative result (an encoding error) and an empty output both give "".
    const int length = std::snprintf(nullptr, 0, format, values...);
    if (length <= 0) return "";
    // One extra char for the terminator that snprintf writes; pop_back drops it, so size() is the
    // printed length.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, values...);
    text.pop_back();
    return text;
}

// "44100 48000 Hz (and undefined bits 0x200)".
std::string RatesOf(ULONG mask) {
    std::string rates;
    // Bit i of the mask stands for kAsioRateTableHz[i]: in the test, 0x80000003 sets bits 0 and 1
    // and lists "32000 44100".
    for (std::size_t i = 0; i < std::size(kAsioRateTableHz); ++i) {
        if (mask & (1u << i))
            rates += (rates.empty() ? "" : " ") + std::to_string(kAsioRateTableHz[i]);
    }
    rates = rates.empty() ? "none" : rates + " Hz";
    // Bits outside kKnownRateMaskBits are reported in hex, not dropped: 0x80000003 appends "(and
    // undefined bits 0x80000000)".
    if (mask & ~kKnownRateMaskBits)
        rates += Format(" (and undefined bits 0x%X)", mask & ~kKnownRateMaskBits);
    return rates;
}

std::string DepthsOf(ULONG mask) {
    std::string depths;
    // Only bits 1 to 3 are read, naming 16, 24 and 32; index 0 is a placeholder. In the test a
    // mask of 0x11 lists none and reports 0x11 as undefined.
    const ULONG bits[] = {0, 16, 24, 32};
    for (int bit = 1; bit <= 3; ++bit) {
        if (mask & (1u << bit)) depths += (depths.empty() ? "" : " ") + std::to_string(bits[bit]);
    }
    depths = depths.empty() ? "none" : depths + " bits";
    if (mask & ~kKnownBitDepthMaskBits) {
        depths += Format(" (and undefined bits 0x%X)", mask & ~kKnownBitDepthMaskBits);
    }
    return depths;
}

std::string OwnerText(const GUID& owner) {
    // GUID_NULL means no owner and shows as free; any other GUID is shown in registry string form.
    return owner == GUID_NULL ? "free" : platform::GuidToRegistryString(owner);
}

// Another process may have written any bytes: what is not printable ASCII shows as
// \xNN, so that neither a terminal nor a JSON reader meets raw bytes.
std::string PrintableName(const std::string& name) {
    std::string printable;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal "\x41" in a name cannot pass for an escaped
        // byte. A byte 0xFF becomes \xFF, and the double quote stays as it is.
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            printable += c;
        } else {
            printable += Format("\\x%02X", byte);
        }
    }
    return printable;
}

const char* Flag(bool set) {
    return set ? "1" : "0";
}

}  // namespace

std::string DescribeStatusBlock(const StatusBlockSnapshot& s) {
    std::string text =
        Format("status block \"%s\", %zu bytes\n", kStatusBlockName, kStatusBlockBytes);
    // An absent block has no fields to show, so only the heading line and the reason follow.
    if (s.check == StatusBlockCheck::kAbsent) {
        return text +
               "  absent: no process of the machine has it open (no ASIO host has loaded\n"
               "  the driver and no control panel shows its ASIO page)\n";
    }
    // A foreign magic stops the listing; only that magic is shown beside the expected one.
    if (s.check == StatusBlockCheck::kWrongMagic) {
        return text + Format(
                          "  magic 0x%08X is not 0x%08X: not a status block, ignored by the\n"
                          "  driver and the panel\n",
                          s.magic, kStatusBlockMagic);
    }
    // The offsets are literal numbers, not taken from the struct, so they have to be kept in step
    // with AsioStatusBlock's layout by hand.
    text += Format("  %3d  magic               0x%08X\n", 0, s.magic);
    // DriverStateName yields a size and data pair, printed with %.*s so that it need not end in a
    // zero. An unknown value shows as "unknown", as in the test.
    text += Format("  %3d  driver state        %u (%.*s)\n", 4, s.driverState,
                   static_cast<int>(DriverStateName(s.driverState).size()),
                   DriverStateName(s.driverState).data());
    text += Format("  %3d  settings loaded     %s\n", 8, Flag(s.settingsLoaded));
    text += Format("  %3d  owner               %s\n", 12, OwnerText(s.owner).c_str());
    text += Format("  %3d  changed             %s\n", 28, Flag(s.changed));
    text += Format("  %3d  show-panel request  %s\n", 32, Flag(s.showPanelRequest));
    // The field counts tenths of a millisecond: 100 prints as "100 (10.0 ms)".
    text += Format("  %3d  BufferSize          %u (%.1f ms)\n", 36, s.bufferSize100us,
                   s.bufferSize100us / 10.0);
    text += Format("  %3d  BitsPerSample       %u\n", 40, s.bitsPerSample);
    text += Format("  %3d  buffer              %u\n", 44, s.buffer);
    text += Format("  %3d  current rate        %u Hz\n", 48, s.currentRateHz);
    text += Format("  %3d  current bits        %u\n", 52, s.currentBits);
    text += Format("  %3d  supported rates     0x%X: %s\n", 56, s.supportedRateMask,
                   RatesOf(s.supportedRateMask).c_str());
    text += Format("  %3d  supported depths    0x%X: %s\n", 60, s.supportedBitDepthMask,
                   DepthsOf(s.supportedBitDepthMask).c_str());
    // The name spans 256 bytes from offset 64, which puts the next field at 320. The note appears
    // when the snapshot says no zero ended the name.
    text += Format("  %3d  driver name         \"%s\"%s\n", 64, PrintableName(s.driverName).c_str(),
                   s.driverNameTerminated ? "" : " (no terminating zero: cut at 256 characters)");
    text += Format("  %3d  DSD active          %s\n", 320, Flag(s.dsdActive));
    text += Format("  %3d  DoP on 16-bit       %s\n", 324, Flag(s.dopOn16Bit));
    text += Format("  %3d  DSD128              %s\n", 328, Flag(s.dsd128));
    text += Format("  %3d  DSD256              %s\n", 332, Flag(s.dsd256));
    text += Format("  %3d  native DSD          %s\n", 336, Flag(s.nativeDsd));
    text += Format("  %3d  reset request       %s\n", 340, Flag(s.resetRequest));
    return text;
}

nlohmann::ordered_json StatusBlockJson(const StatusBlockSnapshot& s) {
    nlohmann::ordered_json json;
    json["name"] = kStatusBlockName;
    // A block with the wrong magic still counts as present; only kAbsent makes this false.
    json["present"] = s.check != StatusBlockCheck::kAbsent;
    // An absent block gives just name and present; the test checks that exact string.
    if (s.check == StatusBlockCheck::kAbsent) return json;
    json["magic"] = s.magic;
    json["valid"] = s.check == StatusBlockCheck::kValid;
    // A block with the wrong magic stops after magic and valid.
    if (s.check != StatusBlockCheck::kValid) return json;
    json["driver_state"] = s.driverState;
    json["driver_state_name"] = DriverStateName(s.driverState);
    json["settings_loaded"] = s.settingsLoaded;
    // No owner is JSON null here, where the text view says "free".
    json["owner"] = s.owner == GUID_NULL
                        ? nlohmann::ordered_json(nullptr)
                        : nlohmann::ordered_json(platform::GuidToRegistryString(s.owner));
    json["changed"] = s.changed;
    json["show_panel_request"] = s.showPanelRequest;
    json["buffer_size_100us"] = s.bufferSize100us;
    json["bits_per_sample"] = s.bitsPerSample;
    json["buffer"] = s.buffer;
    json["current_rate"] = s.currentRateHz;
    json["current_bits"] = s.currentBits;
    json["supported_rate_mask"] = s.supportedRateMask;
    json["supported_bit_depth_mask"] = s.supportedBitDepthMask;
    // The escaped name is used here too, so dump never meets raw non-ASCII bytes; nlohmann's dump
    // throws on invalid UTF-8 by default.
    json["driver_name"] = PrintableName(s.driverName);
    json["driver_name_terminated"] = s.driverNameTerminated;
    json["dsd_active"] = s.dsdActive;
    json["dop_on_16_bit"] = s.dopOn16Bit;
    json["dsd128"] = s.dsd128;
    json["dsd256"] = s.dsd256;
    json["native_dsd"] = s.nativeDsd;
    json["reset_request"] = s.resetRequest;
    return json;
}

}  // namespace kaldrit
