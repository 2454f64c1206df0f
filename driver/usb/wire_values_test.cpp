#include "driver/usb/wire_values.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

TEST(WireValuesTest, NominalFramesPerPacketSplitsTheRateExactly) {
    struct Case {
        ULONG rate;
        ULONG packets;  // per millisecond: 8 at high speed with bInterval 1, 1 at full speed
        FramesPerPacket expected;
    };
    const Case cases[] = {
        {48000, 8, {6, 0}},        {44100, 8, {5, 33587200}},  // 5.5125 frames: 4100 * 65536 / 8
        {44100, 1, {44, 6553600}},                             // 44.1 frames
        {384000, 8, {48, 0}},      {11025, 8, {1, 24780800}},  // 1.378125 frames
        {96000, 4, {24, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.packets << " packets");
        const FramesPerPacket got = NominalFramesPerPacket(c.rate, c.packets);
        EXPECT_EQ(got, c.expected);
        // Its value in kFractionUnit is the rate's share of a packet without rounding
        // loss in the whole part: the reference a feedback value is checked against.
        EXPECT_EQ(got.Value(), static_cast<ULONGLONG>(c.rate) * 65536 / c.packets);
    }
}

TEST(WireValuesTest, FeedbackAndRateWordsInBothSpeeds) {
    struct Case {
        const char* what;
        ULONG rate;
        bool highSpeed;
        Bytes wire;              // the rate word little-endian, as an OUT rate endpoint sends it
        FramesPerPacket frames;  // what the same bytes read as feedback
    };
    const Case cases[] = {
        {"48 kHz, 16.16", 48000, true, {0x00, 0x00, 0x30, 0x00}, {48, 0}},
        {"44.1 kHz, 16.16", 44100, true, {0x99, 0x19, 0x2C, 0x00}, {44, 0x1999 * 1000}},
        {"48 kHz, 10.14", 48000, false, {0x00, 0x00, 0x0C}, {48, 0}},
        {"44.1 kHz, 10.14", 44100, false, {0x66, 0x06, 0x0B}, {44, 0x666 * 4000}},
        {"384 kHz, 16.16", 384000, true, {0x00, 0x00, 0x80, 0x01}, {384, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RateWord word = FramesPerMillisecondWord(c.rate, c.highSpeed);
        ASSERT_EQ(word.bytes, c.wire.size());
        for (ULONG i = 0; i < word.bytes; ++i) {
            EXPECT_EQ(static_cast<UCHAR>(word.value >> (8 * i)), c.wire[i]) << "byte " << i;
        }
        FramesPerPacket frames;
        ASSERT_TRUE(
            DecodeFeedback(c.wire.data(), static_cast<ULONG>(c.wire.size()), c.highSpeed, &frames));
        EXPECT_EQ(frames, c.frames);
        // Both fractions land in the same units: within one step of the format of the
        // exact thousandth of the rate.
        const ULONGLONG exact = static_cast<ULONGLONG>(c.rate) * kFractionUnit / 1000;
        EXPECT_LE(exact - frames.Value(), c.highSpeed ? 1000u : 4000u);
    }
}

TEST(WireValuesTest, FeedbackTooShortForItsFormatIsNotRead) {
    const UCHAR bytes[4] = {0x00, 0x00, 0x30, 0x00};
    FramesPerPacket frames{7, 7};
    EXPECT_FALSE(DecodeFeedback(bytes, 3, true, &frames));
    EXPECT_FALSE(DecodeFeedback(bytes, 2, false, &frames));
    EXPECT_EQ(frames, (FramesPerPacket{7, 7}));
    // A longer packet than the format needs is read from its first bytes.
    EXPECT_TRUE(DecodeFeedback(bytes, 4, false, &frames));
    EXPECT_EQ(frames, (FramesPerPacket{0x300000 >> 14, 0}));
}

TEST(WireValuesTest, SamplingFrequencyIsThreeBytesLittleEndian) {
    struct Case {
        ULONG rate;
        UCHAR bytes[3];
    };
    const Case cases[] = {
        {44100, {0x44, 0xAC, 0x00}},
        {384000, {0x00, 0xDC, 0x05}},
        {0xFFFFFF, {0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        UCHAR bytes[3] = {};
        StoreSamplingFrequency(bytes, c.rate);
        EXPECT_EQ(Bytes(bytes, bytes + 3), Bytes(c.bytes, c.bytes + 3)) << c.rate;
        EXPECT_EQ(LoadSamplingFrequency(c.bytes), c.rate);
    }
}

// Every byte lands in its own place, the top one too: a load that widens a signed
// byte or shifts into the sign would garble a field with bit 31 set.
TEST(WireValuesTest, ThirtyTwoBitFieldsAreLittleEndian) {
    const UCHAR bytes[4] = {0x78, 0x56, 0x34, 0x92};
    EXPECT_EQ(LoadLittleEndian32(bytes), 0x92345678u);
    UCHAR stored[4] = {};
    StoreLittleEndian32(stored, 0x92345678u);
    EXPECT_EQ(Bytes(stored, stored + 4), Bytes(bytes, bytes + 4));
}

TEST(WireValuesTest, EndpointBits) {
    struct Case {
        UCHAR value;
        bool in;                // as an endpoint address
        UCHAR syncType;         // as a standard endpoint's bmAttributes
        UCHAR classAttributes;  // as the class-specific endpoint's bmAttributes
    };
    const Case cases[] = {
        {0x01, false, 0, 0x01},  // isochronous, no synchronisation; frequency control
        {0x05, false, 1, 0x05},  // asynchronous
        {0x09, false, 2, 0x09},  // adaptive
        {0x0D, false, 3, 0x0D},  // synchronous
        {0x02, false, 0, 0x01},  // pitch control dropped, frequency control forced
        {0x83, true, 0, 0x81},   // IN; pitch control dropped
        {0x81, true, 0, 0x81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.value});
        EXPECT_EQ(IsInEndpoint(c.value), c.in);
        EXPECT_EQ(SynchronisationType(c.value), c.syncType);
        EXPECT_EQ(EngineClassAttributes(c.value), c.classAttributes);
    }
}

}  // namespace
