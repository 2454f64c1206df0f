/*
 * Feeds the two views snapshots of crafted blocks and checks what they print. One block is filled
 * with bytes that must not reach the output raw; the others are absent or carry a foreign magic.
 */
#include "tools/kaldrit/asio_status_view.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kaldrit {
namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(AsioStatusView, AHostileBlockIsShownWithoutRawBytes) {
    AsioStatusBlock block;
    // Every 32-bit field becomes 0x01010101, so the driver state prints as 16843009 and the name
    // holds no zero byte.
    std::memset(&block, 0x01, sizeof(block));  // every byte 1: no terminator anywhere
    block.magic = kStatusBlockMagic;
    block.driverName[0] = '\xFF';
    block.driverName[1] = '"';
    block.supportedRateMask = 0x80000003;
    block.supportedBitDepthMask = 0x11;
    const StatusBlockSnapshot snapshot = ReadStatusBlock(&block);

    const std::string text = DescribeStatusBlock(snapshot);
    EXPECT_TRUE(Contains(text, "driver state        16843009 (unknown)")) << text;
    // The escaped name: 0xFF as \xFF, the quote left as is, then the fill bytes as \x01.
    EXPECT_TRUE(Contains(text, "\"\\xFF\"\\x01\\x01")) << text;
    EXPECT_TRUE(Contains(text, "(no terminating zero: cut at 256 characters)")) << text;
    EXPECT_TRUE(Contains(text, "0x80000003: 32000 44100 Hz (and undefined bits 0x80000000)"))
        << text;
    EXPECT_TRUE(Contains(text, "0x11: none (and undefined bits 0x11)")) << text;
    // Any char other than a newline or printable ASCII fails, showing its code.
    for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);

    std::string json;
    // nlohmann's dump throws on invalid UTF-8, so a raw 0xFF reaching the JSON would fail here.
    ASSERT_NO_THROW(json = StatusBlockJson(snapshot).dump());
    EXPECT_TRUE(Contains(json, "\"driver_name_terminated\":false")) << json;
}

TEST(AsioStatusView, AnAbsentOrForeignBlockSaysSo) {
    // A null block pointer gives an absent snapshot.
    EXPECT_TRUE(Contains(DescribeStatusBlock(ReadStatusBlock(nullptr)), "absent"));
    EXPECT_EQ(StatusBlockJson(ReadStatusBlock(nullptr)).dump(),
              "{\"name\":\"Kaldrit_Hi-Fi_20130107\",\"present\":false}");
    AsioStatusBlock block{};
    block.magic = 0x12345678;
    EXPECT_TRUE(Contains(DescribeStatusBlock(ReadStatusBlock(&block)),
                         "magic 0x12345678 is not 0x20130107"));
}

}  // namespace
}  // namespace kaldrit
