// The controls of the audio function's entities as clients see them: the feature-unit
// cache and its wire conversions, sets and gets with their refusals, the selector's
// input, a terminal's digital value, status words and hold mute.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/selector_unit.h"
#include "driver/usb/terminal.h"
#include "driver/usb/testing/stream_test_fixture.h"
#include "driver/usb/topology.h"
#include "platform/usb/usb_audio.h"

namespace {

using platform::Nt;
using namespace usb_audio;
using namespace feature_wire;

// Entity ids of the simulated function, looked up through FindEntity. They must match the ids that
// ControlsDevice writes into the descriptors.
constexpr UCHAR kControlInterface = 0;
constexpr UCHAR kClock = 9;
constexpr UCHAR kPlaybackIn = 1;  // USB streaming, 2 channels
constexpr UCHAR kFeature = 2;     // after kPlaybackIn
constexpr UCHAR kSpeaker = 3;
constexpr UCHAR kSpdifIn = 4;
constexpr UCHAR kSelector = 5;  // kSpdifIn or kMicrophone
constexpr UCHAR kCaptureOut = 6;
constexpr UCHAR kMicrophone = 7;

// Each declared control is programmable: both bits of its field.
constexpr ULONG Programmable(UCHAR selector) {
    // Each selector owns a two-bit field of bmaControls, with selector 1 at bits 0-1. Selector 1
    // gives 0x3, and selector 3 gives 3 << 4 = 0x30.
    return 3u << (2 * (selector - 1));
}
// Master: mute and volume. Channel 1: volume, bass, automatic gain, delay. Channel 2:
// volume and the graphic equaliser.
const std::vector<ULONG> kControls = {
    Programmable(FU_MUTE_CONTROL) | Programmable(FU_VOLUME_CONTROL),
    Programmable(FU_VOLUME_CONTROL) | Programmable(FU_BASS_CONTROL) |
        Programmable(FU_AUTOMATIC_GAIN_CONTROL) | Programmable(FU_DELAY_CONTROL),
    Programmable(FU_VOLUME_CONTROL) | Programmable(FU_GRAPHIC_EQUALIZER_CONTROL),
};

// The configuration holds one clock and two paths. The playback path runs USB streaming in, then
// the feature unit, then the speaker. The capture path runs S/PDIF or microphone, then the
// selector, then USB streaming out. The entity list follows this descriptor order, clock first.
sim::AudioDeviceOptions ControlsDevice() {
    sim::DeviceDescriptors descriptors =
        sim::default_device::Descriptors(platform::UsbSpeed::kHigh);
    sim::ConfigurationBuilder config({.bConfigurationValue = 1, .bmAttributes = 0x80});
    config
        .Interface({.bInterfaceNumber = kControlInterface,
                    .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
                    .bInterfaceSubClass = AUDIOCONTROL,
                    .bInterfaceProtocol = IP_VERSION_02_00})
        .AcHeader({.bcdADC = ADC_VERSION_02_00, .bCategory = CATEGORY_CONVERTER})
        .ClockSource({.bClockID = kClock, .bmAttributes = CLOCK_TYPE_INTERNAL_FIXED})
        .InputTerminal({.bTerminalID = kPlaybackIn,
                        .wTerminalType = USB_STREAMING,
                        .bCSourceID = kClock,
                        .bNrChannels = 2,
                        .bmChannelConfig = CHANNEL_FRONT_LEFT | CHANNEL_FRONT_RIGHT})
        .FeatureUnit({.bUnitID = kFeature, .bSourceID = kPlaybackIn, .bmaControls = kControls})
        .OutputTerminal({.bTerminalID = kSpeaker,
                         .wTerminalType = SPEAKER,
                         .bSourceID = kFeature,
                         .bCSourceID = kClock})
        .InputTerminal({.bTerminalID = kSpdifIn,
                        .wTerminalType = SPDIF_INTERFACE,
                        .bCSourceID = kClock,
                        .bNrChannels = 2})
        .InputTerminal({.bTerminalID = kMicrophone,
                        .wTerminalType = MICROPHONE,
                        .bCSourceID = kClock,
                        .bNrChannels = 2})
        .SelectorUnit({.bUnitID = kSelector, .baSourceID = {kSpdifIn, kMicrophone}})
        .OutputTerminal({.bTerminalID = kCaptureOut,
                         .wTerminalType = USB_STREAMING,
                         .bSourceID = kSelector,
                         .bCSourceID = kClock});
    descriptors.configuration = config.Build();
    sim::AudioDeviceOptions options;
    options.descriptors = std::move(descriptors);
    return options;
}

// Selector in the high byte and channel in the low byte, so Value(selector 2, channel 1) is
// 0x0201.
constexpr USHORT Value(UCHAR selector, UCHAR channel) {
    return static_cast<USHORT>(selector << 8 | channel);
}
// Entity id in the high byte and interface number in the low byte: 2 << 8 | 0 = 0x0200.
// FeatureWire filters the wire on this value.
constexpr USHORT kFeatureIndex = kFeature << 8 | kControlInterface;

// 0xA1 is a class request to an interface, device to host. The match is used to script the
// simulator's answer to one feature-unit read.
sim::RequestMatch FeatureRead(UCHAR request, UCHAR selector, UCHAR channel) {
    return {.bmRequestType = 0xA1,
            .bRequest = request,
            .wValue = Value(selector, channel),
            .wIndex = kFeatureIndex};
}

// The model over the controls device; the stream fixture's Build() and Finish() serve
// it, though no stream is opened.
class ControlsTest : public StreamTest {
  protected:
    // Null when the function has no entity with that id.
    AudioEntity* Entity(UCHAR id) const { return function_->ControlInterface()->FindEntity(id); }
    // The cast is unchecked; it relies on kFeature being the feature unit's id in ControlsDevice.
    FeatureUnit* Feature() const { return static_cast<FeatureUnit*>(Entity(kFeature)); }

