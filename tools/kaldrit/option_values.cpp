/*
 * Parses and checks command-line values and builds the Option entries the tool's commands use.
 * Each parser returns std::nullopt for anything other than an exact value in range. The Read
 * functions wrap the parsers and return an empty string on success, or a Complaint naming the
 * option, the expected form and the text given. The Option builders put these checks into take
 * callbacks that write through captured references or a store function. Those targets, and any
 * string_view names, must therefore outlive the Option.
 */
#include "tools/kaldrit/option_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kaldrit {

// Every number on the command line goes through std::from_chars: decimal only, no
// leading space or plus sign, the whole text and nothing else, and no value that does
// not fit. strtod and strtoll would take " -5", "+5", "0x10" or a wrapped 2^64.
std::optional<double> ParseNumber(std::string_view text) {
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // Empty text, trailing characters, a value out of range, and inf or nan all fail. "1e3" gives
    // 1000, "5x" stops at the x and is rejected, and "1e999" is out of range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Bounds are inclusive and are checked after parsing. A leading minus is accepted but a plus or a
// space is not. With min 1 and max 10, "10" passes, while "011" parses as 11 and fails.
std::optional<std::int64_t> ParseWholeNumber(std::string_view text, std::int64_t min,
                                             std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
        value > max) {
        return std::nullopt;
    }
    return value;
}

// Takes any uint64 in decimal. A minus sign is refused for the unsigned type, and a value past
// 2^64 - 1 fails as out of range instead of wrapping.
std::optional<std::uint64_t> ParseSeed(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Accepts exactly two hex digits, a colon and two more hex digits, in either letter case. "21:0A"
// gives request type 0x21 and request 0x0A, while "21:A" and "0x21:0A" fail the length check.
std::optional<RequestCodeText> ParseRequestCode(std::string_view text) {
    const auto hexByte = [](std::string_view digits) -> std::optional<std::uint8_t> {
        std::uint8_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (digits.size() != 2 || error != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return value;
    };
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    const std::optional<std::uint8_t> requestType = hexByte(text.substr(0, 2));
    const std::optional<std::uint8_t> request = hexByte(text.substr(3, 2));
    if (!requestType || !request) return std::nullopt;
    return RequestCodeText{*requestType, *request};
}

// Spaces and colons anywhere are skipped, and everything else must come as pairs of hex digits.
// "01:ab 7F" gives 01 AB 7F, while "abc" fails on the lone c. Empty or separator-only text gives
// an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == ':') {
            ++i;
            continue;
        }
        std::uint8_t value = 0;
        const char* first = text.data() + i;
        const auto [end, error] =
            std::from_chars(first, first + std::min<std::size_t>(2, text.size() - i), value, 16);
        if (error != std::errc() || end != first + 2) return std::nullopt;
        bytes.push_back(value);
        i += 2;
    }
    return bytes;
}

// Complaint("--rate", "a number", "x") gives "--rate takes a number, not 'x'".
std::string Complaint(std::string_view option, std::string_view takes, std::string_view value) {
    return std::string(option) + " takes " + std::string(takes) + ", not '" + std::string(value) +
           "'";
}

// Accepts values above 0 up to max inclusive, and writes out only on success. The message prints
// max with %g, so 48000 appears as 48000 and 1e7 as 1e+07.
std::string ReadPositiveNumber(std::string_view option, std::string_view value, double max,
                               double& out) {
    const std::optional<double> number = ParseNumber(value);
    if (!number || *number <= 0 || *number > max) {
        char takes[64];
        std::snprintf(takes, sizeof takes, "a number above 0 and at most %g", max);
        return Complaint(option, takes, value);
    }
    out = *number;
    return {};
}

std::string ReadWholeNumber(std::string_view option, std::string_view value, std::int64_t min,
                            std::int64_t max, std::int64_t& out) {
    // The range is inclusive, and out is left untouched when the text fails.
    const std::optional<std::int64_t> number = ParseWholeNumber(value, min, max);
    if (!number) {
        return Complaint(
            option, "a whole number from " + std::to_string(min) + " to " + std::to_string(max),
            value);
    }
    out = *number;
    return {};
}

std::string ReadSeed(std::string_view option, std::string_view value, std::uint64_t& out) {
    const std::optional<std::uint64_t> seed = ParseSeed(value);
    if (!seed) return Complaint(option, kSeedTakes, value);
    out = *seed;
    return {};
}

