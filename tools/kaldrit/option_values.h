// The values of command-line options, each read in one place so that every command
// accepts the same spellings and words its complaints alike, and the options that
// several commands take, ready for their option tables.
//
// Each Read function stores the value of `option` in `out` and gives "" when it is
// right, or the complaint ("--speed takes hs or fs, not 'ls'") when it is not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb/bus_device.h"
#include "tools/kaldrit/command.h"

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

// A control request by its bmRequestType and bRequest, two hexadecimal digits each:
// "01:0b" (SET_INTERFACE). Requests are written so, hence hexadecimal here.
struct RequestCodeText {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
};
std::optional<RequestCodeText> ParseRequestCode(std::string_view text);

// Bytes written as pairs of hex digits, in order, with spaces or colons between them
// allowed ("01000000", "01 00 00 00", "01:00:00:00"); nullopt for anything else.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);

// "OPTION takes TAKES, not 'VALUE'".
std::string Complaint(std::string_view option, std::string_view takes, std::string_view value);

// A number above 0 and at most `max` (--seconds).
std::string ReadPositiveNumber(std::string_view option, std::string_view value, double max,
                               double& out);
// A whole number in [min, max].
std::string ReadWholeNumber(std::string_view option, std::string_view value, std::int64_t min,
                            std::int64_t max, std::int64_t& out);
// A seed for a generator (--seed, --stress-seed).
std::string ReadSeed(std::string_view option, std::string_view value, std::uint64_t& out);

// The complaint about a sine of `toneHz` at `rateHz`, "" when it can be sampled: a tone
// must lie below half the rate (at half the rate every sample is zero, above it the
// samples are another, lower tone's).
std::string ToneComplaint(std::uint32_t toneHz, std::uint32_t rateHz);

// Option table entries.
//
// A flag: sets `out`.
Option Flag(std::string_view name, std::string help, bool& out);
// Any text, such as a file name; only its absence is wrong ("--pcap needs NEEDS").
Option TextOption(std::string_view name, std::string_view value, std::string_view needs,
                  std::string help, std::string& out);
// A number above 0 and at most `max`, handed to `store`.
Option PositiveNumberOption(std::string_view name, std::string_view value, std::string help,
                            double max, std::function<void(double)> store);
// A whole number in [min, max], handed to `store`.
Option WholeNumberOption(std::string_view name, std::string_view value, std::string help,
                         std::int64_t min, std::int64_t max,
                         std::function<void(std::int64_t)> store);
// A seed.
Option SeedOption(std::string_view name, std::string_view value, std::string help,
                  std::uint64_t& out);
// --speed hs|fs.
Option SpeedOption(platform::UsbSpeed& out);
// --drift-ppm N: the device clock's offset, a whole number of ppm within +-10000.
Option DriftPpmOption(std::int32_t& out);
// --json.
Option JsonOption(std::string help, bool& out);

}  // namespace kaldrit