    // value starts as a pattern, so a get that writes nothing shows up as a mismatch. The EXPECTs
    // do not stop the test, so a failed call still returns that pattern.
    LONG Get(ULONG request, UCHAR selector, UCHAR channel) const {
        LONG value = 0x5A5A5A5A;
        ULONG returned = 0;
        EXPECT_EQ(
            Nt{Feature()->GetControl(request, selector, channel, &value, sizeof value, &returned)},
            Nt{STATUS_SUCCESS});
        EXPECT_EQ(returned, sizeof value);
        return value;
    }
    // The default flags both send the value to the device and store it in the cache.
    NTSTATUS Set(ULONG request, UCHAR selector, UCHAR channel, LONG value,
                 ULONG flags = kSendToDevice | kStoreInCache) const {
        return Feature()->SetControl(request, selector, channel, &value, sizeof value, flags);
    }
    // The control requests for the feature unit since the wire was last cleared.
    std::vector<WireRequest> FeatureWire() const {
        std::vector<WireRequest> requests;
        for (const WireRequest& r : Wire()) {
            // Only wIndex is compared, so selector-unit traffic and requests to other recipients
            // are left out.
            if (r.setup.wIndex == kFeatureIndex) requests.push_back(r);
        }
        return requests;
    }
    // Reads the simulator's own state rather than the driver's cache, so a test can tell what
    // actually reached the device.
    std::int32_t DeviceValue(UCHAR selector, UCHAR channel) {
        return Sim().Controls().FeatureValue(kFeature, selector, channel);
    }
};

TEST(FeatureWire, ConvertsBetweenDeviceAndKernelStreamingUnits) {
    // Volume: 1/256 dB against 1/65536 dB, silence kept as silence both ways.
    EXPECT_EQ(VolumeFromWire(static_cast<SHORT>(0xF600)), static_cast<LONG>(0xFFF60000));
    // 0x8000 is kept as silence, not scaled; scaling would give 0xFF800000.
    EXPECT_EQ(VolumeFromWire(static_cast<SHORT>(0x8000)), static_cast<LONG>(0x80000000));
    // 0x0100 is 1 dB, which is 65536 in 1/65536 dB.
    EXPECT_EQ(VolumeFromWire(0x0100), 0x10000);
    EXPECT_EQ(VolumeToWire(static_cast<LONG>(0x80000000)), static_cast<SHORT>(0x8000));
    EXPECT_EQ(VolumeToWire(static_cast<LONG>(0xFFF60000)), static_cast<SHORT>(0xF600));
    // Division truncates toward zero: just under 0 dB is 0, not -1/256 dB.
    EXPECT_EQ(VolumeToWire(-255), 0);
    EXPECT_EQ(VolumeToWire(-256), -1);
    // Tone: 1/4 dB in a signed byte.
    EXPECT_EQ(ToneFromWire(static_cast<signed char>(0xF8)), -2 * 65536);
    // 48 quarter-dB steps is 12 dB.
    EXPECT_EQ(ToneFromWire(48), 12 * 65536);
    EXPECT_EQ(ToneToWire(-2 * 65536), static_cast<signed char>(0xF8));
    // A quarter dB is 16384 units, so -16383 / 16384 truncates to 0.
    EXPECT_EQ(ToneToWire(-16383), 0);
    // Delay: 1/64 ms against 100-ns times.
    const KSTIME oneMs = DelayFromWire(64);
    EXPECT_EQ(oneMs.Time, 10000);
    EXPECT_EQ(oneMs.Numerator, 1u);
    EXPECT_EQ(oneMs.Denominator, 1u);
    EXPECT_EQ(DelayToWire(oneMs), 64);
    // Time is scaled by Numerator / Denominator first: 5000 * 2 / 1 = 10000, which is 1 ms, or 64
    // steps.
    EXPECT_EQ(DelayToWire({5000, 2, 1}), 64);
    // 20000 * 1 / 2 = 10000, again 1 ms.
    EXPECT_EQ(DelayToWire({20000, 1, 2}), 64);
    EXPECT_EQ(DelayToWire({10000, 1, 0}), 64);  // no denominator: a plain count
}

TEST_F(ControlsTest, TheCacheIsReadFromTheDeviceInItsOwnUnits) {
    Plug(ControlsDevice());
    // Answers are little-endian, so {0x00, 0xF6} is 0xF600, which is -10 dB.
    Sim().Faults().AnswerRequest(FeatureRead(GET_CUR, FU_VOLUME_CONTROL, 1), {0x00, 0xF6});
    // 0xF8 is -2 dB in the bass control's signed quarter-dB byte.
    Sim().Faults().AnswerRequest(FeatureRead(GET_CUR, FU_BASS_CONTROL, 1), {0xF8});
    // {64, 0} is 64 steps of 1/64 ms, which is 1 ms.
    Sim().Faults().AnswerRequest(FeatureRead(GET_CUR, FU_DELAY_CONTROL, 1), {64, 0});
    // {0x00, 0x80} is 0x8000, the silence value.
    Sim().Faults().AnswerRequest(FeatureRead(GET_CUR, FU_VOLUME_CONTROL, 2), {0x00, 0x80});
    RunOk([&] {
        // Build fills the cache by reading the device, so the scripted answers have to be in place
        // before it runs.
        Build();
        EXPECT_EQ(Get(kControlCurrent, FU_VOLUME_CONTROL, 1), static_cast<LONG>(0xFFF60000));
        EXPECT_EQ(Get(kControlCurrent, FU_VOLUME_CONTROL, 2), static_cast<LONG>(0x80000000));
        // The device's own range: -127 dB to 0 dB in steps of 0.5 dB.
        EXPECT_EQ(Get(kControlMinimum, FU_VOLUME_CONTROL, 0), -127 * 65536);
        EXPECT_EQ(Get(kControlMaximum, FU_VOLUME_CONTROL, 0), 0);
        // Half a dB is 65536 / 2 = 32768 units.
        EXPECT_EQ(Get(kControlResolution, FU_VOLUME_CONTROL, 0), 65536 / 2);
        EXPECT_EQ(Get(kControlCurrent, FU_BASS_CONTROL, 1), -2 * 65536);
        // The ±12 dB bass range was not scripted; it comes from the simulator itself.
        EXPECT_EQ(Get(kControlMinimum, FU_BASS_CONTROL, 1), -12 * 65536);
        EXPECT_EQ(Get(kControlMaximum, FU_BASS_CONTROL, 1), 12 * 65536);

        // Delay is answered as a KSTIME, so it cannot use the Get helper, which expects a 4-byte
        // LONG.
        KSTIME delay = {};
        ULONG returned = 0;
        ASSERT_EQ(Nt{Feature()->GetControl(kControlCurrent, FU_DELAY_CONTROL, 1, &delay,
                                           sizeof delay, &returned)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(returned, sizeof(KSTIME));
        EXPECT_EQ(delay.Time, 10000);
        EXPECT_EQ(delay.Numerator, 1u);
        EXPECT_EQ(delay.Denominator, 1u);

        // Ranged controls are read minimum, maximum, resolution, current; delay in 2
        // bytes, bass in 1.
        std::vector<UCHAR> bassReads;
        // The wire has not been cleared since Build, so these are the reads that filled the cache.
        for (const WireRequest& r : FeatureWire()) {
            if (r.setup.wValue == Value(FU_BASS_CONTROL, 1)) {
                bassReads.push_back(r.setup.bRequest);
                EXPECT_EQ(r.setup.wLength, 1);
            }
            if (r.setup.wValue == Value(FU_DELAY_CONTROL, 1)) {
                EXPECT_EQ(r.setup.wLength, 2);
            }
        }
        EXPECT_EQ(bassReads, (std::vector<UCHAR>{GET_MIN, GET_MAX, GET_RES, GET_CUR}));
        // Gets come from the cache.
        ClearWire();
        (void)Get(kControlCurrent, FU_MUTE_CONTROL, 0);
        EXPECT_TRUE(Wire().empty());
        Finish();
    });
}

TEST_F(ControlsTest, VolumeSetsAreHeldToTheRangeExceptSilence) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        struct Case {
            LONG level;
            SHORT sent;
            LONG stored;
        };
        // Silence passes unclamped. -200 dB is held to the -127 dB minimum: -127 * 256 = -32512,
        // which is 0x8100 in 16 bits. +6 dB is held to the 0 dB maximum. -10 dB lies in range and
        // goes out as 0xF600.
        const Case cases[] = {
            {static_cast<LONG>(0x80000000), static_cast<SHORT>(0x8000),
             static_cast<LONG>(0x80000000)},
            {-200 * 65536, static_cast<SHORT>(0x8100), -127 * 65536},  // below the minimum
            {6 * 65536, 0, 0},                                         // above the maximum
            {-10 * 65536, static_cast<SHORT>(0xF600), -10 * 65536},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.level);
            ClearWire();
            // Each set must produce exactly one feature-unit request.
            ASSERT_EQ(Nt{Set(kControlCurrent, FU_VOLUME_CONTROL, 1, c.level)}, Nt{STATUS_SUCCESS});
            const auto wire = FeatureWire();
            ASSERT_EQ(wire.size(), 1u);
            // 0x21 is a class request to an interface, host to device.
            EXPECT_EQ(wire[0].setup.bmRequestType, 0x21);
            EXPECT_EQ(wire[0].setup.bRequest, SET_CUR);
            EXPECT_EQ(wire[0].setup.wValue, Value(FU_VOLUME_CONTROL, 1));
            // The two-byte payload is little-endian, low byte first.
            EXPECT_EQ(wire[0].out, (std::vector<std::uint8_t>{static_cast<UCHAR>(c.sent),
                                                              static_cast<UCHAR>(c.sent >> 8)}));
            // The device holds the clamped SHORT that was sent.
            EXPECT_EQ(DeviceValue(FU_VOLUME_CONTROL, 1), c.sent);
            // The cache keeps the clamped level, not the level asked for.
            EXPECT_EQ(Get(kControlCurrent, FU_VOLUME_CONTROL, 1), c.stored);
        }
        Finish();
    });
}

