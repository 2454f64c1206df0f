#include "driver/usb/sample_converter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

struct ConversionCase {
    const char* what;
    ULONG sourceBits;
    ULONG destinationBits;
    Bytes source;
    Bytes expected;
};

Bytes Convert(const ConversionCase& c) {
    const SampleConverter converter = SelectConverter(c.sourceBits, c.destinationBits);
    if (converter == nullptr) return {};
    const ULONG samples = static_cast<ULONG>(c.source.size() / (c.sourceBits / 8));
    Bytes out(samples * (c.destinationBits / 8), 0xEE);
    converter(out.data(), c.source.data(), samples);
    return out;
}

TEST(SampleConverterTest, ConvertsByteForByte) {
    const ConversionCase cases[] = {
        {"16 -> 24: most negative", 16, 24, {0x00, 0x80}, {0x00, 0x00, 0x80}},
        {"16 -> 24: two samples",
         16,
         24,
         {0x34, 0x12, 0xFF, 0x7F},
         {0x00, 0x34, 0x12, 0x00, 0xFF, 0x7F}},
        {"16 -> 32: shifted by 16", 16, 32, {0xCD, 0xAB}, {0x00, 0x00, 0xCD, 0xAB}},
        {"16 -> 32: most negative", 16, 32, {0x00, 0x80}, {0x00, 0x00, 0x00, 0x80}},
        {"24 -> 16: keeps the top bytes", 24, 16, {0x12, 0x34, 0x56}, {0x34, 0x56}},
        {"24 -> 16: truncates, no rounding", 24, 16, {0xFF, 0xFF, 0x7F}, {0xFF, 0x7F}},
        {"24 -> 32: full scale stays full scale",
         24,
         32,
         {0xFF, 0xFF, 0x7F},
         {0x00, 0xFF, 0xFF, 0x7F}},
        {"24 -> 32: most negative", 24, 32, {0x00, 0x00, 0x80}, {0x00, 0x00, 0x00, 0x80}},
        {"32 -> 16", 32, 16, {0x01, 0x02, 0x03, 0x04}, {0x03, 0x04}},
        {"32 -> 24", 32, 24, {0x01, 0x02, 0x03, 0x04}, {0x02, 0x03, 0x04}},
        {"32 -> 24: -1 stays -1", 32, 24, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}},
    };
    for (const ConversionCase& c : cases) {
        EXPECT_EQ(Convert(c), c.expected) << c.what;
    }
}

TEST(SampleConverterTest, PairsOutsideTheTableHaveNoConverter) {
    const struct {
        ULONG sourceBits;
        ULONG destinationBits;
    } pairs[] = {{16, 16}, {24, 24}, {32, 32}, {8, 16}, {16, 8},
                 {20, 24}, {24, 20}, {0, 16},  {32, 0}, {64, 32}};
    for (const auto& pair : pairs) {
        EXPECT_EQ(SelectConverter(pair.sourceBits, pair.destinationBits), nullptr)
            << pair.sourceBits << " -> " << pair.destinationBits;
    }
}

// The converters work in words and groups of samples; every run length, so every
// split between the fast part and the rest, must give what the byte rule gives:
// widening zero-fills the low bytes, narrowing keeps the high ones.
TEST(SampleConverterTest, EveryRunLengthMatchesTheByteRule) {
    const ULONG widths[] = {16, 24, 32};
    for (ULONG from : widths) {
        for (ULONG to : widths) {
            if (from == to) continue;
            const SampleConverter converter = SelectConverter(from, to);
            ASSERT_NE(converter, nullptr) << from << " -> " << to;
            const std::size_t in = from / 8;
            const std::size_t out = to / 8;
            for (ULONG samples = 0; samples <= 70; ++samples) {
                Bytes source(samples * in);
                for (std::size_t i = 0; i < source.size(); ++i) {
                    source[i] = static_cast<UCHAR>(i * 37 + 11);
                }
                Bytes expected(samples * out + 1, 0xEE);  // one guard byte past the end
                for (std::size_t s = 0; s < samples; ++s) {
                    for (std::size_t b = 0; b < out; ++b) {
                        const std::ptrdiff_t sourceByte = static_cast<std::ptrdiff_t>(b) -
                                                          static_cast<std::ptrdiff_t>(out) +
                                                          static_cast<std::ptrdiff_t>(in);
                        expected[s * out + b] = sourceByte < 0 ? 0 : source[s * in + sourceByte];
                    }
                }
                Bytes actual(expected.size(), 0xEE);
                converter(actual.data(), source.data(), samples);
                ASSERT_EQ(actual, expected)
                    << from << " -> " << to << ", " << samples << " samples";
            }
        }
    }
}

// The converter in use may be a vector routine that works in blocks of whole vectors,
// ends a run with a block that overlaps the one before, and leaves only runs under one
// group to the portable routine. Every length around the block sizes (up to five
// 16-sample blocks), from every misalignment of either buffer, must give the portable
// routine's bytes and leave the bytes around the destination alone (a vector store
// past the end, or a load past the source's end that leaks into the result, would
// show here).
TEST(SampleConverterTest, MatchesThePortableRoutinesAtEveryLengthAndAlignment) {
    const struct {
        ULONG sourceBits;
        ULONG destinationBits;
    } pairs[] = {{16, 24}, {16, 32}, {24, 16}, {24, 32}, {32, 16}, {32, 24}};
    constexpr std::size_t kGuard = 32;  // untouched bytes either side of the destination
    for (const auto& pair : pairs) {
        const SampleConverter used = SelectConverter(pair.sourceBits, pair.destinationBits);
        const SampleConverter portable =
            SelectPortableConverter(pair.sourceBits, pair.destinationBits);
        ASSERT_NE(used, nullptr);
        ASSERT_NE(portable, nullptr);
        const std::size_t in = pair.sourceBits / 8;
        const std::size_t out = pair.destinationBits / 8;
        for (ULONG samples = 0; samples <= 80; ++samples) {
            for (std::size_t sourceOffset = 0; sourceOffset < 16; ++sourceOffset) {
                for (std::size_t destinationOffset = 0; destinationOffset < 16;
                     ++destinationOffset) {
                    // The source sits at the very end of its buffer, so a load past its
                    // last byte leaves the allocation (the sanitizer build sees it).
                    Bytes source(sourceOffset + samples * in);
                    for (std::size_t i = 0; i < source.size(); ++i) {
                        source[i] = static_cast<UCHAR>(i * 53 + samples + 7);
                    }
                    const UCHAR* from = source.data() + sourceOffset;
                    Bytes expected(kGuard + destinationOffset + samples * out + kGuard, 0xA5);
                    Bytes actual = expected;
                    portable(expected.data() + kGuard + destinationOffset, from, samples);
                    used(actual.data() + kGuard + destinationOffset, from, samples);
                    ASSERT_EQ(actual, expected)
                        << pair.sourceBits << " -> " << pair.destinationBits << ", " << samples
                        << " samples, source offset " << sourceOffset << ", destination offset "
                        << destinationOffset;
                }
            }
        }
    }
}

}  // namespace