// Ignores any value text and sets out to true. out is captured by reference, so it must outlive
// the Option.
Option Flag(std::string_view name, std::string help, bool& out) {
    return {.name = name, .help = std::move(help), .take = [&out](std::string_view) {
                out = true;
                return std::string();
            }};
}

std::string ToneComplaint(std::uint32_t toneHz, std::uint32_t rateHz) {
    // Widening to 64 bits keeps the doubling of a tone near 2^32 from wrapping. At 48000 Hz, a
    // 20000 Hz tone passes, 24000 is exactly half and is reported as all zero, and 30000 is
    // reported as a lower tone.
    if (std::uint64_t{toneHz} * 2 < rateHz) return {};
    return "a tone of " + std::to_string(toneHz) + " Hz is not below half the rate of " +
           std::to_string(rateHz) + " Hz: its samples would be " +
           (std::uint64_t{toneHz} * 2 == rateHz ? "all zero" : "those of a lower tone");
}

Option TextOption(std::string_view name, std::string_view value, std::string_view needs,
                  std::string help, std::string& out) {
    // name and needs are captured as string_views, so the text they point into must outlive the
    // Option. needs also serves as the expected-form phrase in the complaint.
    return {.name = name,
            .value = value,
            .help = std::move(help),
            .take =
                [&out, name, needs](std::string_view text) {
                    // An empty name names no file: taking it would drop the option silently.
                    if (text.empty()) return Complaint(name, needs, text);
                    out = std::string(text);
                    return std::string();
                },
            .needs = needs};
}

Option PositiveNumberOption(std::string_view name, std::string_view value, std::string help,
                            double max, std::function<void(double)> store) {
    return {.name = name,
            .value = value,
            .help = std::move(help),
            .take = [name, max, store = std::move(store)](std::string_view text) {
                // store runs only when ReadPositiveNumber returns no complaint, so a rejected
                // value leaves the target unchanged.
                double number = 0;
                std::string complaint = ReadPositiveNumber(name, text, max, number);
                if (complaint.empty()) store(number);
                return complaint;
            }};
}

Option WholeNumberOption(std::string_view name, std::string_view value, std::string help,
                         std::int64_t min, std::int64_t max,
                         std::function<void(std::int64_t)> store) {
    return {.name = name,
            .value = value,
            .help = std::move(help),
            .take = [name, min, max, store = std::move(store)](std::string_view text) {
                // As with the positive-number option, store runs only when the text parses within
                // min and max.
                std::int64_t number = 0;
                std::string complaint = ReadWholeNumber(name, text, min, max, number);
                if (complaint.empty()) store(number);
                return complaint;
            }};
}

Option SeedOption(std::string_view name, std::string_view value, std::string help,
                  std::uint64_t& out) {
    // Parsing and the complaint are left to ReadSeed, which writes out only on success.
    return {.name = name,
            .value = value,
            .help = std::move(help),
            .take = [name, &out](std::string_view text) { return ReadSeed(name, text, out); }};
}

Option SpeedOption(platform::UsbSpeed& out) {
    return {.name = "--speed",
            .value = "hs|fs",
            .help = "high speed (default) or full speed",
            .take =
                [&out](std::string_view text) {
                    // Only the exact strings hs and fs are taken; "HS" or "high" get the
                    // complaint.
                    if (text == "hs") {
                        out = platform::UsbSpeed::kHigh;
                    } else if (text == "fs") {
                        out = platform::UsbSpeed::kFull;
                    } else {
                        return Complaint("--speed", "hs or fs", text);
                    }
                    return std::string();
                },
            .needs = "hs or fs"};
}

Option DriftPpmOption(std::int32_t& out) {
    // Bounds of plus and minus 10000 keep the narrowing cast to int32 exact.
    return WholeNumberOption(
        "--drift-ppm", "N", "the device clock's offset from nominal, in ppm (default 0)", -10000,
        10000, [&out](std::int64_t ppm) { out = static_cast<std::int32_t>(ppm); });
}

Option JsonOption(std::string help, bool& out) {
    // A plain Flag named --json, with help text supplied by the caller.
    return Flag("--json", std::move(help), out);
}

}  // namespace kaldrit