TEST_F(ControlsTest, FlagsChooseBetweenDeviceAndCache) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        ClearWire();
        // Cache only: no request goes out, and the device keeps its 0.
        ASSERT_EQ(Nt{Set(kControlCurrent, FU_MUTE_CONTROL, 0, 1, kStoreInCache)},
                  Nt{STATUS_SUCCESS});
        EXPECT_TRUE(Wire().empty());
        EXPECT_EQ(Get(kControlCurrent, FU_MUTE_CONTROL, 0), 1);
        EXPECT_EQ(DeviceValue(FU_MUTE_CONTROL, 0), 0);

        // Device only: the cache still reports the 1 stored earlier.
        ASSERT_EQ(Nt{Set(kControlCurrent, FU_MUTE_CONTROL, 0, 0, kSendToDevice)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Get(kControlCurrent, FU_MUTE_CONTROL, 0), 1);
        EXPECT_EQ(DeviceValue(FU_MUTE_CONTROL, 0), 0);

        // Any non-zero value goes out as 1, and the cache keeps what was given.
        ASSERT_EQ(Nt{Set(kControlCurrent, FU_AUTOMATIC_GAIN_CONTROL, 1, 7)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(DeviceValue(FU_AUTOMATIC_GAIN_CONTROL, 1), 1);
        EXPECT_EQ(Get(kControlCurrent, FU_AUTOMATIC_GAIN_CONTROL, 1), 7);

        // A set the device refuses is returned and changes nothing.
        const LONG minimumBefore = Get(kControlMinimum, FU_VOLUME_CONTROL, 1);
        // Only a failure is checked, not which status the device's refusal turns into.
        EXPECT_FALSE(NT_SUCCESS(Set(kControlMinimum, FU_VOLUME_CONTROL, 1, -100 * 65536)));
        EXPECT_EQ(Get(kControlMinimum, FU_VOLUME_CONTROL, 1), minimumBefore);
        Finish();
    });
}

