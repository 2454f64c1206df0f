/*
 * Tests the command-line parser and help generator of command.h against SampleUsage, which binds
 * one option of each kind to a Parsed record. The tests also check the number and byte readers of
 * option_values.h. Each case builds a fresh Parsed, so values do not carry over, but
 * LastUsageError is one process-wide slot, so it is checked right after each failing call. Most
 * tables pair an input text with the value it must give, or with nullopt or the exact usage error
 * message when it must be refused.
 */
#include "tools/kaldrit/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// A usage with one of each kind of option: a required value, two that exclude each
// other, a named group, an old spelling, and up to two operands of which one is needed.
struct Parsed {
    // -1 lets a test tell an untouched field from a parsed 0, as with "--pin -0".
    std::int64_t filter = -1;
    std::int64_t pin = -1;
    bool get = false;
    bool old = false;
    std::uint64_t seed = 0;
};

// Each `take` captures `p` by reference, so `p` must outlive every use of the returned Usage.
Usage SampleUsage(Parsed& p) {
    return {.words = "sample run",
            .options = {{.name = "--filter",
                         .value = "N",
                         .help = "the filter",
                         .take =
                             [&p](std::string_view v) {
                                 // The range 0 to 9 is what makes "--filter 10" fail in
                                 // WrongCommandLinesAreNamed.
                                 return ReadWholeNumber("--filter", v, 0, 9, p.filter);
                             },
                         .required = true},
                        OneOf("level", WholeNumberOption("--pin", "P", "a pin", 0, 9,
                                                         [&p](std::int64_t v) { p.pin = v; })),
                        OneOf("level", Flag("--get", "get it", p.get)),
                        {.name = "--seed",
                         .value = "S",
                         .help = "a seed",
                         .take = [&p](std::string_view v) { return ReadSeed("--seed", v, p.seed); },
                         .group = "EXTRAS"},
                        {.name = "--old",
                         .help = "moved",
                         .take = Flag("--old", "", p.old).take,
                         .listed = false}},
            .operands = "SET [ID]",
            .minOperands = 1,
            .maxOperands = 2};
}

TEST(CommandLine, ParsesOptionsAndOperandsInAnyOrder) {
    Parsed p;
    std::vector<std::string_view> operands;
    // Traced: "Pin" is operand one, --filter takes 3, --seed takes 7, --old is a flag, "5" is
    // operand two, and --pin takes "-0" as its value instead of seeing an unknown option.
    const std::vector<std::string_view> args = {"Pin",   "--filter", "3",     "--seed", "7",
                                                "--old", "5",        "--pin", "-0"};
    ASSERT_TRUE(ParseArgs("sample", SampleUsage(p), args, operands));
    EXPECT_EQ(p.filter, 3);
    EXPECT_EQ(p.pin, 0);
    EXPECT_EQ(p.seed, 7u);
    EXPECT_TRUE(p.old);
    // Operands keep their command-line order, with the options that sit between them removed.
    EXPECT_EQ(operands, (std::vector<std::string_view>{"Pin", "5"}));
}

TEST(CommandLine, WrongCommandLinesAreNamed) {
    const struct {
        std::vector<std::string_view> args;
        std::string message;
    } kCases[] = {
        {{"Pin"}, "needs --filter N"},
        {{"--filter", "1"}, "needs SET [ID]"},
        {{"--filter"}, "--filter needs a value"},
        {{"--filter", "10", "Pin"}, "--filter takes a whole number from 0 to 9, not '10'"},
        {{"--filter", "1", "--pin", "2", "--get", "Pin"}, "--pin and --get go separately"},
        {{"--filter", "1", "Pin", "1", "2"}, "unexpected argument '2'"},
        {{"--filter", "1", "--loud", "Pin"}, "unknown option '--loud'"},
    };
    for (const auto& c : kCases) {
        Parsed p;
        std::vector<std::string_view> operands;
        EXPECT_FALSE(ParseArgs("sample", SampleUsage(p), c.args, operands)) << c.message;
        // The global message is replaced by each failing parse, so it is read before the next case
        // runs.
        EXPECT_EQ(LastUsageError(), c.message);
    }
}

