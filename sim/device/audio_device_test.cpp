// Control transfers to the simulated device: standard requests, the class requests of
// its entities and endpoints, and the faults a test can arm on them.
#include "sim/device/audio_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/device/device_test_host.h"

namespace sim {
namespace {

using namespace default_device;
using platform::ControlOutcome;
using platform::ControlReply;
using platform::UsbSpeed;
using sim::testing::Send;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr ControlOutcome kAck = ControlOutcome::kAck;
constexpr ControlOutcome kStall = ControlOutcome::kStall;

// One control transfer and what the device must answer.
struct Step {
    const char* what;
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
    // Bytes of the data stage for host-to-device steps; reads leave it empty.
    std::vector<std::uint8_t> out;
    ControlOutcome outcome;
    std::vector<std::uint8_t> reply;  // checked for acknowledged reads
};

// Runs the steps in order, so later ones read back what earlier ones wrote.
void RunSteps(AudioDevice& device, const std::vector<Step>& steps) {
    // One device serves every step, so each step sees the state left by all before it, and
    // reordering the list changes the expected answers.
    for (const Step& step : steps) {
        const ControlReply reply = Send(device, step.bmRequestType, step.bRequest, step.wValue,
                                        step.wIndex, step.wLength, step.out);
        EXPECT_EQ(reply.outcome, step.outcome) << step.what;
        // Bit 7 of bmRequestType marks a device-to-host request. Only acknowledged reads carry
        // data, so stalled steps and writes check the outcome alone.
        if (step.outcome == kAck && (step.bmRequestType & 0x80) != 0) {
            EXPECT_THAT(reply.data, ElementsAreArray(step.reply)) << step.what;
        }
    }
}

std::vector<std::uint8_t> Utf16Descriptor(const std::u16string& text) {
    // Builds a USB string descriptor. bLength counts the 2-byte header plus two bytes per UTF-16
    // unit, the type is 3, and each unit follows low byte first; u"ab" gives {6, 3, 'a', 0, 'b',
    // 0}.
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

TEST(AudioDeviceDescriptorsTest, AnswersDescriptorsCutToTheRequestedLength) {
    AudioDevice device(UsbSpeed::kHigh, 0);
    const DeviceDescriptors expected = Descriptors(UsbSpeed::kHigh);
    const std::vector<std::uint8_t>& config = expected.configuration;
    // String 0 below is the LANGID table: length 4, type 3, then the single ID 0x0409 low byte
    // first. The product string is expected in this same form for 0x0409 and for 0x0407.
    const std::vector<std::uint8_t> english = Utf16Descriptor(u"Kaldrit Hi-Fi");
    // GET_DESCRIPTOR (bRequest 6) puts the descriptor type in wValue's high byte and the index in
    // its low byte: 0x0100 device, 0x0200 configuration 0, 0x0300 string 0. The device answers at
    // most wLength bytes, so 8 or 9 cut a descriptor short, while 64 or 0xFFFF return it whole.
    const std::vector<Step> steps = {
        // The host's first look: the first 8 bytes hold bMaxPacketSize0.
        {"device, 8 bytes",
         0x80,
         6,
         0x0100,
         0,
         8,
         {},
         kAck,
         {expected.device.begin(), expected.device.begin() + 8}},
        {"device, more than it has", 0x80, 6, 0x0100, 0, 64, {}, kAck, expected.device},
        {"configuration head",
         0x80,
         6,
         0x0200,
         0,
         9,
         {},
         kAck,
         {config.begin(), config.begin() + 9}},
        {"configuration whole", 0x80, 6, 0x0200, 0, 0xFFFF, {}, kAck, config},
        {"configuration, one byte short",
         0x80,
         6,
         0x0200,
         0,
         static_cast<USHORT>(config.size() - 1),
         {},
         kAck,
         {config.begin(), config.end() - 1}},
        {"second configuration", 0x80, 6, 0x0201, 0, 9, {}, kStall, {}},
        {"LANGID table", 0x80, 6, 0x0300, 0, 255, {}, kAck, {4, 3, 0x09, 0x04}},
        {"LANGID table, 2 bytes", 0x80, 6, 0x0300, 0, 2, {}, kAck, {4, 3}},
        {"product string", 0x80, 6, 0x0302, 0x0409, 255, {}, kAck, english},
        // An unlisted language gets the default language's string.
        {"product string, German", 0x80, 6, 0x0302, 0x0407, 255, {}, kAck, english},
        {"string that does not exist", 0x80, 6, 0x0363, 0x0409, 255, {}, kStall, {}},
        {"device qualifier", 0x80, 6, 0x0600, 0, 10, {}, kStall, {}},
    };
    RunSteps(device, steps);
}

TEST(AudioDeviceDescriptorsTest, AlternateProductIdShowsInTheDeviceDescriptor) {
    AudioDevice device(UsbSpeed::kFull, 0, kAlternateProductId);
    const ControlReply reply = Send(device, 0x80, 6, 0x0100, 0, 18);
    ASSERT_EQ(reply.data.size(), 18u);
    // Bytes 10 and 11 of the 18-byte device descriptor hold idProduct, low byte first, so the
    // value passed to the constructor must show there.
    EXPECT_EQ(reply.data[10] | (reply.data[11] << 8), kAlternateProductId);
}

TEST(AudioDeviceStandardTest, ConfigurationAndInterfacesFollowTheHost) {
    AudioDevice device(UsbSpeed::kHigh, 0);
    // Standard request codes used here: 8 GET_CONFIGURATION, 9 SET_CONFIGURATION, 10
    // GET_INTERFACE, 11 SET_INTERFACE, 0 GET_STATUS, 1 CLEAR_FEATURE, 12 SYNCH_FRAME, 5
    // SET_ADDRESS. The recipient sits in bmRequestType's low bits: 0 device, 1 interface, 2
    // endpoint. A refused request leaves the state as it was, so after the stall on setting 4 the
    // interface still reads 3.
    const std::vector<Step> steps = {
        {"no interface before configuration", 0x01, 11, 1, kPlaybackInterface, 0, {}, kStall, {}},
        {"unconfigured", 0x80, 8, 0, 0, 1, {}, kAck, {0}},
        {"a configuration it lacks", 0x00, 9, 2, 0, 0, {}, kStall, {}},
        {"configure", 0x00, 9, 1, 0, 0, {}, kAck, {}},
        {"configured", 0x80, 8, 0, 0, 1, {}, kAck, {1}},
        {"select 32-bit playback", 0x01, 11, 3, kPlaybackInterface, 0, {}, kAck, {}},
        {"reads it back", 0x81, 10, 0, kPlaybackInterface, 1, {}, kAck, {3}},
        {"an alternate setting it lacks", 0x01, 11, 4, kPlaybackInterface, 0, {}, kStall, {}},
        {"still 32-bit", 0x81, 10, 0, kPlaybackInterface, 1, {}, kAck, {3}},
        {"an interface it lacks", 0x01, 11, 0, 9, 0, {}, kStall, {}},
        {"capture untouched", 0x81, 10, 0, kCaptureInterface, 1, {}, kAck, {0}},
        {"bus powered, no wakeup", 0x80, 0, 0, 0, 2, {}, kAck, {0, 0}},
        {"endpoint status", 0x82, 0, 0, kPlaybackDataEndpoint, 2, {}, kAck, {0, 0}},
        {"clear halt", 0x02, 1, 0, kPlaybackFeedbackEndpoint, 0, {}, kAck, {}},
        {"clear halt, no such endpoint", 0x02, 1, 0, 0x05, 0, {}, kStall, {}},
        {"clear a device feature", 0x00, 1, 1, 0, 0, {}, kStall, {}},
        {"synch frame", 0x82, 12, 0, kPlaybackDataEndpoint, 2, {}, kStall, {}},
        {"vendor request", 0xC0, 0x42, 0, 0, 4, {}, kStall, {}},
        {"address", 0x00, 5, 7, 0, 0, {}, kAck, {}},
    };
    RunSteps(device, steps);
    // These accessors read the same state the control requests changed, so the bus view and the
    // device's own view must agree.
    EXPECT_EQ(device.AlternateSetting(kPlaybackInterface), 3);
    EXPECT_EQ(device.Address(), 7);

    // Configuring again starts every interface over at its first setting.
    ASSERT_EQ(Send(device, 0x00, 9, 1, 0, 0).outcome, kAck);
    EXPECT_EQ(device.AlternateSetting(kPlaybackInterface), 0);
}

// An isochronous packet reaches the DAC only through the setting selected at the time:
// every change of configuration or setting must be seen by the next packet.
TEST(AudioDeviceStandardTest, PacketsGoWhereTheSelectedSettingsSay) {
    AudioDevice device(UsbSpeed::kHigh, 0);
    // Replies are ignored here; the counter checks below show whether each request took effect.
    const auto configure = [](AudioDevice& d, USHORT value) { Send(d, 0x00, 9, value, 0, 0); };
    const auto select = [](AudioDevice& d, USHORT setting) {
        Send(d, 0x01, 11, setting, kPlaybackInterface, 0);
    };
    // Each entry changes the device and says whether a playback packet sent right after it should
    // reach the DAC. Entries build on each other, so the list order is part of the test.
    const struct {
        const char* what;
        std::function<void(AudioDevice&)> step;
        bool dacListens;
    } steps[] = {
        {"unconfigured", [](AudioDevice&) {}, false},
        {"configured: zero bandwidth", [&](AudioDevice& d) { configure(d, 1); }, false},
        {"24-bit playback selected", [&](AudioDevice& d) { select(d, 2); }, true},
        {"back to zero bandwidth", [&](AudioDevice& d) { select(d, 0); }, false},
        {"32-bit playback selected", [&](AudioDevice& d) { select(d, 3); }, true},
        {"configured again", [&](AudioDevice& d) { configure(d, 1); }, false},
        {"selected, then unconfigured", [&](AudioDevice& d) { select(d, 2), configure(d, 0); },
         false},
    };
    const std::vector<std::uint8_t> packet(48);
    platform::VirtualTime now = 0;
    for (const auto& s : steps) {
        s.step(device);
        // The baseline is taken per entry, so both checks below count only this entry's packets.
        const std::uint64_t ignored = device.PacketsToInactiveEndpoints();
        // IsoOut reports kOk even when no setting takes the packet; a dropped packet shows only in
        // PacketsToInactiveEndpoints.
        EXPECT_EQ(device.IsoOut(kPlaybackDataEndpoint, packet, now += platform::kMillisecond),
                  platform::IsoOutcome::kOk)
            << s.what;
        EXPECT_EQ(device.PacketsToInactiveEndpoints() - ignored, s.dacListens ? 0u : 1u) << s.what;
        // Reserved address bits name no endpoint, whatever is selected.
        device.IsoOut(kPlaybackDataEndpoint | 0x10, packet, now);
        EXPECT_EQ(device.PacketsToInactiveEndpoints() - ignored, s.dacListens ? 1u : 2u) << s.what;
    }
}

TEST(AudioDeviceClassTest, ControlsReadBackWhatWasWrittenAndRefuseTheRest) {
    AudioDevice device(UsbSpeed::kHigh, 0);
    // Class requests stall until the device is configured (see ClassRequestsNeedAConfiguration),
    // so SET_CONFIGURATION 1 comes first.
    ASSERT_EQ(Send(device, 0x00, 9, 1, 0, 0).outcome, kAck);
    // wIndex = entity * 256 + AudioControl interface; wValue = selector * 256 + channel.
    constexpr USHORT kPlaybackFu = kPlaybackFeatureUnitId << 8 | kControlInterface;
    constexpr USHORT kSelector = kInputSelectorId << 8 | kControlInterface;
    constexpr USHORT kClock = kClockSourceId << 8 | kControlInterface;
    // Requests 0x01 and 0x02 are CUR and RANGE, while 0x81 to 0x84 read current, minimum, maximum
    // and resolution. Volume is a little-endian 16-bit value: {0x00, 0xF6} is 0xF600, -2560, which
    // is -10 dB; 0x8100 is -127 dB; 0x0080 is 0.5 dB. A RANGE answer is a 2-byte subrange count,
    // here 1, followed by MIN, MAX and RES.
    const std::vector<Step> steps = {
        // Volume, 1/256 dB: -127 dB .. 0 dB in 0.5 dB steps, per channel.
        {"volume ch1", 0xA1, 0x81, 0x0201, kPlaybackFu, 2, {}, kAck, {0x00, 0x00}},
        {"volume min", 0xA1, 0x82, 0x0201, kPlaybackFu, 2, {}, kAck, {0x00, 0x81}},
        {"volume max", 0xA1, 0x83, 0x0201, kPlaybackFu, 2, {}, kAck, {0x00, 0x00}},
        {"volume res", 0xA1, 0x84, 0x0201, kPlaybackFu, 2, {}, kAck, {0x80, 0x00}},
        {"volume range",
         0xA1,
         0x02,
         0x0201,
         kPlaybackFu,
         8,
         {},
         kAck,
         {1, 0, 0x00, 0x81, 0x00, 0x00, 0x80, 0x00}},
        {"set ch1 -10 dB", 0x21, 0x01, 0x0201, kPlaybackFu, 2, {0x00, 0xF6}, kAck, {}},
        {"ch1 reads -10 dB", 0xA1, 0x81, 0x0201, kPlaybackFu, 2, {}, kAck, {0x00, 0xF6}},
        {"ch1, current as CUR", 0xA1, 0x01, 0x0201, kPlaybackFu, 2, {}, kAck, {0x00, 0xF6}},
        {"ch2 unchanged", 0xA1, 0x81, 0x0202, kPlaybackFu, 2, {}, kAck, {0x00, 0x00}},
        {"below the minimum clamps", 0x21, 0x01, 0x0202, kPlaybackFu, 2, {0xFF, 0x80}, kAck, {}},
        {"ch2 at the minimum", 0xA1, 0x81, 0x0202, kPlaybackFu, 2, {}, kAck, {0x00, 0x81}},
        {"silence is kept", 0x21, 0x01, 0x0202, kPlaybackFu, 2, {0x00, 0x80}, kAck, {}},
        {"ch2 silent", 0xA1, 0x81, 0x0202, kPlaybackFu, 2, {}, kAck, {0x00, 0x80}},
        {"short data stage", 0x21, 0x01, 0x0201, kPlaybackFu, 1, {0x00}, kStall, {}},
        {"ranges are fixed", 0x21, 0x02, 0x0201, kPlaybackFu, 2, {0x00, 0x90}, kStall, {}},
        {"volume on master, undeclared", 0xA1, 0x81, 0x0200, kPlaybackFu, 2, {}, kStall, {}},
        {"volume on channel 3", 0xA1, 0x81, 0x0203, kPlaybackFu, 2, {}, kStall, {}},
        // Mute, one byte, master only.
        {"mute", 0xA1, 0x81, 0x0100, kPlaybackFu, 1, {}, kAck, {0}},
        {"set mute", 0x21, 0x01, 0x0100, kPlaybackFu, 1, {1}, kAck, {}},
        {"muted", 0xA1, 0x81, 0x0100, kPlaybackFu, 1, {}, kAck, {1}},
        {"mute has no range", 0xA1, 0x82, 0x0100, kPlaybackFu, 1, {}, kStall, {}},
        {"mute on ch1, undeclared", 0xA1, 0x81, 0x0101, kPlaybackFu, 1, {}, kStall, {}},
        {"bass, undeclared", 0xA1, 0x81, 0x0300, kPlaybackFu, 1, {}, kStall, {}},
        {"wrong interface", 0xA1, 0x81, 0x0100, kPlaybackFeatureUnitId << 8 | 2, 1, {}, kStall, {}},
        {"no such entity", 0xA1, 0x81, 0x0100, 7 << 8 | kControlInterface, 1, {}, kStall, {}},
        {"a terminal", 0xA1, 0x81, 0x0100, 1 << 8 | kControlInterface, 1, {}, kStall, {}},
        // Selector: input 1..2, addressed with wValue 0 or 0x0100.
        {"selector", 0xA1, 0x81, 0x0000, kSelector, 1, {}, kAck, {1}},
        {"select line in", 0x21, 0x01, 0x0000, kSelector, 1, {2}, kAck, {}},
        {"line in", 0xA1, 0x81, 0x0000, kSelector, 1, {}, kAck, {2}},
        {"line in, as CUR", 0xA1, 0x01, 0x0100, kSelector, 1, {}, kAck, {2}},
        {"input 3", 0x21, 0x01, 0x0000, kSelector, 1, {3}, kStall, {}},
        {"input 0", 0x21, 0x01, 0x0000, kSelector, 1, {0}, kStall, {}},
        // Clock source: 4-byte rate, its list as discrete subranges, always valid.
        {"clock rate", 0xA1, 0x01, 0x0100, kClock, 4, {}, kAck, {0x44, 0xAC, 0, 0}},
        {"rate count and first",
         0xA1,
         0x02,
         0x0100,
         kClock,
         14,
         {},
         kAck,
         {8, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0}},
        {"set 96 kHz", 0x21, 0x01, 0x0100, kClock, 4, {0x00, 0x77, 0x01, 0x00}, kAck, {}},
        {"96 kHz", 0xA1, 0x81, 0x0100, kClock, 4, {}, kAck, {0x00, 0x77, 0x01, 0x00}},
        {"a rate it lacks", 0x21, 0x01, 0x0100, kClock, 4, {0x22, 0x56, 0, 0}, kStall, {}},
        {"clock valid", 0xA1, 0x01, 0x0200, kClock, 1, {}, kAck, {1}},
        {"clock valid is read-only", 0x21, 0x01, 0x0200, kClock, 1, {0}, kStall, {}},
        // Endpoint sampling frequency: 3 bytes on the data endpoint.
        {"endpoint 44.1 kHz",
         0x22,
         0x01,
         0x0100,
         kPlaybackDataEndpoint,
         3,
         {0x44, 0xAC, 0x00},
         kAck,
         {}},
        {"endpoint reads it",
         0xA2,
         0x81,
         0x0100,
         kPlaybackDataEndpoint,
         3,
         {},
         kAck,
         {0x44, 0xAC, 0x00}},
        {"clock follows", 0xA1, 0x01, 0x0100, kClock, 4, {}, kAck, {0x44, 0xAC, 0, 0}},
        {"capture endpoint too",
         0xA2,
         0x81,
         0x0100,
         kCaptureDataEndpoint,
         3,
         {},
         kAck,
         {0x44, 0xAC, 0x00}},
        {"endpoint 22.05 kHz",
         0x22,
         0x01,
         0x0100,
         kPlaybackDataEndpoint,
         3,
         {0x22, 0x56, 0x00},
         kStall,
         {}},
        {"pitch selector",
         0x22,
         0x01,
         0x0200,
         kPlaybackDataEndpoint,
         3,
         {0x44, 0xAC, 0x00},
         kStall,
         {}},
        {"feedback endpoint", 0xA2, 0x81, 0x0100, kPlaybackFeedbackEndpoint, 3, {}, kStall, {}},
    };
    // 0x80FF lies below the minimum and is stored as 0x8100, whereas 0x8000 is kept as written.
    // Clock rates take 4 bytes and endpoint rates 3: 0xAC44 is 44100 and 0x017700 is 96000. The
    // 14-byte RANGE read holds the count 8 and the first 12-byte subrange only. Writing the
    // endpoint rate moves the clock source as well.
    RunSteps(device, steps);
    // The result is 44100, not 96000, because the endpoint write after the clock write wins, and
    // the stalled 22.05 kHz write changed nothing.
    EXPECT_EQ(device.SampleRateHz(), 44100u);
    // FeatureValue takes entity, selector and channel; selector 2 on channel 1 holds the -10 dB
    // written above as -2560.
    EXPECT_EQ(device.Controls().FeatureValue(kPlaybackFeatureUnitId, 2, 1), -10 * 256);
    // Input 2 survives the stalled writes of 3 and 0, which lie outside 1..2.
    EXPECT_EQ(device.Controls().SelectorInput(kInputSelectorId), 2);
}

TEST(AudioDeviceClassTest, FullRateListHasEverySpeedRateAsDiscreteSubrange) {
    AudioDevice device(UsbSpeed::kFull, 0);
    ASSERT_EQ(Send(device, 0x00, 9, 1, 0, 0).outcome, kAck);
    // The full-speed list has four rates, so the reply is the 2-byte count plus four 12-byte
    // subranges, 50 bytes in all.
    const ControlReply reply =
        Send(device, 0xA1, 0x02, 0x0100, kClockSourceId << 8 | kControlInterface, 2 + 12 * 4);
    ASSERT_EQ(reply.outcome, kAck);
    ASSERT_EQ(reply.data.size(), 2u + 12 * 4);
    EXPECT_EQ(reply.data[0], 4);
    const auto dword = [&](std::size_t at) {
        return reply.data[at] | reply.data[at + 1] << 8 | reply.data[at + 2] << 16 |
               reply.data[at + 3] << 24;
    };
    // Subrange i starts at 2 + 12 * i and holds MIN, then MAX 4 bytes later, then RES 0, so each
    // rate is a single point. For i = 1 the offsets are 14, 18 and 22.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dword(2 + 12 * i), static_cast<int>(kFullSpeedRatesHz[i]));
        EXPECT_EQ(dword(6 + 12 * i), static_cast<int>(kFullSpeedRatesHz[i]));
        EXPECT_EQ(dword(10 + 12 * i), 0);
    }
}

TEST(AudioDeviceClassTest, ClassRequestsNeedAConfiguration) {
    AudioDevice device(UsbSpeed::kHigh, 0);
    // This is the same clock CUR read that acknowledges once the device is configured.
    EXPECT_EQ(Send(device, 0xA1, 0x01, 0x0100, kClockSourceId << 8 | kControlInterface, 4).outcome,
              kStall);
}

TEST(AudioDeviceFaultTest, ArmedFaultsHitOnlyTheMatchingRequests) {
    AudioDevice device(UsbSpeed::kHigh, 0);
    // The stall rule names type, request and wValue, so string 1, with wValue 0x0301, still
    // acknowledges. The ignore rule names only bRequest, which leaves SET_CONFIGURATION answered.
    device.Faults().StallRequest({.bmRequestType = 0x80, .bRequest = 6, .wValue = 0x0302});
    device.Faults().IgnoreRequest({.bRequest = USB_REQUEST_SET_INTERFACE});

    EXPECT_EQ(Send(device, 0x80, 6, 0x0302, 0x0409, 255).outcome, kStall);
    EXPECT_EQ(Send(device, 0x80, 6, 0x0301, 0x0409, 255).outcome, kAck);
    EXPECT_EQ(Send(device, 0x00, 9, 1, 0, 0).outcome, kAck);
    // An ignored request neither acknowledges nor stalls.
    EXPECT_EQ(Send(device, 0x01, 11, 1, kPlaybackInterface, 0).outcome, ControlOutcome::kNoAnswer);
    EXPECT_EQ(device.AlternateSetting(kPlaybackInterface), 0);  // never carried out

    // Clearing the request faults lets the same string request acknowledge again.
    device.Faults().ClearRequestFaults();
    EXPECT_EQ(Send(device, 0x80, 6, 0x0302, 0x0409, 255).outcome, kAck);
}

TEST(AudioDeviceFaultTest, UnpluggedDeviceAnswersNothing) {
    AudioDevice device(UsbSpeed::kFull, 0);
    // Capture is opened at alternate setting 1 and 48000 Hz, so an IN packet has a stream to read
    // before the unplug.
    ASSERT_TRUE(
        sim::testing::OpenStream(device, kCaptureInterface, 1, kCaptureDataEndpoint, 48000));
    constexpr platform::VirtualTime kUnplug = 5 * platform::kMillisecond;
    // The disconnect takes effect at kUnplug itself: the device is connected one tick earlier and
    // not at 5 ms.
    device.Faults().DisconnectAt(kUnplug);

    EXPECT_TRUE(device.IsConnected(kUnplug - 1));
    std::vector<std::uint8_t> buffer(1024);
    EXPECT_EQ(device.IsoIn(kCaptureDataEndpoint, buffer, kUnplug - 1).outcome,
              platform::IsoOutcome::kOk);
    EXPECT_FALSE(device.IsConnected(kUnplug));
    // Send takes the transfer's time as its last argument. From kUnplug on, control gets no answer
    // and IsoIn reports kError.
    EXPECT_EQ(Send(device, 0x80, 8, 0, 0, 1, {}, kUnplug).outcome, ControlOutcome::kNoAnswer);
    EXPECT_EQ(device.IsoIn(kCaptureDataEndpoint, buffer, kUnplug).outcome,
              platform::IsoOutcome::kError);

    AudioDevice other(UsbSpeed::kFull, 0);
    other.Disconnect(0);
    EXPECT_FALSE(other.IsConnected(0));
}

TEST(AudioDeviceVariantTest, CustomDescriptorsChangeWhatTheFirmwareAnswers) {
    // A feature unit with bass on the master channel, read-only volume on channel 1.
    ConfigurationBuilder config({.bConfigurationValue = 1, .bmAttributes = 0xC0, .MaxPower = 50});
    // bmaControls holds one entry per channel, master first. Bass is marked 3, read-write, on the
    // master, and volume is marked 1, read-only, on channel 1. No clock source is declared.
    config
        .Interface({.bInterfaceNumber = 0,
                    .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
                    .bInterfaceSubClass = usb_audio::AUDIOCONTROL,
                    .bInterfaceProtocol = usb_audio::IP_VERSION_02_00})
        .AcHeader({.bcdADC = usb_audio::ADC_VERSION_02_00})
        .FeatureUnit({.bUnitID = 4,
                      .bSourceID = 1,
                      .bmaControls = {usb_audio::ControlBits(usb_audio::FU_BASS_CONTROL, 3),
                                      usb_audio::ControlBits(usb_audio::FU_VOLUME_CONTROL, 1)}});
    // The device descriptor comes from the full-speed defaults and the configuration from the
    // builder, so the class requests below reach only the entities and controls declared above.
    AudioDevice device(AudioDeviceOptions{
        .descriptors = DeviceDescriptors{.device = Descriptors(UsbSpeed::kFull).device,
                                         .configuration = config.Build()}});
    ASSERT_EQ(Send(device, 0x00, 9, 1, 0, 0).outcome, kAck);
    // Bass is one signed byte in 1/4 dB: 0xD0 is -48, or -12 dB, and 0xF8 is -8, or -2 dB. wIndex
    // 0x0400 is entity 4 on interface 0; entity 9 is not declared, so the clock read stalls.
    const std::vector<Step> steps = {
        {"self powered", 0x80, 0, 0, 0, 2, {}, kAck, {1, 0}},
        {"bass min, 1/4 dB", 0xA1, 0x82, 0x0300, 0x0400, 1, {}, kAck, {0xD0}},  // -12 dB
        {"set bass -2 dB", 0x21, 0x01, 0x0300, 0x0400, 1, {0xF8}, kAck, {}},
        {"bass -2 dB", 0xA1, 0x81, 0x0300, 0x0400, 1, {}, kAck, {0xF8}},
        {"read-only volume reads", 0xA1, 0x81, 0x0201, 0x0400, 2, {}, kAck, {0, 0}},
        {"read-only volume refuses", 0x21, 0x01, 0x0201, 0x0400, 2, {0, 0xF6}, kStall, {}},
        {"no clock source here", 0xA1, 0x01, 0x0100, 0x0900, 4, {}, kStall, {}},
    };
    RunSteps(device, steps);
}

}  // namespace
}  // namespace sim
