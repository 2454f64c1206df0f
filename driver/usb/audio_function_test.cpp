/*
 * Tests the audio function model against a simulated USB device. Each test plugs in a device with
 * a chosen speed or set of descriptors, builds an AudioFunction inside RunOk, checks it and
 * releases it. The helpers flatten entity, interface and endpoint lists into vectors and count the
 * requests seen on the wire. Parameterised suites cover the default device at both speeds, where
 * interfaces may sit, which formats a setting publishes, how RANGE replies become rate lists, and
 * where endpoints land. The remaining tests force stalls and pool failures and check that nothing
 * is kept or leaked.
 */
#include "driver/usb/audio_function.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/clock_source.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/data_range.h"
#include "driver/usb/rate_list.h"
#include "driver/usb/stream_format.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/terminal.h"
#include "driver/usb/testing/model_test_device.h"
#include "driver/usb/testing/usb_device_fixture.h"
#include "driver/usb/usb_stream.h"

namespace {

using platform::Nt;
using platform::UsbSpeed;
namespace dd = sim::default_device;
using model_test::AlternateSpec;
using model_test::FunctionSpec;
using model_test::InterfaceKind;

// Entity IDs in the control interface's list order, for comparison with the default device's
// expected order.
std::vector<UCHAR> EntityIds(const AudioControlInterface& control) {
    std::vector<UCHAR> ids;
    for (ULONG i = 0; i < control.EntityCount(); ++i) ids.push_back(control.EntityByIndex(i)->Id());
    return ids;
}

// The loop stops at the first null from StreamingInterfaceByIndex, so it visits the interfaces in
// creation order without reading the count.
std::vector<UCHAR> StreamingNumbers(const AudioFunction& function) {
    std::vector<UCHAR> numbers;
    for (ULONG i = 0; StreamingInterface* s = function.StreamingInterfaceByIndex(i); ++i) {
        numbers.push_back(s->InterfaceNumber());
    }
    return numbers;
}

// Walks a data or sync endpoint list and collects each pipe's endpoint address; `data` chooses
// which type the links belong to, and the wrong choice would misread the entries.
std::vector<UCHAR> EndpointAddresses(LIST_ENTRY* head, bool data) {
    std::vector<UCHAR> addresses;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        addresses.push_back(data
                                ? CONTAINING_RECORD(e, DataEndpoint, link)->Pipe().EndpointAddress
                                : CONTAINING_RECORD(e, SyncEndpoint, link)->Pipe().EndpointAddress);
    }
    return addresses;
}

// The rates of the entries of one format group (subformat and specifier), in order.
std::vector<ULONG> GroupRates(const PinDataRanges& ranges, const GUID& subFormat,
                              const GUID& specifier, UCHAR alternate) {
    std::vector<ULONG> rates;
    for (ULONG i = 0; i < ranges.Count(); ++i) {
        const DataRangeEntry* e = ranges.Entry(i);
        // An entry belongs to the group only when its subformat, specifier and alternate setting
        // all match; its MinimumSampleFrequency is taken as its rate.
        if (e->DataRange.SubFormat == subFormat && e->DataRange.Specifier == specifier &&
            e->alternateSetting == alternate) {
            rates.push_back(e->MinimumSampleFrequency);
        }
    }
    return rates;
}

// 0xA1 is a device-to-host class request to an interface, so this matches every RANGE read sent to
// an entity.
const sim::RequestMatch kRangeRequest = {.bmRequestType = 0xA1, .bRequest = usb_audio::RANGE};