TEST(CommandLine, HelpComesFromTheTable) {
    Parsed p;
    const std::string help = HelpText({.usages = {SampleUsage(p)},
                                       .about = "About it.\n",
                                       .groups = {{"EXTRAS", "extras:"}},
                                       .epilogue = "The end.\n"});
    // The expected text traces the table: --filter bare because it is required, --pin and --get
    // joined at --pin's place, --seed moved to the EXTRAS line and heading, and --old, which is
    // unlisted, nowhere. Descriptions start at column 20.
    EXPECT_EQ(help,
              "usage: kaldrit sample run --filter N [--pin P | --get] [EXTRAS] SET [ID]\n"
              "EXTRAS: [--seed S]\n"
              "\n"
              "About it.\n"
              "\n"
              "options:\n"
              "  --filter N        the filter\n"
              "  --pin P           a pin\n"
              "  --get             get it\n"
              "\n"
              "extras:\n"
              "  --seed S          a seed\n"
              "\n"
              "The end.\n");
}

TEST(CommandLine, LongHelpWrapsAtEightyColumns) {
    bool flag = false;
    // The flag's 20 characters plus the two-space indent pass column 20, so it sits alone. Then 20
    // + 29 = 49 and 49 + 1 + 29 = 79 fit, and the third word, at 79 + 1 + 29 = 109, wraps.
    const std::string words(29, 'w');  // two fit in the 60 columns after the option
    const std::string help =
        HelpText({.usages = {{.words = "wrap",
                              .options = {Flag("--a-rather-long-flag",
                                               words + " " + words + " " + words, flag)}}},
                  .about = ""});
    EXPECT_NE(help.find("  --a-rather-long-flag\n                    " + words + " " + words +
                        "\n                    " + words + "\n"),
              std::string::npos)
        << help;
}

