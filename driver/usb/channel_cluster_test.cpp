// Channel clusters as entities pass them on: from an input terminal through units and a
// selector that the device is asked about, ending with no cluster at a clock, at an ID
// nothing has, and in a chain of sources that comes round again.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/clock_source.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/selector_unit.h"
#include "driver/usb/testing/usb_device_fixture.h"

namespace {

using platform::Nt;

constexpr UCHAR kClock = 9;
constexpr UCHAR kStereoIn = 1;    // 2 channels, front left and right, names at string 7
constexpr UCHAR kSurroundIn = 3;  // 6 channels, names at string 8
constexpr UCHAR kSelector = 5;    // picks kStereoIn (1) or kSurroundIn (2)
constexpr UCHAR kSelected = 10;   // feature unit after the selector
constexpr UCHAR kOut = 6;         // output terminal after kSelected
constexpr UCHAR kLoopA = 20;      // feature units naming each other
constexpr UCHAR kLoopB = 21;
constexpr UCHAR kLoopOut = 22;
constexpr UCHAR kClockOut = 23;    // an output terminal whose source is the clock
constexpr UCHAR kNowhereOut = 24;  // an output terminal whose source does not exist
constexpr UCHAR kAudioControl = 0;

sim::AudioDeviceOptions ClusterDevice() {
    using namespace usb_audio;
    sim::DeviceDescriptors descriptors =
        sim::default_device::Descriptors(platform::UsbSpeed::kHigh);
    sim::ConfigurationBuilder config({.bConfigurationValue = 1, .bmAttributes = 0x80});
    const auto output = [&](UCHAR id, UCHAR source) {
        config.OutputTerminal({.bTerminalID = id,
                               .wTerminalType = SPEAKER,
                               .bSourceID = source,
                               .bCSourceID = kClock});
    };
    config
        .Interface({.bInterfaceNumber = kAudioControl,
                    .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
                    .bInterfaceSubClass = AUDIOCONTROL,
                    .bInterfaceProtocol = IP_VERSION_02_00})
        .AcHeader({.bcdADC = ADC_VERSION_02_00, .bCategory = CATEGORY_CONVERTER})
        .ClockSource({.bClockID = kClock, .bmAttributes = CLOCK_TYPE_INTERNAL_FIXED})
        .InputTerminal({.bTerminalID = kStereoIn,
                        .wTerminalType = MICROPHONE,
                        .bCSourceID = kClock,
                        .bNrChannels = 2,
                        .bmChannelConfig = CHANNEL_FRONT_LEFT | CHANNEL_FRONT_RIGHT,
                        .iChannelNames = 7})
        .InputTerminal({.bTerminalID = kSurroundIn,
                        .wTerminalType = LINE_CONNECTOR,
                        .bCSourceID = kClock,
                        .bNrChannels = 6,
                        // Bits past the low 16 are not part of the cluster's positions.
                        .bmChannelConfig = 0x0003003F,
                        .iChannelNames = 8})
        .SelectorUnit({.bUnitID = kSelector, .baSourceID = {kStereoIn, kSurroundIn}})
        .FeatureUnit({.bUnitID = kSelected, .bSourceID = kSelector, .bmaControls = {0x3}})
        .FeatureUnit({.bUnitID = kLoopA, .bSourceID = kLoopB, .bmaControls = {0x3}})
        .FeatureUnit({.bUnitID = kLoopB, .bSourceID = kLoopA, .bmaControls = {0x3}});
    output(kOut, kSelected);
    output(kLoopOut, kLoopA);
    output(kClockOut, kClock);
    output(kNowhereOut, 77);
    descriptors.configuration = config.Build();
    sim::AudioDeviceOptions options;
    options.descriptors = std::move(descriptors);
    return options;
}

const sim::RequestMatch kSelectorRead = {
    .bmRequestType = 0xA1, .bRequest = usb_audio::GET_CUR, .wIndex = kSelector << 8};

struct Expected {
    UCHAR channels;
    USHORT config;
    UCHAR names;
};

struct ClusterCase {
    const char* name;
    // The selector's answer; none: the device stalls the read.
    std::optional<UCHAR> selected;
    UCHAR inputAtCreation;
    std::optional<Expected> out;  // the cluster kOut passes on
};

class ChannelClusters : public UsbDeviceTest, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(ChannelClusters, FollowTheSourcesAndTheSelectorsAnswer) {
    const ClusterCase& c = GetParam();
    Plug(ClusterDevice());
    if (c.selected) {
        Sim().Faults().AnswerRequest(kSelectorRead, {*c.selected});
    } else {
        Sim().Faults().StallRequest(kSelectorRead);
    }
    RunOk([&] {
        AudioFunction* function = nullptr;
        ASSERT_EQ(Nt{AudioFunction::Create(&function)}, Nt{STATUS_SUCCESS});
        UsbDevice* device = StartDevice();
        ASSERT_EQ(Nt{function->Initialise(device)}, Nt{STATUS_SUCCESS});
        AudioControlInterface* control = function->ControlInterface();
        ASSERT_NE(control, nullptr);
        auto* selector = static_cast<SelectorUnit*>(control->FindEntity(kSelector));
        ASSERT_NE(selector, nullptr);
        EXPECT_EQ(selector->currentInput, c.inputAtCreation);

        ChannelCluster cluster;
        const bool found = control->FindEntity(kOut)->Cluster(&cluster);
        ASSERT_EQ(found, c.out.has_value());
        const UCHAR channels = c.out ? c.out->channels : 0;
        if (c.out) {
            EXPECT_EQ(cluster.channels, c.out->channels);
            EXPECT_EQ(cluster.config, c.out->config);
            EXPECT_EQ(cluster.namesIndex, c.out->names);
        }
        EXPECT_EQ(static_cast<FeatureUnit*>(control->FindEntity(kSelected))->ChannelCount(),
                  channels);
        EXPECT_EQ(selector->ChannelCount(), channels);

        // Ends with no cluster wherever the chain leads nowhere, and does end.
        for (UCHAR id : {kLoopOut, kClockOut, kNowhereOut, kLoopA, kClock}) {
            SCOPED_TRACE(static_cast<int>(id));
            EXPECT_FALSE(control->FindEntity(id)->Cluster(&cluster));
        }
        EXPECT_EQ(static_cast<FeatureUnit*>(control->FindEntity(kLoopB))->ChannelCount(), 0);
        EXPECT_EQ(static_cast<ClockSource*>(control->FindEntity(kClock))->ChannelCount(), 2);
        function->Release();
    });
}

INSTANTIATE_TEST_SUITE_P(Selections, ChannelClusters,
                         ::testing::Values(ClusterCase{"FirstInput", 1, 1, Expected{2, 0x0003, 7}},
                                           ClusterCase{"SecondInput", 2, 2, Expected{6, 0x003F, 8}},
                                           // A unit that cannot say still names its first input.
                                           ClusterCase{"ReadStalls", std::nullopt, 1,
                                                       Expected{2, 0x0003, 7}},
                                           ClusterCase{"NoSuchInput", 3, 3, std::nullopt},
                                           ClusterCase{"InputZero", 0, 0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