TEST_F(ControlsTest, RequestsTheUnitCannotServeAreRefusedWithoutTraffic) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        struct Case {
            const char* what;
            bool set;
            ULONG request;
            UCHAR selector;
            UCHAR channel;
            ULONG size;
            NTSTATUS status;
        };
        // Requests are given as raw numbers. Sizes are in bytes, so the volume cases take 4 as a
        // LONG and refuse 2 or 3. The input terminal has two channels, so channel 3 is past the
        // cluster for both set and get. 8 bytes is less than a KSTIME.
        const Case cases[] = {
            {"set of a control that cannot be set", true, 1, FU_BASS_CONTROL, 1, 4,
             STATUS_INVALID_PARAMETER},
            {"set of a control the channel lacks", true, 1, FU_MUTE_CONTROL, 1, 4,
             STATUS_NOT_SUPPORTED},
            {"mute range", true, 2, FU_MUTE_CONTROL, 0, 4, STATUS_INVALID_PARAMETER},
            {"short volume", true, 1, FU_VOLUME_CONTROL, 0, 2, STATUS_INVALID_PARAMETER},
            {"request 5", true, 5, FU_VOLUME_CONTROL, 0, 4, STATUS_INVALID_PARAMETER},
            {"channel past the cluster", true, 1, FU_VOLUME_CONTROL, 3, 4,
             STATUS_INVALID_PARAMETER},
            {"get of mute's minimum", false, 2, FU_MUTE_CONTROL, 0, 4, STATUS_INVALID_PARAMETER},
            {"short get", false, 1, FU_VOLUME_CONTROL, 0, 3, STATUS_INVALID_PARAMETER},
            {"delay in 8 bytes", false, 1, FU_DELAY_CONTROL, 1, 8, STATUS_INVALID_PARAMETER},
            {"get of a control the channel lacks", false, 1, FU_BASS_CONTROL, 0, 4,
             STATUS_NOT_SUPPORTED},
            {"selector past the cache", false, 1, FU_INPUT_GAIN_CONTROL, 0, 4,
             STATUS_INVALID_PARAMETER},
            {"get past the cluster", false, 1, FU_VOLUME_CONTROL, 3, 4, STATUS_INVALID_PARAMETER},
        };
        // The wire is cleared once, before all cases. The check after the loop shows that no
        // refusal, whatever its status, sends anything.
        ClearWire();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The 16 zeroed bytes cover the largest size among the cases.
            UCHAR buffer[16] = {};
            ULONG returned = 0;
            const NTSTATUS status =
                c.set ? Feature()->SetControl(c.request, c.selector, c.channel, buffer, c.size,
                                              kSendToDevice | kStoreInCache)
                      : Feature()->GetControl(c.request, c.selector, c.channel, buffer, c.size,
                                              &returned);
            EXPECT_EQ(Nt{status}, Nt{c.status});
        }
        EXPECT_TRUE(Wire().empty());
        // Terminals have no controls at all; a clock takes everything and does nothing.
        LONG value = 0;
        // returned starts at 1, so the clock's answer of 0 shows it was written.
        ULONG returned = 1;
        EXPECT_EQ(Nt{Entity(kSpeaker)->SetControl(1, 1, 0, &value, 4, kSendToDevice)},
                  Nt{STATUS_INVALID_DEVICE_REQUEST});
        // The clock accepts the set and the get alike, without traffic and without returning data.
        EXPECT_EQ(Nt{Entity(kClock)->SetControl(1, 1, 0, &value, 4, kSendToDevice)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{Entity(kClock)->GetControl(1, 1, 0, &value, 4, &returned)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(returned, 0u);
        EXPECT_TRUE(Wire().empty());
        Finish();
    });
}

