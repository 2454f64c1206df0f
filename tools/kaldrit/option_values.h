// The values of command-line options that several commands take, each read in one
// place so that every command accepts the same spellings and words its complaints
// alike.
//
// Each Read function takes the option at args[i], moves `i` past its value and stores
// the value in `out`. When the value is missing or wrong it prints the command's usage
// error and gives false; the caller then ends with kExitUsage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/usb/bus_device.h"

namespace kaldrit {

// The one reader of numbers for every option: decimal digits only, the whole text, no
// space, no plus sign, no hexadecimal, nothing that does not fit.
//
// A finite decimal number ("2", "0.5", "1e3"); nullopt for anything else.
std::optional<double> ParseNumber(std::string_view text);
// A whole number in [min, max] ("-5" only when min allows it); nullopt for anything else.
std::optional<std::int64_t> ParseWholeNumber(std::string_view text, std::int64_t min,
                                             std::int64_t max);
// A seed: a whole number from 0 to 2^64 - 1; nullopt for anything else.
std::optional<std::uint64_t> ParseSeed(std::string_view text);
inline constexpr std::string_view kSeedTakes = "a whole number from 0 to 18446744073709551615";

// --speed hs|fs.
bool ReadSpeed(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
               platform::UsbSpeed& out);
// --drift-ppm N: the device clock's offset, a whole number of ppm within +-10000.
bool ReadDriftPpm(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
                  std::int32_t& out);
// A number above 0 and at most `max` (--seconds).
bool ReadPositiveNumber(std::string_view command, std::span<const std::string_view> args,
                        std::size_t& i, double max, double& out);
// A whole number in [min, max].
bool ReadWholeNumber(std::string_view command, std::span<const std::string_view> args,
                     std::size_t& i, std::int64_t min, std::int64_t max, std::int64_t& out);
// A control request by its bmRequestType and bRequest, two hexadecimal digits each:
// "01:0b" (SET_INTERFACE). The only hexadecimal the command line takes, as requests
// are written so.
struct RequestCodeText {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
};
std::optional<RequestCodeText> ParseRequestCode(std::string_view text);

// A seed for a generator (--seed, --stress-seed).
bool ReadSeed(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
              std::uint64_t& out);
// Any text, such as a file name; only its absence is wrong.
bool ReadText(std::string_view command, std::span<const std::string_view> args, std::size_t& i,
              std::string_view what, std::string& out);

}  // namespace kaldrit