TEST(CommandLine, HexBytesArePairsOfDigitsWithOptionalSeparators) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(ParseHexBytes("01000000"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(ParseHexBytes("ff:0A 7b"), (Bytes{0xFF, 0x0A, 0x7B}));
    EXPECT_EQ(ParseHexBytes(""), Bytes{});
    // Refused: an odd count of digits, a separator inside a pair ("0 1"), a 0x prefix, a non-hex
    // digit, '-' as a separator, and a sign.
    for (const char* bad : {"1", "0 1", "0x01", "0g", "01-02", "+1", "012"}) {
        EXPECT_EQ(ParseHexBytes(bad), std::nullopt) << bad;
    }
}

// The one strict reader behind every number option: decimal, the whole text, nothing
// that does not fit. Each row a text and what the reader makes of it (nullopt: refused),
// at the ranges of --rate, --drift-ppm, the seeds, --seconds and --stall.
TEST(CommandLine, NumbersAreReadDecimalWholeAndInRange) {
    struct Whole {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Whole rates[] = {
        // 1 to 10000000, as --rate
        {"48000", 48000},
        {"1", 1},
        {"10000000", 10000000},
        {" 48000", {}},  // no space before
        {"48000 ", {}},  // nor after
        {"+48000", {}},  // no plus sign
        {"0x10", {}},    // no hexadecimal
        {"1e3", {}},     // no exponent
        {"44.1k", {}},
        {"", {}},
        {"0", {}},
        {"10000001", {}},              // outside the range
        {"99999999999999999999", {}},  // nor past 64 bits
    };
    for (const Whole& row : rates) {
        EXPECT_EQ(ParseWholeNumber(row.text, 1, 10'000'000), row.value) << "'" << row.text << "'";
    }
    const Whole drifts[] = {
        // -10000 to 10000, as --drift-ppm
        {"-5", -5},
        {"0", 0},
        {"10000", 10000},
        {"-10000", -10000},
        {" -5", {}},
        {"-5 ", {}},
        {"+5", {}},
        {"0x10", {}},
        {"1.5", {}},
        {"-10001", {}},
        {"9223372036854775808", {}},
    };
    for (const Whole& row : drifts) {
        EXPECT_EQ(ParseWholeNumber(row.text, -10'000, 10'000), row.value) << "'" << row.text << "'";
    }

    // Seeds cover the whole uint64 range: 2^64 - 1 is taken, and 2^64 is refused.
    struct Seed {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Seed seeds[] = {
        // 0 to 2^64 - 1
        {"0", 0},
        {"7", 7},
        {"18446744073709551615", 18446744073709551615u},
        {" -5", {}},
        {"-5", {}},
        {"-1", {}},
        {" 5", {}},
        {"7 ", {}},
        {"+5", {}},
        {"0x10", {}},
        {"abc", {}},
        {"", {}},
        {"18446744073709551616", {}},
    };
    for (const Seed& row : seeds) {
        EXPECT_EQ(ParseSeed(row.text), row.value) << "'" << row.text << "'";
    }

    struct Positive {
        const char* text;
        std::optional<double> value;
    };
    const Positive seconds[] = {
        // above 0 and at most 3600, as --seconds
        {"2", 2},   {"0.5", 0.5}, {"1e3", 1000},  {"3600", 3600}, {" 1", {}},
        {"+1", {}}, {"1s", {}},   {"0x1p3", {}},  {"inf", {}},    {"nan", {}},
        {"0", {}},  {"-1", {}},   {"3600.5", {}}, {"", {}},
    };
    for (const Positive& row : seconds) {
        double value = -1;
        const std::string complaint = ReadPositiveNumber("--seconds", row.text, 3600, value);
        EXPECT_EQ(complaint.empty(), row.value.has_value())
            << "'" << row.text << "': " << complaint;
        if (row.value) {
            EXPECT_EQ(value, *row.value) << "'" << row.text << "'";
        }
    }

    struct Request {
        const char* text;
        std::optional<std::uint16_t> value;  // bmRequestType << 8 | bRequest
    };
    const Request requests[] = {
        // two hex digits each side of a colon, as --stall
        {"01:0b", 0x010B}, {"A1:FF", 0xA1FF}, {"1:0b", {}},   {"01:b", {}},
        {"010b", {}},      {"0x1:0b", {}},    {"01:0g", {}},  {"01-0b", {}},
        {"+1:0b", {}},     {" 01:0b", {}},    {"01:0b ", {}},
    };
    for (const Request& row : requests) {
        const std::optional<RequestCodeText> code = ParseRequestCode(row.text);
        EXPECT_EQ(code.has_value(), row.value.has_value()) << "'" << row.text << "'";
        if (code && row.value) {
            // The same key BusTap uses for its control counts: 0x01 and 0x0B give 0x010B.
            EXPECT_EQ(code->requestType << 8 | code->request, *row.value) << "'" << row.text << "'";
        }
    }

    // A refusal names the option, what it takes and the text as given.
    std::int64_t rate = 0;
    EXPECT_EQ(ReadWholeNumber("--rate", " 48000", 1, 10'000'000, rate),
              "--rate takes a whole number from 1 to 10000000, not ' 48000'");
    std::uint64_t seed = 0;
    EXPECT_EQ(ReadSeed("--seed", "-1", seed),
              "--seed takes a whole number from 0 to 18446744073709551615, not '-1'");
}

TEST(CommandLine, SubcommandsAreChosenByTheirWord) {
    // Static, because the members' lambdas capture nothing; that lets them convert to Subcommand's
    // plain function pointers and still record what ran.
    static int ran = 0;
    static constexpr Subcommand kMembers[] = {
        {"one", [](std::span<const std::string_view> args) { return ran = 1 + int(args.size()); }},
        {"two", [](std::span<const std::string_view>) { return ran = 20; }}};
    const std::vector<std::string_view> one = {"one", "x"};
    // "one" runs with {"x"} and so returns 1 + 1 = 2, which RunSubcommand passes on.
    EXPECT_EQ(RunSubcommand("fam", kMembers, one), 2);
    // With no word at all, the error lists the members; any unknown word is named back, as the
    // next call shows.
    EXPECT_EQ(RunSubcommand("fam", kMembers, {}), kExitUsage);
    EXPECT_EQ(LastUsageError(), "one or two?");
    const std::vector<std::string_view> three = {"three"};
    EXPECT_EQ(RunSubcommand("fam", kMembers, three), kExitUsage);
    EXPECT_EQ(LastUsageError(), "takes one or two, not 'three'");
}

}  // namespace
}  // namespace kaldrit