TEST_F(ControlsTest, TheEqualiserAnswersAsMuchAsTheBufferHoldsWhole) {
    Plug(ControlsDevice());
    // Bands 0 and 2, at -1 dB and +1 dB; bmBandsPresent comes first, a byte per band after.
    Sim().Faults().AnswerRequest(FeatureRead(GET_MIN, FU_GRAPHIC_EQUALIZER_CONTROL, 2),
                                 {0x05, 0, 0, 0, 0xD0, 0xD0});
    Sim().Faults().AnswerRequest(FeatureRead(GET_MAX, FU_GRAPHIC_EQUALIZER_CONTROL, 2),
                                 {0x05, 0, 0, 0, 0x30, 0x30});
    // 0x01 is a quarter dB, which is 16384 units.
    Sim().Faults().AnswerRequest(FeatureRead(GET_RES, FU_GRAPHIC_EQUALIZER_CONTROL, 2),
                                 {0x05, 0, 0, 0, 0x01, 0x01});
    // 0xFC is -4 quarter dB, or -1 dB, and 0x04 is +1 dB.
    Sim().Faults().AnswerRequest(FeatureRead(GET_CUR, FU_GRAPHIC_EQUALIZER_CONTROL, 2),
                                 {0x05, 0, 0, 0, 0xFC, 0x04});
    RunOk([&] {
        Build();
        const auto get = [&](ULONG request, ULONG size) {
            // Words start as a pattern and are cut to returned / 4, so only the words the unit
            // wrote are compared.
            std::vector<LONG> words(size / 4, 0x5A5A5A5A);
            ULONG returned = 0;
            EXPECT_EQ(Nt{Feature()->GetControl(request, FU_GRAPHIC_EQUALIZER_CONTROL, 2,
                                               words.data(), size, &returned)},
                      Nt{STATUS_SUCCESS});
            words.resize(returned / 4);
            return words;
        };
        // The answer is the band count, then bmBandsPresent, then each band in 1/65536 dB. 4 bytes
        // hold only the count.
        EXPECT_EQ(get(kControlCurrent, 4), (std::vector<LONG>{2}));
        // With room for three words only two come back: the band values are given all together or
        // not at all.
        EXPECT_EQ(get(kControlCurrent, 12), (std::vector<LONG>{2, 5}));
        EXPECT_EQ(get(kControlCurrent, 16), (std::vector<LONG>{2, 5, -65536, 65536}));
        EXPECT_EQ(get(kControlMinimum, 16), (std::vector<LONG>{2, 5, -12 * 65536, -12 * 65536}));
        // A 64-byte buffer still gets back only the four words there are.
        EXPECT_EQ(get(kControlResolution, 64), (std::vector<LONG>{2, 5, 16384, 16384}));

        // Written back as bmBandsPresent and a byte per present band.
        ClearWire();
        (void)function_->SetPowerState(4);
        (void)function_->SetPowerState(kFullPower);
        bool sent = false;
        for (const WireRequest& r : FeatureWire()) {
            // Only the equaliser request on channel 2 is checked; the other controls are written
            // back too.
            if (r.setup.wValue != Value(FU_GRAPHIC_EQUALIZER_CONTROL, 2)) continue;
            EXPECT_EQ(r.setup.bRequest, SET_CUR);
            // The payload written back is the device's current answer byte for byte: mask first,
            // then -1 dB and +1 dB.
            EXPECT_EQ(r.out, (std::vector<std::uint8_t>{0x05, 0, 0, 0, 0xFC, 0x04}));
            sent = true;
        }
        EXPECT_TRUE(sent);
        Finish();
    });
}