class AudioFunctionTest : public UsbDeviceTest {
  protected:
    // Counts the matching setups among everything the simulated wire has recorded since it was
    // last cleared.
    std::size_t CountRequests(const sim::RequestMatch& match) const {
        std::size_t n = 0;
        for (const WireRequest& r : Wire()) n += match.Matches(r.setup) ? 1 : 0;
        return n;
    }
    // Builds the model over a started device; the test owns the reference.
    AudioFunction* Build(NTSTATUS expected = STATUS_SUCCESS, UsbDevice* device = nullptr) {
        // A fresh device is started when none is given. Create and Initialise are checked with
        // EXPECT, so the function is returned even when Initialise fails, and the caller still
        // releases it.
        if (device == nullptr) device = StartDevice();
        AudioFunction* function = nullptr;
        EXPECT_EQ(Nt{AudioFunction::Create(&function)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{function->Initialise(device)}, Nt{expected});
        return function;
    }
    static PinDataRanges* Ranges(AudioFunction* function, UCHAR terminal, UCHAR typeFlags,
                                 UCHAR interfaceNumber, PinDataRanges* ranges) {
        // The pin names the given terminal and the test model's clock; typeFlags comes from each
        // test and decides which format types get ranges, as the Formats cases show.
        const DataRangePin pin = {.streaming = true,
                                  .terminalId = terminal,
                                  .clockSourceId = model_test::kClockId,
                                  .typeFlags = typeFlags};
        EXPECT_EQ(Nt{BuildDataRanges(function, pin,
                                     function->FindStreamingInterface(interfaceNumber), ranges)},
                  Nt{STATUS_SUCCESS});
        return ranges;
    }
};

class DefaultDeviceModel : public AudioFunctionTest,
                           public ::testing::WithParamInterface<UsbSpeed> {};

TEST_P(DefaultDeviceModel, HoldsTheFunctionAsTheDeviceDescribesIt) {
    Plug({.speed = GetParam()});
    RunOk([&] {
        AudioFunction* function = Build();
        AudioControlInterface* control = function->ControlInterface();
        EXPECT_EQ(control->InterfaceNumber(), dd::kControlInterface);
        // The list holds nine entities in this order; UnitByIndex below counts only units, and
        // there are four of them.
        EXPECT_EQ(EntityIds(*control), (std::vector<UCHAR>{9, 1, 10, 2, 3, 4, 5, 11, 6}));
        EXPECT_EQ(control->UnitByIndex(0)->Id(), dd::kClockSourceId);
        EXPECT_EQ(control->UnitByIndex(1)->Id(), dd::kPlaybackFeatureUnitId);
        EXPECT_EQ(control->UnitByIndex(2)->Id(), dd::kInputSelectorId);
        EXPECT_EQ(control->UnitByIndex(3)->Id(), dd::kCaptureFeatureUnitId);
        EXPECT_EQ(control->UnitByIndex(4), nullptr);
        EXPECT_EQ(control->FindEntity(42), nullptr);
        EXPECT_EQ(StreamingNumbers(*function),
                  (std::vector<UCHAR>{dd::kPlaybackInterface, dd::kCaptureInterface}));
        // The HID interface is not an AudioStreaming interface, so it has no model object.
        EXPECT_EQ(function->FindStreamingInterface(dd::kHidInterface), nullptr);

        StreamingInterface* playback = function->FindStreamingInterface(dd::kPlaybackInterface);
        const UCHAR bits[] = {16, 24, 32};
        // Alternate settings 1 to 3 share the terminal link, format tag 1 and two channels; they
        // differ only in the bit resolution at byte 5 of their format type descriptor: 16, 24 and
        // 32.
        for (UCHAR alt = 1; alt <= 3; ++alt) {
            UCHAR link = 0, channels = 0;
            bool general = false;
            EXPECT_EQ(Nt{playback->TerminalLink(alt, &link)}, Nt{STATUS_SUCCESS});
            EXPECT_EQ(link, dd::kPlaybackStreamingTerminalId);
            EXPECT_EQ(playback->FormatTag(alt, &general), 0x0001);
            EXPECT_TRUE(general);
            EXPECT_EQ(Nt{playback->ChannelCount(alt, &channels)}, Nt{STATUS_SUCCESS});
            EXPECT_EQ(channels, 2);
            ASSERT_NE(playback->FormatTypeDescriptor(alt), nullptr);
            EXPECT_EQ(playback->FormatTypeDescriptor(alt)[5], bits[alt - 1]);
        }
        bool general = true;
        // Setting 4 does not exist, so the tag is 0 and `general` is cleared; setting 0 has no
        // format type descriptor.
        EXPECT_EQ(playback->FormatTag(4, &general), 0);
        EXPECT_FALSE(general);
        EXPECT_EQ(playback->FormatTypeDescriptor(0), nullptr);
        function->Release();
    });
}

TEST_P(DefaultDeviceModel, PublishesEveryRateOfEveryWidthTwiceAndBridgePinsOnlyAnalog) {
    Plug({.speed = GetParam()});
    RunOk([&] {
        AudioFunction* function = Build();
        PinDataRanges ranges;
        Ranges(function, dd::kPlaybackStreamingTerminalId, 1, dd::kPlaybackInterface, &ranges);
        const std::span<const ULONG> rates = dd::SampleRatesHz(GetParam());
        const std::vector<ULONG> expected(rates.begin(), rates.end());
        // Three settings, two specifiers (WAVEFORMATEX and DSOUND) and one entry per rate: with N
        // rates at this speed, that is 6N entries.
        ASSERT_EQ(ranges.Count(), 3 * 2 * expected.size());
        for (UCHAR alt = 1; alt <= 3; ++alt) {
            EXPECT_EQ(GroupRates(ranges, KSDATAFORMAT_SUBTYPE_PCM,
                                 KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, alt),
                      expected);
            EXPECT_EQ(
                GroupRates(ranges, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, alt),
                expected);
        }
        // Entries come per alternate setting, WAVEFORMATEX group first.
        const DataRangeEntry& first = *ranges.Entry(0);
        EXPECT_EQ(first.DataRange.FormatSize, 88u);
        EXPECT_EQ(first.DataRange.Flags, 0u);
        EXPECT_EQ(first.DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(first.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        EXPECT_EQ(first.MaximumChannels, 2u);
        EXPECT_EQ(first.MinimumBitsPerSample, 16u);
        EXPECT_EQ(first.MaximumBitsPerSample, 16u);
        EXPECT_EQ(first.MinimumSampleFrequency, expected[0]);
        EXPECT_EQ(first.MaximumSampleFrequency, expected[0]);
        EXPECT_EQ(first.interfaceNumber, dd::kPlaybackInterface);
        EXPECT_EQ(first.alternateSetting, 1);
        EXPECT_EQ(first.bitResolution, 16);
        EXPECT_EQ(ranges.Pointers()[0], &first.DataRange);
        const DataRangeEntry& last = *ranges.Entry(ranges.Count() - 1);
        EXPECT_EQ(last.alternateSetting, 3);
        EXPECT_EQ(last.bitResolution, 32);
        EXPECT_EQ(last.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
        for (ULONG i = 0; i < ranges.Count(); ++i) {
            EXPECT_EQ(ranges.Pointers()[i]->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        }

        // A pin that is not streaming, here the headphone terminal, gets a single analog range
        // with no specifier and no interface.
        PinDataRanges bridge;
        const DataRangePin headphones = {.streaming = false,
                                         .terminalId = dd::kHeadphoneTerminalId};
        EXPECT_EQ(Nt{BuildDataRanges(function, headphones, nullptr, &bridge)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(bridge.Count(), 1u);
        const KSDATARANGE& analog = *bridge.Pointers()[0];
        EXPECT_EQ(analog.FormatSize, 64u);
        EXPECT_EQ(analog.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(analog.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
        EXPECT_EQ(analog.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
        // Both range sets hold pool and are freed before the function is released.
        ranges.Free();
        bridge.Free();
        function->Release();
    });
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, DefaultDeviceModel,
                         ::testing::Values(UsbSpeed::kHigh, UsbSpeed::kFull));

TEST_F(AudioFunctionTest, ALineConnectorReadsAsAMicrophoneFromTheFirstQueryOn) {
    Plug({});
    RunOk([&] {
        AudioFunction* function = Build();
        // Entity 4 is described as a line connector; the first TerminalType call answers
        // microphone and rewrites the type in the descriptor copy, as the next checks show.
        auto* line = static_cast<Terminal*>(function->ControlInterface()->FindEntity(4));
        const UCHAR* type = line->Descriptor() + 4;
        EXPECT_EQ(type[0] | type[1] << 8, usb_audio::LINE_CONNECTOR);
        EXPECT_EQ(line->TerminalType(), usb_audio::MICROPHONE);
        // The copy now says so too, for every later reader.
        EXPECT_EQ(type[0] | type[1] << 8, usb_audio::MICROPHONE);
        EXPECT_EQ(line->TerminalType(), usb_audio::MICROPHONE);
        // A terminal of another type reads unchanged, and its clock source ID is the default
        // clock's.
        auto* headphones = static_cast<Terminal*>(function->ControlInterface()->FindEntity(2));
        EXPECT_EQ(headphones->TerminalType(), usb_audio::HEADPHONES);
        EXPECT_EQ(headphones->ClockSourceId(), dd::kClockSourceId);
        function->Release();
    });
}

struct BuildCase {
    const char* name;
    FunctionSpec spec;
    NTSTATUS status;
    std::vector<UCHAR> streamingInterfaces;
};

class ModelBuild : public AudioFunctionTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(ModelBuild, FindsTheInterfacesWhereTheyMayBe) {
    const BuildCase& c = GetParam();
    Plug(model_test::Options(c.spec));
    RunOk([&] {
        UsbDevice* device = StartDevice();
        // The count is taken after StartDevice, so the test can check that a failed build gives
        // back exactly the reference it took.
        const LONG references = device->ReferenceCount();
        AudioFunction* function = Build(c.status, device);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(StreamingNumbers(*function), c.streamingInterfaces);
        } else {
            // A failed build keeps nothing, not even its hold on the device.
            EXPECT_EQ(function->ControlInterface(), nullptr);
            EXPECT_EQ(function->StreamingInterfaceCount(), 0u);
            EXPECT_EQ(device->ReferenceCount(), references);
        }
        function->Release();
    });
}

// A class 1.0 header is refused, and a configuration without AudioControl fails. A HID interface
// after the control interface is skipped while streaming interface 2 is still found, and a
// streaming interface numbered before the control interface is not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelBuild,
    ::testing::Values(BuildCase{"AudioClassOne", {.bcdADC = 0x0100}, STATUS_NOT_SUPPORTED, {}},
                      BuildCase{"NoAudioControl",
                                {.interfaces = {InterfaceKind::kHid, InterfaceKind::kStreaming}},
                                STATUS_UNSUCCESSFUL,
                                {}},
                      BuildCase{"HidAfterControlIsPassedOver",
                                {.interfaces = {InterfaceKind::kControl, InterfaceKind::kHid,
                                                InterfaceKind::kStreaming}},
                                STATUS_SUCCESS,
                                {2}},
                      BuildCase{"StreamingBeforeControlIsNotFound",
                                {.interfaces = {InterfaceKind::kStreaming, InterfaceKind::kControl,
                                                InterfaceKind::kStreaming}},
                                STATUS_SUCCESS,
                                {2}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* name;
    AlternateSpec alternate;
    UCHAR typeFlags;
    // Entries per group, for the PCM groups and for the compressed ones.
    std::size_t pcmEntries;
    std::size_t compressedEntries;
    bool asksForRates;
};

class Formats : public AudioFunctionTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, PublishWhatTheSettingCarries) {
    const FormatCase& c = GetParam();
    Plug(model_test::Options({.alternates = {c.alternate}}));
    RunOk([&] {
        AudioFunction* function = Build();
        const std::size_t rangeRequestsBefore = CountRequests(kRangeRequest);
        PinDataRanges ranges;
        Ranges(function, model_test::kStreamingTerminalId, c.typeFlags, 1, &ranges);
        EXPECT_EQ(
            GroupRates(ranges, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 1)
                .size(),
            c.pcmEntries);
        EXPECT_EQ(
            GroupRates(ranges, KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_DSOUND, 1).size(),
            c.pcmEntries);
        for (const GUID* sub :
             {&KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SUBTYPE_WMA_SPDIF}) {
            for (const GUID* spec :
                 {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SPECIFIER_DSOUND}) {
                const std::vector<ULONG> rates = GroupRates(ranges, *sub, *spec, 1);
                EXPECT_EQ(rates.size(), c.compressedEntries);
                if (c.compressedEntries != 0) {
                    EXPECT_EQ(rates, (std::vector<ULONG>{44100, 48000}));
                }
            }
        }
        // Two PCM groups and four compressed groups (two subformats by two specifiers) make up
        // every entry.
        EXPECT_EQ(ranges.Count(), 2 * c.pcmEntries + 4 * c.compressedEntries);
        // asksForRates records whether building the ranges sent any RANGE request.
        EXPECT_EQ(CountRequests(kRangeRequest) > rangeRequestsBefore, c.asksForRates);
        ranges.Free();
        function->Release();
    });
}

constexpr ULONG kIec61937 = 0x00001381;

// As the cases expect, PCM under typeFlags 1 gets three rates per group, read through RANGE. A
// setting with more format bits, PCM under typeFlags 4, type III under typeFlags 1 and a setting
// linked to terminal 7 all get nothing. Type III under typeFlags 4 gets 44100 and 48000 per
// compressed group without asking the clock.
INSTANTIATE_TEST_SUITE_P(
    Cases, Formats,
    ::testing::Values(FormatCase{"Pcm", {}, 1, 3, 0, true},
                      FormatCase{
                          "PcmPlusAnotherTypeOneFormat", {.bmFormats = 0x00000003}, 1, 0, 0, false},
                      FormatCase{"PcmWithoutTheTypeOneFlag", {}, 4, 0, 0, false},
                      FormatCase{"TypeThreeWithoutAskingTheClock",
                                 {.formatType = usb_audio::FORMAT_TYPE_III, .bmFormats = kIec61937},
                                 4,
                                 0,
                                 2,
                                 false},
                      FormatCase{"TypeThreeWithoutItsFlag",
                                 {.formatType = usb_audio::FORMAT_TYPE_III, .bmFormats = kIec61937},
                                 1,
                                 0,
                                 0,
                                 false},
                      FormatCase{"LinkedToAnotherTerminal", {.terminalLink = 7}, 1, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A RANGE reply: the subrange count, then (dMIN, dMAX, dRES) each.
std::vector<std::uint8_t> RangeReply(USHORT announced,
                                     const std::vector<std::array<ULONG, 3>>& subranges) {
    // Little-endian throughout: two bytes of count, then twelve bytes per subrange, so a count of
    // 2 with two subranges gives 26 bytes. The count need not match the number of subranges given.
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(announced),
                                       static_cast<std::uint8_t>(announced >> 8)};
    for (const auto& s : subranges) {
        for (ULONG v : s) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    return bytes;
}

struct RangeCase {
    const char* name;
    std::vector<std::uint8_t> reply;
    NTSTATUS status;
    std::vector<ULONG> rates;
};

class RangeReplies : public AudioFunctionTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeReplies, GiveEachSubrangesMinimumOrFail) {
    const RangeCase& c = GetParam();
    Plug(model_test::Options({}));
    RunOk([&] {
        AudioFunction* function = Build();
        // Every RANGE request after the build gets this reply, both in ReadRateList and in
        // BuildDataRanges below.
        Sim().Faults().AnswerRequest(kRangeRequest, c.reply);
        auto* clock = static_cast<const ClockSource*>(
            function->ControlInterface()->FindEntity(model_test::kClockId));
        StreamingInterface* streaming = function->FindStreamingInterface(1);
        RateList list = {};
        EXPECT_EQ(Nt{ReadRateList(clock, streaming->FormatTypeDescriptor(1), &list)}, Nt{c.status});
        EXPECT_EQ(std::vector<ULONG>(list.rates, list.rates + list.count), c.rates);

        PinDataRanges ranges;
        Ranges(function, model_test::kStreamingTerminalId, 1, 1, &ranges);
        // There are two PCM groups with one entry per rate, so a failed read publishes nothing.
        EXPECT_EQ(ranges.Count(), 2 * c.rates.size());
        ranges.Free();
        function->Release();
    });
}

// Subrange i (from 0) is the single rate 8000·(i+1): 8000, 16000 and so on up to 160000 for n =
// 20.
std::vector<std::array<ULONG, 3>> ManyRates(int n) {
    std::vector<std::array<ULONG, 3>> subranges;
    for (int i = 0; i < n; ++i) {
        const ULONG rate = 8000u * static_cast<ULONG>(i + 1);
        subranges.push_back({rate, rate, 0});
    }
    return subranges;
}

// The first n of the same rates, which is what ReadRateList keeps when more arrive.
std::vector<ULONG> FirstRates(int n) {
    std::vector<ULONG> rates;
    for (int i = 0; i < n; ++i) rates.push_back(8000u * static_cast<ULONG>(i + 1));
    return rates;
}

// Thirteen bytes of 0x01 announce 0x0101 = 257 subranges, far more than the reply holds, and a
// count of 3 with two subranges gives 26 bytes against the 38 it needs; both fail with
// STATUS_INSUFFICIENT_RESOURCES. A count of 0 succeeds with no rates, each subrange gives only its
// minimum, and subranges past the sixteenth are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeReplies,
    ::testing::Values(RangeCase{"MinimumOfEachSubrange",
                                RangeReply(2, {{44100, 44100, 0}, {48000, 192000, 48000}}),
                                STATUS_SUCCESS,
                                {44100, 48000}},
                      RangeCase{"ThirteenBytes",
                                std::vector<std::uint8_t>(13, 0x01),
                                STATUS_INSUFFICIENT_RESOURCES,
                                {}},
                      RangeCase{"SecondReplyShorterThanItsCount",
                                RangeReply(3, {{44100, 44100, 0}, {48000, 48000, 0}}),
                                STATUS_INSUFFICIENT_RESOURCES,
                                {}},
                      RangeCase{"NoSubranges", RangeReply(0, {{0, 0, 0}}), STATUS_SUCCESS, {}},
                      // Rates no converter runs at, which would overflow the ring and
                      // engine sizing, are left out; the rest stand.
                      RangeCase{"AbsurdRatesLeftOut",
                                RangeReply(4, {{0, 0, 0},
                                               {44100, 44100, 0},
                                               {0x7FFFFFFF, 0x7FFFFFFF, 0},
                                               {50'000'000, 50'000'000, 0}}),
                                STATUS_SUCCESS,
                                {44100}},
                      RangeCase{"OnlyTheFirstSixteen", RangeReply(20, ManyRates(20)),
                                STATUS_SUCCESS, FirstRates(16)}),
    [](const auto& info) { return std::string(info.param.name); });

// Samples that are not whole bytes cannot be streamed: such a setting is refused before
// anything is claimed, selected or sent.
TEST_F(AudioFunctionTest, ASettingWhoseSamplesAreNotWholeBytesIsRefusedBeforeItIsClaimed) {
    // Three-byte subslots carrying 20 valid bits; SetStreamFormat must refuse the setting before
    // any request reaches the wire, and the interface stays unclaimed.
    Plug(model_test::Options({.alternates = {{.subslotBytes = 3, .bitResolution = 20}}}));
    RunOk([&] {
        AudioFunction* function = Build();
        UsbStream* stream = nullptr;
        ASSERT_EQ(Nt{UsbStream::Create(function, nullptr, nullptr, &stream)}, Nt{STATUS_SUCCESS});
        // From here the wire holds only what SetStreamFormat sends.
        ClearWire();
        EXPECT_EQ(Nt{SetStreamFormat(stream, 1, 1, 1, 48000, 2, 24, false, false, 8)},
                  Nt{STATUS_NOT_SUPPORTED});
        EXPECT_TRUE(Wire().empty()) << "nothing selected, no rate sent";
        EXPECT_EQ(function->FindStreamingInterface(1)->owner, nullptr);
        EXPECT_EQ(stream->Interface(), nullptr);
        CloseStreamInterface(stream);
        stream->Release();
        function->Release();
    });
}

TEST_F(AudioFunctionTest, AStreamingTerminalWithoutAClockGetsNoPcmRanges) {
    Plug(model_test::Options({}));
    RunOk([&] {
        AudioFunction* function = Build();
        PinDataRanges ranges;
        // Clock ID 0 names no entity and the speaker ID names an entity that is not a clock
        // source; in both cases no range is published and no RANGE request is sent.
        for (UCHAR clock : {UCHAR{0}, model_test::kSpeakerId}) {
            const DataRangePin pin = {.streaming = true,
                                      .terminalId = model_test::kStreamingTerminalId,
                                      .clockSourceId = clock,
                                      .typeFlags = 1};
            EXPECT_EQ(
                Nt{BuildDataRanges(function, pin, function->FindStreamingInterface(1), &ranges)},
                Nt{STATUS_SUCCESS});
            EXPECT_EQ(ranges.Count(), 0u) << int{clock};
        }
        EXPECT_EQ(CountRequests(kRangeRequest), 0u);
        function->Release();
    });
}

struct EndpointCase {
    const char* name;
    AlternateSpec alternate;
    std::vector<UCHAR> data;
    std::vector<UCHAR> sync;
};

class EndpointKinds : public AudioFunctionTest,
                      public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointKinds, FollowTheSynchronisationTypeAndTheSynchAddress) {
    const EndpointCase& c = GetParam();
    Plug(model_test::Options({.alternates = {c.alternate}}));
    RunOk([&] {
        AudioFunction* function = Build();
        StreamingInterface* streaming = function->FindStreamingInterface(1);
        (void)KeWaitForSingleObject(streaming->Mutex(), Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Nt{streaming->SelectAlternateSetting(1)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(streaming->CurrentAlternateSetting(), 1);
        // The model's setting and the simulated device's setting must both read 1.
        EXPECT_EQ(Sim().AlternateSetting(1), 1);
        EXPECT_EQ(EndpointAddresses(&streaming->dataEndpoints, true), c.data);
        EXPECT_EQ(EndpointAddresses(&streaming->syncEndpoints, false), c.sync);
        EXPECT_EQ(streaming->dataEndpointCount, c.data.size());
        EXPECT_EQ(streaming->syncEndpointCount, c.sync.size());

        // The zero-bandwidth setting has no pipes and so no engines.
        EXPECT_EQ(Nt{streaming->SelectAlternateSetting(0)}, Nt{STATUS_SUCCESS});
        EXPECT_TRUE(IsListEmpty(&streaming->dataEndpoints));
        EXPECT_TRUE(IsListEmpty(&streaming->syncEndpoints));
        KeReleaseMutex(streaming->Mutex(), FALSE);
        function->Release();
    });
}

constexpr UCHAR kIsoNoSync = USB_ENDPOINT_TYPE_ISOCHRONOUS;

// Where each endpoint lands: an asynchronous data endpoint with a feedback endpoint fills both
// lists. Without a synchronisation type, a seven-byte endpoint and a nine-byte one with no synch
// address both land in the sync list. A nine-byte one naming synch address 0x81 lands in the data
// list.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointKinds,
    ::testing::Values(
        EndpointCase{"AsynchronousDataWithFeedback", {.feedbackEndpoint = true}, {0x01}, {0x81}},
        EndpointCase{
            "SevenBytesWithoutSynchronisation", {.endpointAttributes = kIsoNoSync}, {}, {0x01}},
        EndpointCase{
            "NineBytesNamingItsSynchEndpoint",
            {.endpointAttributes = kIsoNoSync, .nineByteEndpoint = true, .synchAddress = 0x81},
            {0x01},
            {}},
        EndpointCase{"NineBytesWithoutASynchEndpoint",
                     {.endpointAttributes = kIsoNoSync, .nineByteEndpoint = true},
                     {},
                     {0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioFunctionTest, AFailedSelectionIsAConfigurationErrorAndLeavesNoEngines) {
    Plug({});
    RunOk([&] {
        AudioFunction* function = Build();
        StreamingInterface* playback = function->FindStreamingInterface(dd::kPlaybackInterface);
        (void)KeWaitForSingleObject(playback->Mutex(), Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(Nt{playback->SelectAlternateSetting(2)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(playback->dataEndpointCount, 1u);

        // A stalled SET_INTERFACE fails the selection as a configuration error and leaves no data
        // or sync engines, even though setting 2 had one.
        Sim().Faults().StallRequest({.bRequest = USB_REQUEST_SET_INTERFACE});
        EXPECT_EQ(Nt{playback->SelectAlternateSetting(3)}, Nt{STATUS_DEVICE_CONFIGURATION_ERROR});
        EXPECT_EQ(playback->dataEndpointCount, 0u);
        EXPECT_TRUE(IsListEmpty(&playback->syncEndpoints));
        Sim().Faults().ClearRequestFaults();

        // An engine the pool cannot hold, or one that cannot make its transfers, fails
        // the selection, which stays on the device.
        for (auto [skip, status] :
             {std::pair{0, STATUS_NO_MEMORY}, std::pair{1, STATUS_INSUFFICIENT_RESOURCES}}) {
            kernel_.pool().ClearFailures();
            kernel_.pool().FailTag(kObjectTag, skip, 1);
            EXPECT_EQ(Nt{playback->SelectAlternateSetting(1)}, Nt{status});
            EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 1);
            EXPECT_EQ(playback->dataEndpointCount, 0u);
            EXPECT_EQ(playback->syncEndpointCount, 0u);
        }
        kernel_.pool().ClearFailures();
        KeReleaseMutex(playback->Mutex(), FALSE);
        function->Release();
    });
}

TEST_F(AudioFunctionTest, RunningOutOfPoolAtAnyStepLeaksNothing) {
    Plug({});
    RunOk([&] {
        UsbDevice* device = StartDevice();
        const platform::TagCounters before = kernel_.pool().Counters(kObjectTag);
        // One more than the build makes: the last round fails nothing.
        const std::uint64_t objects = 1 + 2 + 1 + 9;
        for (std::uint64_t skip = 0; skip <= objects; ++skip) {
            AudioFunction* function = nullptr;
            kernel_.pool().ClearFailures();
            kernel_.pool().FailTag(kObjectTag, skip, 1);
            if (!NT_SUCCESS(AudioFunction::Create(&function))) continue;
            const NTSTATUS status = function->Initialise(device);
            // Streaming interfaces and the control interface are needed; entities not.
            if (skip >= 1 && skip <= 3) {
                EXPECT_EQ(Nt{status}, Nt{STATUS_NO_MEMORY}) << skip;
            } else {
                EXPECT_EQ(Nt{status}, Nt{STATUS_SUCCESS}) << skip;
                EXPECT_EQ(function->ControlInterface()->EntityCount(),
                          skip > 3 && skip < objects ? 8u : 9u)
                    << skip;
            }
            function->Release();
            // After each Release, the tag's outstanding blocks are back to the count from before
            // the loop, whether or not the build failed.
            EXPECT_EQ(kernel_.pool().Counters(kObjectTag).blocksOutstanding(),
                      before.blocksOutstanding())
                << skip;
        }
        kernel_.pool().ClearFailures();
    });
}

TEST_F(AudioFunctionTest, GrowingTheRangesWithoutPoolKeepsWhatWasThere) {
    Plug({});
    RunOk([&] {
        PinDataRanges ranges;
        DataRangeEntry entries[2] = {};
        entries[0].MinimumSampleFrequency = 44100;
        entries[1].MinimumSampleFrequency = 48000;
        ASSERT_EQ(Nt{ranges.Append(entries, 2)}, Nt{STATUS_SUCCESS});
        const PKSDATARANGE* pointers = ranges.Pointers();
        // FailTag lets one buffer allocation through and fails the next; the Append that hits it
        // returns STATUS_INSUFFICIENT_RESOURCES, leaving the count, the pointer array and the
        // entries unchanged.
        kernel_.pool().FailTag(kBufferTag, 1, 1);
        EXPECT_EQ(Nt{ranges.Append(entries, 1)}, Nt{STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_EQ(ranges.Count(), 2u);
        EXPECT_EQ(ranges.Pointers(), pointers);
        EXPECT_EQ(ranges.Entry(1)->MinimumSampleFrequency, 48000u);
        // A later Append grows as usual: the third entry carries 44100 from entries[0], and its
        // pointer slot addresses its own DataRange.
        ASSERT_EQ(Nt{ranges.Append(entries, 1)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(ranges.Count(), 3u);
        EXPECT_EQ(ranges.Entry(2)->MinimumSampleFrequency, 44100u);
        EXPECT_EQ(ranges.Pointers()[2], &ranges.Entry(2)->DataRange);
        ranges.Free();
    });
}

}  // namespace
