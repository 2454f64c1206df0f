#include "tools/kaldrit/option_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/kaldrit/command.h"

namespace kaldrit {
namespace {

// The value after the option at args[i], moving `i` onto it; nullopt at the end of
// the line, after complaining that `option` needs `what`.
std::optional<std::string_view> TakeValue(std::string_view command,
                                          std::span<const std::string_view> args, std::size_t& i,
                                          std::string_view what) {
    const std::string option(args[i]);
    if (i + 1 >= args.size()) {
        UsageError(command, option + " needs " + std::string(what));
        return std::nullopt;
    }
    return args[++i];
}

bool Complain(std::string_view command, std::string_view option, std::string_view takes,
              std::string_view value) {
    UsageError(command, std::string(option) + " takes " + std::string(takes) + ", not '" +
                            std::string(value) + "'");
    return false;
}

}  // namespace

// Every number on the command line goes through std::from_chars: decimal only, no
// leading space or plus sign, the whole text and nothing else, and no value that does
// not fit. strtod and strtoll would take " -5", "+5", "0x10" or a wrapped 2^64.
std::optional<double> ParseNumber(std::string_view text) {
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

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

std::optional<std::uint64_t> ParseSeed(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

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

bool ReadSpeed(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
               platform::UsbSpeed& out) {
    const std::optional<std::string_view> value = TakeValue(command, args, i, "hs or fs");
    if (!value) return false;
    if (*value == "hs") {
        out = platform::UsbSpeed::kHigh;
    } else if (*value == "fs") {
        out = platform::UsbSpeed::kFull;
    } else {
        return Complain(command, "--speed", "hs or fs", *value);
    }
    return true;
}

bool ReadDriftPpm(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
                  std::int32_t& out) {
    const std::optional<std::string_view> value = TakeValue(command, args, i, "a value");
    if (!value) return false;
    const std::optional<std::int64_t> ppm = ParseWholeNumber(*value, -10000, 10000);
    if (!ppm)
        return Complain(command, "--drift-ppm", "a whole number from -10000 to 10000", *value);
    out = static_cast<std::int32_t>(*ppm);
    return true;
}

bool ReadPositiveNumber(std::string_view command, std::span<const std::string_view> args,
                        std::size_t& i, double max, double& out) {
    const std::string option(args[i]);
    const std::optional<std::string_view> value = TakeValue(command, args, i, "a value");
    if (!value) return false;
    const std::optional<double> number = ParseNumber(*value);
    if (!number || *number <= 0 || *number > max) {
        char takes[64];
        std::snprintf(takes, sizeof takes, "a number above 0 and at most %g", max);
        return Complain(command, option, takes, *value);
    }
    out = *number;
    return true;
}

bool ReadWholeNumber(std::string_view command, std::span<const std::string_view> args,
                     std::size_t& i, std::int64_t min, std::int64_t max, std::int64_t& out) {
    const std::string option(args[i]);
    const std::optional<std::string_view> value = TakeValue(command, args, i, "a value");
    if (!value) return false;
    const std::optional<std::int64_t> number = ParseWholeNumber(*value, min, max);
    if (!number) {
        return Complain(command, option,
                        "a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                        *value);
    }
    out = *number;
    return true;
}

bool ReadSeed(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
              std::uint64_t& out) {
    const std::string option(args[i]);
    const std::optional<std::string_view> value = TakeValue(command, args, i, "a value");
    if (!value) return false;
    const std::optional<std::uint64_t> seed = ParseSeed(*value);
    if (!seed) return Complain(command, option, kSeedTakes, *value);
    out = *seed;
    return true;
}

bool ReadText(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
              std::string_view what, std::string& out) {
    const std::optional<std::string_view> value = TakeValue(command, args, i, what);
    if (!value) return false;
    out = std::string(*value);
    return true;
}

}  // namespace kaldrit