TEST_F(ControlsTest, TheSelectorKeepsItsInput) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        // The cast is unchecked; it relies on kSelector being the selector unit's id.
        auto* selector = static_cast<SelectorUnit*>(Entity(kSelector));
        ClearWire();
        ULONG input = 2;
        ASSERT_EQ(Nt{selector->SetControl(kControlCurrent, 0, 0, &input, sizeof input,
                                          kSendToDevice | kStoreInCache)},
                  Nt{STATUS_SUCCESS});
        ASSERT_EQ(Wire().size(), 1u);
        EXPECT_EQ(Wire()[0].setup.bmRequestType, 0x21);
        EXPECT_EQ(Wire()[0].setup.bRequest, SET_CUR);
        // The selector is addressed with wValue 0, the unit being picked by the high byte of
        // wIndex.
        EXPECT_EQ(Wire()[0].setup.wValue, 0);
        EXPECT_EQ(Wire()[0].setup.wIndex, kSelector << 8 | kControlInterface);
        // The input goes out as a single byte, even though the client passes a ULONG.
        EXPECT_EQ(Wire()[0].out, (std::vector<std::uint8_t>{2}));
        EXPECT_EQ(Sim().Controls().SelectorInput(kSelector), 2);

        ULONG read = 0;
        ULONG returned = 0;
        ASSERT_EQ(Nt{selector->GetControl(kControlCurrent, 0, 0, &read, sizeof read, &returned)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(read, 2u);
        EXPECT_EQ(returned, 4u);
        // Only the current value can be set on the selector.
        EXPECT_EQ(Nt{selector->SetControl(kControlMinimum, 0, 0, &input, 4, kStoreInCache)},
                  Nt{STATUS_INVALID_PARAMETER});
        // A buffer of 2 bytes is too small for the ULONG answer.
        EXPECT_EQ(Nt{selector->GetControl(kControlCurrent, 0, 0, &read, 2, &returned)},
                  Nt{STATUS_INVALID_PARAMETER});
        // An input the device refuses is returned and not kept.
        input = 9;
        EXPECT_FALSE(NT_SUCCESS(
            selector->SetControl(kControlCurrent, 0, 0, &input, 4, kSendToDevice | kStoreInCache)));
        // The cached input is read straight from the public field.
        EXPECT_EQ(selector->currentInput, 2u);
        Finish();
    });
}

// One status callback, as Record captures it.
struct Callback {
    ULONG kind;
    UCHAR originator;
    PVOID callerContext;
};

void Record(PVOID context, ULONG kind, UCHAR originator, PVOID callerContext) {
    // context is the vector installed in statusContext.
    static_cast<std::vector<Callback>*>(context)->push_back({kind, originator, callerContext});
}

TEST_F(ControlsTest, StatusWordsReachTheirEntitiesAndTheCallback) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        std::vector<Callback> calls;
        function_->statusCallback = Record;
        function_->statusContext = &calls;
        // caller's address only has to come back unchanged as callerContext.
        int caller = 0;

        struct Case {
            UCHAR type;
            UCHAR originator;
            std::optional<ULONG> kind;  // none: skipped
        };
        // Each word is a type byte followed by an originator byte. With type 0x80, the
        // originator's entity decides the kind: 0 names the control interface, units give
        // kStatusUnit, and terminals give kStatusTerminal. The clock and an id with no entity (77)
        // both give kStatusOther. Types 0x81 and 0x82 map to the streaming interface and the
        // streaming endpoint.
        const Case cases[] = {
            {0x80, 0, kStatusControlInterface},
            {0x80, kFeature, kStatusUnit},
            {0x80, kSelector, kStatusUnit},
            {0x80, kSpdifIn, kStatusTerminal},
            {0x80, kClock, kStatusOther},
            {0x80, 77, kStatusOther},
            {0x81, 3, kStatusStreamingInterface},
            {0x82, 5, kStatusStreamingEndpoint},
            {0x01, kFeature, std::nullopt},  // no change pending
            {0x83, 1, std::nullopt},         // from nowhere this driver knows
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << std::hex << int{c.type} << " " << int{c.originator});
            calls.clear();
            const UCHAR word[2] = {c.type, c.originator};
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);  // as from an interrupt transfer's completion
            // One word of two bytes. &caller is passed through to the callback.
            DispatchStatusWords(function_, 1, word, &caller);
            KeLowerIrql(irql);
            if (!c.kind) {
                EXPECT_TRUE(calls.empty());
                continue;
            }
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].kind, *c.kind);
            EXPECT_EQ(calls[0].originator, c.originator);
            EXPECT_EQ(calls[0].callerContext, &caller);
        }
        // The callback is removed before Finish, since calls is about to go out of scope.
        function_->statusCallback = nullptr;
        Finish();
    });
}

