// The front-panel variant as the host meets it: the status endpoint in the AudioControl
// interface, the words it sends after each knob turn and button press, the controls
// those change, and the analogue output level that follows them.
#include "sim/device/front_panel.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/device/audio_device.h"
#include "sim/device/device_test_host.h"

namespace sim {
namespace {

using namespace default_device;
using platform::kMillisecond;
using platform::kNever;
using platform::kSecond;
using sim::testing::Send;

constexpr std::uint8_t kVolumeWord[2] = {0x80, kPlaybackFeatureUnitId};

class FrontPanelDeviceTest : public ::testing::Test {
  protected:
    FrontPanelDeviceTest() {
        EXPECT_EQ(Send(device_, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).outcome,
                  platform::ControlOutcome::kAck);
    }
    std::vector<std::uint8_t> Poll(platform::VirtualTime now, std::size_t room = 6) {
        std::vector<std::uint8_t> buffer(room);
        const platform::InterruptInResult result =
            device_.InterruptIn(kStatusEndpoint, buffer, now);
        if (result.outcome != platform::InterruptOutcome::kData) return {};
        buffer.resize(result.bytes);
        return buffer;
    }
    std::int32_t Volume(UCHAR channel) const {
        return device_.Controls().FeatureValue(kPlaybackFeatureUnitId, 2, channel);
    }

    // Knob to -20 dB at 1 s, beyond the range at 2 s; button at 3 s and 3 s again.
    AudioDevice device_{{.frontPanel = FrontPanelPlan{{{kSecond, -20.0}, {2 * kSecond, -300.0}},
                                                      {3 * kSecond, 3 * kSecond}}}};
};

TEST_F(FrontPanelDeviceTest, EachActionChangesTheUnitAndSendsItsWordWhenDue) {
    EXPECT_EQ(device_.InterruptReadyAt(kStatusEndpoint, 0), kSecond);
    EXPECT_TRUE(Poll(kSecond - 1).empty()) << "nothing before the turn";
    EXPECT_EQ(Volume(1), 0);

    EXPECT_EQ(Poll(kSecond), std::vector<std::uint8_t>(kVolumeWord, kVolumeWord + 2));
    EXPECT_EQ(Volume(1), -20 * 256);
    EXPECT_EQ(Volume(2), -20 * 256);
    EXPECT_EQ(device_.OutputLevelDb(1), -20.0);

    // Held to the range's bottom, -127 dB.
    EXPECT_EQ(Poll(2 * kSecond).size(), 2u);
    EXPECT_EQ(Volume(1), -127 * 256);

    // Two presses at once: two words in one packet, and mute back off. A one-byte room
    // takes no half word: nothing is lost.
    EXPECT_TRUE(Poll(3 * kSecond, 1).empty());
    EXPECT_EQ(Poll(3 * kSecond).size(), 4u);
    EXPECT_EQ(device_.Controls().FeatureValue(kPlaybackFeatureUnitId, 1, 0), 0);
    EXPECT_EQ(device_.InterruptReadyAt(kStatusEndpoint, 3 * kSecond), kNever);
    EXPECT_EQ(device_.Panel()->WordsSent(), 4u);
}

// A class request after the turn finds the new value even before the host polls.
TEST_F(FrontPanelDeviceTest, ARequestSeesWhatThePanelDid) {
    const platform::ControlReply reply =
        Send(device_, 0xA1, usb_audio::CUR, 0x0201,
             (kPlaybackFeatureUnitId << 8) | kControlInterface, 2, {}, kSecond + kMillisecond);
    EXPECT_EQ(reply.data, (std::vector<std::uint8_t>{0x00, 0xEC}));  // -20 dB
}

// The analogue stage: the unit's volume less the firmware's DAC attenuation; silent when
// muted or at silence.
TEST(AnalogueOutputTest, FollowsVolumeMuteAndSilence) {
    AudioDevice device{AudioDeviceOptions{}};
    ASSERT_EQ(Send(device, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).outcome,
              platform::ControlOutcome::kAck);
    const USHORT unit = (kPlaybackFeatureUnitId << 8) | kControlInterface;
    EXPECT_EQ(device.OutputLevelDb(1), 0.0);
    Send(device, 0x21, usb_audio::CUR, 0x0201, unit, 2, {0x80, 0xF9});  // -6.5 dB
    EXPECT_EQ(device.OutputLevelDb(1), -6.5);
    EXPECT_EQ(device.OutputLevelDb(2), 0.0);
    Send(device, 0x21, usb_audio::CUR, 0x0202, unit, 2, {0x00, 0x80});  // silence
    EXPECT_EQ(device.OutputLevelDb(2), std::nullopt);
    Send(device, 0x21, usb_audio::CUR, 0x0100, unit, 1, {1});  // master mute
    EXPECT_EQ(device.OutputLevelDb(1), std::nullopt);
}

}  // namespace
}  // namespace sim