TEST_F(ControlsTest, AChangedUnitIsReadAgainAtItsNextUseOnly) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        // The device's volume changes behind the driver, and says so.
        USHORT wire = 0xF600;
        ULONG transferred = 0;
        // The volume is written through the device directly, past the feature unit, so the
        // driver's cache is now stale.
        ASSERT_EQ(Nt{function_->Device()->ClassInterfaceRequest(
                      SET_CUR, Value(FU_VOLUME_CONTROL, 1), kFeatureIndex, &wire, 2, &transferred,
                      RequestDirection::kHostToDevice)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Get(kControlCurrent, FU_VOLUME_CONTROL, 1), 0);  // not told yet

        // Two words at once, one for the feature unit and one for the S/PDIF terminal. Here they
        // are dispatched at the test's own IRQL.
        const UCHAR words[] = {0x80, kFeature, 0x80, kSpdifIn};
        DispatchStatusWords(function_, 2, words, nullptr);
        ClearWire();
        // The first use after the status word reads the unit again, so the wire carries
        // feature-unit requests.
        EXPECT_EQ(Get(kControlCurrent, FU_VOLUME_CONTROL, 1), -10 * 65536);
        EXPECT_FALSE(FeatureWire().empty());
        ClearWire();
        (void)Get(kControlCurrent, FU_VOLUME_CONTROL, 1);
        EXPECT_TRUE(Wire().empty());
        Finish();
    });
}

// A change the device reports while the unit is reading its controls for an earlier
// one stays pending: the next use reads the unit again and sees the later change.
TEST_F(ControlsTest, AChangeReportedDuringARefreshIsReadAtTheNextUse) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        const auto deviceSets = [&](USHORT wire) {
            ULONG transferred = 0;
            ASSERT_EQ(Nt{function_->Device()->ClassInterfaceRequest(
                          SET_CUR, Value(FU_VOLUME_CONTROL, 1), kFeatureIndex, &wire, 2,
                          &transferred, RequestDirection::kHostToDevice)},
                      Nt{STATUS_SUCCESS});
        };
        const UCHAR word[] = {0x80, kFeature};
        // How long a refresh of the unit takes on this bus.
        DispatchStatusWords(function_, 1, word, nullptr);
        // Virtual time makes the refresh length exact, so the fiber below can wake inside it.
        const platform::VirtualTime start = scheduler_.Now();
        (void)Get(kControlCurrent, FU_VOLUME_CONTROL, 1);
        const platform::VirtualTime refresh = scheduler_.Now() - start;
        ASSERT_GT(refresh, 0);

        // 0xF600 is -2560 / 256, which is -10 dB.
        deviceSets(0xF600);  // -10 dB
        DispatchStatusWords(function_, 1, word, nullptr);
        // Near the end of the refresh, long after channel 1's volume was read, the
        // device changes it again and says so.
        scheduler_.Spawn("device", [&] {
            // Waking at nine tenths of a refresh puts the change inside the refresh that the next
            // Get starts.
            SleepFor(refresh * 9 / 10);
            // 0xEC00 is -5120 / 256, which is -20 dB.
            deviceSets(0xEC00);  // -20 dB
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            DispatchStatusWords(function_, 1, word, nullptr);
            KeLowerIrql(irql);
        });
        // This refresh read channel 1 before the second change, so it still sees -10 dB.
        EXPECT_EQ(Get(kControlCurrent, FU_VOLUME_CONTROL, 1), -10 * 65536);
        // After a whole refresh's sleep, the fiber has set the volume and dispatched its word.
        SleepFor(refresh);  // the device's fiber is done
        // The word that arrived mid-refresh left the unit pending, so this use reads it again and
        // gets -20 dB.
        EXPECT_EQ(Get(kControlCurrent, FU_VOLUME_CONTROL, 1), -20 * 65536);
        Finish();
    });
}

TEST_F(ControlsTest, ADigitalTerminalsValueIsResetByAStatusChange) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        auto* spdif = static_cast<Terminal*>(Entity(kSpdifIn));
        auto* microphone = static_cast<Terminal*>(Entity(kMicrophone));
        ULONG value = 0;
        // The S/PDIF terminal keeps a digital value, while the microphone refuses with
        // STATUS_NOT_SUPPORTED below.
        ASSERT_EQ(Nt{spdif->SetDigitalValue(7)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{spdif->GetDigitalValue(&value)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(value, 7u);
        const UCHAR word[2] = {0x80, kSpdifIn};
        // A status word naming the S/PDIF terminal resets its value to 0.
        DispatchStatusWords(function_, 1, word, nullptr);
        ASSERT_EQ(Nt{spdif->GetDigitalValue(&value)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(Nt{microphone->SetDigitalValue(1)}, Nt{STATUS_NOT_SUPPORTED});
        EXPECT_EQ(Nt{microphone->GetDigitalValue(&value)}, Nt{STATUS_NOT_SUPPORTED});
        Finish();
    });
}

TEST_F(ControlsTest, HoldMuteKeepsTheDeviceMutedWhileClientsChangeTheCache) {
    Plug(ControlsDevice());
    RunOk([&] {
        Build();
        Topology topology;
        ASSERT_EQ(Nt{topology.Build(function_)}, Nt{STATUS_SUCCESS});
        const TopologyNode* mute = nullptr;
        const TopologyNode* volume = nullptr;
        // The loop ends at the first index for which Node returns null.
        for (ULONG i = 0; const TopologyNode* node = topology.Node(i); ++i) {
            if (node->unitNode && node->unitId == kFeature && node->kind == FU_MUTE_CONTROL) {
                mute = node;
            }
            if (node->unitNode && node->unitId == kFeature && node->kind == FU_VOLUME_CONTROL) {
                volume = node;
            }
        }
        ASSERT_NE(mute, nullptr);
        ASSERT_NE(volume, nullptr);
        // Only a mute node can be held; a volume node and null are both refused.
        EXPECT_EQ(Nt{HoldNodeMute(volume, true)}, Nt{STATUS_INVALID_DEVICE_REQUEST});
        EXPECT_EQ(Nt{HoldNodeMute(nullptr, true)}, Nt{STATUS_INVALID_DEVICE_REQUEST});

        // The client mutes first, so the hold finds the device already at 1.
        ASSERT_EQ(Nt{Set(kControlCurrent, FU_MUTE_CONTROL, 0, 1)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{HoldNodeMute(mute, true)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(DeviceValue(FU_MUTE_CONTROL, 0), 1);
        // Holds count, so this second hold needs two releases.
        ASSERT_EQ(Nt{HoldNodeMute(mute, true)}, Nt{STATUS_SUCCESS});  // a second hold

        // A client unmutes: only the cache hears of it.
        ClearWire();
        // While a hold is in place, client sets go to the cache only.
        EXPECT_EQ(Feature()->ClientSetFlags(), kStoreInCache);
        ASSERT_EQ(Nt{Set(kControlCurrent, FU_MUTE_CONTROL, 0, 0, Feature()->ClientSetFlags())},
                  Nt{STATUS_SUCCESS});
        EXPECT_TRUE(Wire().empty());
        EXPECT_EQ(DeviceValue(FU_MUTE_CONTROL, 0), 1);
        EXPECT_EQ(Get(kControlCurrent, FU_MUTE_CONTROL, 0), 0);

        // The first release leaves one hold, so nothing is sent.
        ASSERT_EQ(Nt{HoldNodeMute(mute, false)}, Nt{STATUS_SUCCESS});
        EXPECT_TRUE(Wire().empty());  // one hold is still there
        // The last release writes the cache's 0 to the device and gives clients both flags again.
        ASSERT_EQ(Nt{HoldNodeMute(mute, false)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(DeviceValue(FU_MUTE_CONTROL, 0), 0);
        EXPECT_EQ(Feature()->ClientSetFlags(), kSendToDevice | kStoreInCache);

        // A release with no hold is ignored, so the next hold still mutes.
        ASSERT_EQ(Nt{HoldNodeMute(mute, false)}, Nt{STATUS_SUCCESS});
        // After the ignored release, a single hold mutes again and a single release ends it.
        ASSERT_EQ(Nt{HoldNodeMute(mute, true)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(DeviceValue(FU_MUTE_CONTROL, 0), 1);
        ASSERT_EQ(Nt{HoldNodeMute(mute, false)}, Nt{STATUS_SUCCESS});
        Finish();
    });
}

TEST_F(ControlsTest, WithoutACacheTheFeatureUnitRefusesItsControls) {
    Plug(ControlsDevice());
    RunOk([&] {
        // The feature unit's cache is the only buffer-tagged allocation of its size: fail
        // every allocation of the build's entity pass that asks for it.
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Nt{AudioFunction::Create(&function_)}, Nt{STATUS_SUCCESS});
        kernel_.pool().FailTag(kBufferTag);
        const NTSTATUS built = function_->Initialise(device);
        // Failures are cleared before the checks, so later allocations, Finish's among them, are
        // not affected.
        kernel_.pool().ClearFailures();
        // Initialise still succeeds: the feature unit is made without its cache.
        ASSERT_EQ(Nt{built}, Nt{STATUS_SUCCESS});
        ASSERT_NE(Feature(), nullptr);
        EXPECT_EQ(Feature()->CacheSize(), 0u);
        LONG value = 0;
        ULONG returned = 0;
        EXPECT_EQ(
            Nt{Feature()->GetControl(kControlCurrent, FU_VOLUME_CONTROL, 0, &value, 4, &returned)},
            Nt{STATUS_NOT_SUPPORTED});
        // A set is refused the same way as a get, with no device traffic expected.
        EXPECT_EQ(Nt{Set(kControlCurrent, FU_VOLUME_CONTROL, 0, 0)}, Nt{STATUS_NOT_SUPPORTED});
        ClearWire();
        (void)function_->SetPowerState(kFullPower);
        EXPECT_TRUE(FeatureWire().empty());
        Finish();
    });
}

}  // namespace
