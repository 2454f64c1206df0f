/*
 * Tests Topology over simulated audio devices. A parameterised small function checks the pin
 * fields, node types, connection order and per-node automation copies. The default device checks
 * the four pin-id rounds, both signal paths and the component identity. A pool-failure sweep fails
 * single allocations of each tag in turn and checks that the result stays consistent and nothing
 * is left allocated. Each test builds the topology in an inner scope, so it is destroyed,
 * releasing its reference, before the test releases the function.
 */
#include "driver/usb/topology.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "driver/usb/audio_function.h"
#include "driver/usb/terminal.h"
#include "driver/usb/testing/model_test_device.h"
#include "driver/usb/testing/usb_device_fixture.h"

namespace {

using platform::Nt;
namespace dd = sim::default_device;

// The node value a connection end carries when it names a filter pin rather than a node.
constexpr ULONG kPin = KSFILTER_NODE;

using Link = std::tuple<ULONG, ULONG, ULONG, ULONG>;  // from node, pin; to node, pin

// Flattens the published connections in array order, so the expectations check order as well as
// content.
std::vector<Link> Links(const Topology& topology) {
    std::vector<Link> links;
    for (ULONG i = 0; i < topology.ConnectionCount(); ++i) {
        const KSTOPOLOGY_CONNECTION& c = topology.Connections()[i];
        links.emplace_back(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin);
    }
    return links;
}

// Also checks that every descriptor's name is null, as Publish leaves it.
std::vector<GUID> NodeTypes(const Topology& topology) {
    std::vector<GUID> types;
    for (ULONG i = 0; i < topology.NodeCount(); ++i) {
        types.push_back(*topology.NodeDescriptors()[i].Type);
        EXPECT_EQ(topology.NodeDescriptors()[i].Name, nullptr);
    }
    return types;
}

// Derives the expected terminal GUID from the full literal by adding the type to Data1,
// independently of the code under test.
GUID TerminalGuid(USHORT type) {
    GUID guid = platform::GuidLiteral("DFF219E0-F70F-11D0-B917-00A0C9223196");
    guid.Data1 += type;
    return guid;
}

// A property set with two items larger than the plain ones, an empty method set and an
// event set, to show that a node's copy holds everything and points into itself.
struct WideItem {
    // Items larger than KSPROPERTY_ITEM: a copy must step by PropertyItemSize, or the second item
    // and its tail come out wrong.
    KSPROPERTY_ITEM item;
    ULONG privateTail;
};
constexpr GUID kSet = platform::GuidLiteral("11111111-2222-3333-4444-555555555555");
const WideItem kItems[2] = {{{.PropertyId = 1}, 0xAAAA}, {{.PropertyId = 2}, 0xBBBB}};
const KSPROPERTY_SET kPropertySets[1] = {
    {.Set = &kSet, .PropertiesCount = 2, .PropertyItem = &kItems[0].item}};
// A method set with no items; its copy must keep MethodItem null.
const KSMETHOD_SET kMethodSets[1] = {{.Set = &kSet}};
const KSEVENT_ITEM kEvents[1] = {{.EventId = 7}};
const KSEVENT_SET kEventSets[1] = {{.Set = &kSet, .EventsCount = 1, .EventItem = kEvents}};
const KSAUTOMATION_TABLE kTemplate = {.PropertySetsCount = 1,
                                      .PropertyItemSize = sizeof(WideItem),
                                      .PropertySets = kPropertySets,
                                      .MethodSetsCount = 1,
                                      .MethodItemSize = sizeof(KSMETHOD_ITEM),
                                      .MethodSets = kMethodSets,
                                      .EventSetsCount = 1,
                                      .EventItemSize = sizeof(KSEVENT_ITEM),
                                      .EventSets = kEventSets};
// One template for all three kinds, so each node's table can be compared with the same source.
const NodeAutomationTemplates kTemplates = {
    .mute = &kTemplate, .volume = &kTemplate, .mux = &kTemplate};

class TopologyTest : public UsbDeviceTest {
  protected:
    // Starts the plugged device and initialises a function over it; the caller releases the
    // function.
    AudioFunction* Build() {
        UsbDevice* device = StartDevice();
        AudioFunction* function = nullptr;
        EXPECT_EQ(Nt{AudioFunction::Create(&function)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{function->Initialise(device)}, Nt{STATUS_SUCCESS});
        return function;
    }
};

// A streaming input terminal 1, feature unit 2 fed by it and a speaker 3 fed by the unit,
// with a clock 9 and one streaming alternate setting linked to terminal 1.
sim::AudioDeviceOptions SmallFunction(ULONG masterControls, UCHAR formatType) {
    using namespace usb_audio;
    sim::DeviceDescriptors descriptors = dd::Descriptors(platform::UsbSpeed::kHigh);
    sim::ConfigurationBuilder config({.bConfigurationValue = 1, .bmAttributes = 0x80});
    // The feature unit's master controls and the streaming format type are the only things the
    // cases vary.
    config
        .Interface({.bInterfaceNumber = 0,
                    .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
                    .bInterfaceSubClass = AUDIOCONTROL,
                    .bInterfaceProtocol = IP_VERSION_02_00})
        .AcHeader({.bcdADC = ADC_VERSION_02_00, .bCategory = CATEGORY_CONVERTER})
        .InputTerminal({.bTerminalID = 1,
                        .wTerminalType = USB_STREAMING,
                        .bCSourceID = 9,
                        .bNrChannels = 2,
                        .bmChannelConfig = CHANNEL_FRONT_LEFT | CHANNEL_FRONT_RIGHT})
        .FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {masterControls, 0, 0}})
        .OutputTerminal(
            {.bTerminalID = 3, .wTerminalType = SPEAKER, .bSourceID = 2, .bCSourceID = 9})
        .ClockSource({.bClockID = 9,
                      .bmAttributes = CLOCK_TYPE_INTERNAL_PROGRAMMABLE,
                      .bmControls = ControlBits(CS_SAM_FREQ_CONTROL, CONTROL_PROGRAMMABLE)});
    // One streaming interface for terminal 1 with one alternate setting, so the pin's type flags
    // come from this single format.
    model_test::AddStreaming(config, 1,
                             {{.formatType = formatType,
                               // The IEC 61937 formats a type III setting publishes.
                               .bmFormats = formatType == FORMAT_TYPE_III ? 0x00001381u : PCM,
                               .terminalLink = 1}});
    descriptors.configuration = config.Build();
    sim::AudioDeviceOptions options;
    options.descriptors = std::move(descriptors);
    // The rates give the streaming pin PCM ranges through its clock.
    options.ratesHz = {44100, 48000};
    return options;
}

// Master-control bits of the feature unit. The automatic-gain control gives a node with the null
// type and no table, because only selectors 1 and 2 get types and templates.
constexpr ULONG kMute = 1u << 0;
constexpr ULONG kVolume = 1u << 2;
constexpr ULONG kAutomaticGain = 1u << 12;

struct SmallCase {
    const char* name;
    ULONG masterControls;
    UCHAR formatType;
    std::vector<GUID> nodes;
    std::vector<Link> links;
};

class SmallTopology : public TopologyTest, public ::testing::WithParamInterface<SmallCase> {};

TEST_P(SmallTopology, GivesThePinsNodesAndConnectionsOfItsUnits) {
    const SmallCase& c = GetParam();
    Plug(SmallFunction(c.masterControls, c.formatType));
    RunOk([&] {
        AudioFunction* function = Build();
        {
            Topology topology;
            ASSERT_EQ(Nt{topology.Build(function, kTemplates)}, Nt{STATUS_SUCCESS});
            ASSERT_EQ(topology.PinCount(), 2u);
            // Pin 0 is the streaming input terminal (round one) and pin 1 the speaker (round two).
            const TopologyPin& sink = *topology.Pins()[0];
            EXPECT_EQ(sink.terminalId, 1);
            EXPECT_TRUE(sink.streaming);
            EXPECT_EQ(sink.dataFlow, KSPIN_DATAFLOW_IN);
            EXPECT_EQ(sink.communication, KSPIN_COMMUNICATION_SINK);
            EXPECT_EQ(sink.category, KSCATEGORY_AUDIO);
            EXPECT_EQ(sink.name, TerminalGuid(usb_audio::USB_STREAMING));
            EXPECT_EQ(sink.typeFlags, c.formatType == usb_audio::FORMAT_TYPE_III ? 4 : 1);
            ASSERT_NE(sink.clock, nullptr);
            EXPECT_EQ(sink.clock->Id(), 9);
            EXPECT_EQ(sink.channelCount, 2);
            EXPECT_GT(sink.ranges.Count(), 0u);
            const TopologyPin& speaker = *topology.Pins()[1];
            EXPECT_EQ(speaker.terminalId, 3);
            EXPECT_FALSE(speaker.streaming);
            EXPECT_EQ(speaker.dataFlow, KSPIN_DATAFLOW_OUT);
            EXPECT_EQ(speaker.communication, KSPIN_COMMUNICATION_BRIDGE);
            EXPECT_EQ(speaker.category, TerminalGuid(usb_audio::SPEAKER));
            EXPECT_EQ(speaker.clock, nullptr);
            EXPECT_EQ(speaker.ranges.Count(), 1u);  // the analog range
            EXPECT_EQ(NodeTypes(topology), c.nodes);
            EXPECT_EQ(Links(topology), c.links);
            // Only mute and volume nodes carry a table, each its own copy.
            for (ULONG i = 0; i < topology.NodeCount(); ++i) {
                const GUID& type = *topology.NodeDescriptors()[i].Type;
                const KSAUTOMATION_TABLE* table = topology.NodeDescriptors()[i].AutomationTable;
                const bool control = type == KSNODETYPE_MUTE || type == KSNODETYPE_VOLUME;
                ASSERT_EQ(table != nullptr, control) << i;
                if (!control) continue;
                // Each control node must hold its own copy, not the template.
                EXPECT_NE(table, &kTemplate);
                ASSERT_EQ(table->PropertySetsCount, 1u);
                const KSPROPERTY_SET& set = table->PropertySets[0];
                // The property items are copied as well, at the template's item stride, so the
                // tail of item 2 survives.
                EXPECT_NE(set.PropertyItem, &kItems[0].item);
                const auto* items = reinterpret_cast<const WideItem*>(set.PropertyItem);
                EXPECT_EQ(items[1].item.PropertyId, 2u);
                EXPECT_EQ(items[1].privateTail, 0xBBBBu);
                EXPECT_EQ(table->EventSets[0].EventItem[0].EventId, 7u);
                EXPECT_EQ(table->MethodSets[0].MethodItem, nullptr);
            }
        }
        function->Release();
    });
}

// In MuteAndVolume, the speaker's source 2 resolves to the volume node, the only unit-2 node with
// a free output, giving {3, 0, 0, 1}. The mute node's source 1 matches no unit, so the search
// reaches the streaming pin, whose SRC node allows any number of outputs, giving {1, 0, 2, 1}.
INSTANTIATE_TEST_SUITE_P(
    Units, SmallTopology,
    ::testing::Values(
        // Pins 0 (the streaming terminal) and 1 (the speaker); nodes DAC for pin 1, SRC for
        // pin 0, then the unit's mute and volume; pin 0 -> SRC -> MUTE -> VOLUME -> DAC -> pin 1.
        SmallCase{"MuteAndVolume",
                  kMute | kVolume,
                  usb_audio::FORMAT_TYPE_I,
                  {KSNODETYPE_DAC, KSNODETYPE_SRC, KSNODETYPE_MUTE, KSNODETYPE_VOLUME},
                  {{0, 0, kPin, 1}, {kPin, 0, 1, 1}, {2, 0, 3, 1}, {3, 0, 0, 1}, {1, 0, 2, 1}}},
        SmallCase{"AutomaticGainOnly",
                  kAutomaticGain,
                  usb_audio::FORMAT_TYPE_I,
                  {KSNODETYPE_DAC, KSNODETYPE_SRC, GUID_NULL},
                  {{0, 0, kPin, 1}, {kPin, 0, 1, 1}, {2, 0, 0, 1}, {1, 0, 2, 1}}},
        SmallCase{"TypeThreeStreamsThroughADigitalInterface",
                  kMute | kVolume,
                  usb_audio::FORMAT_TYPE_III,
                  {KSNODETYPE_DAC, KSNODETYPE_SPDIF_INTERFACE, KSNODETYPE_MUTE, KSNODETYPE_VOLUME},
                  {{0, 0, kPin, 1}, {kPin, 0, 1, 1}, {2, 0, 3, 1}, {3, 0, 0, 1}, {1, 0, 2, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs without templates, so no node gets an automation table.
TEST_F(TopologyTest, TheDefaultDeviceGetsPinIdsInFourRoundsAndBothPaths) {
    Plug({});
    RunOk([&] {
        AudioFunction* function = Build();
        {
            Topology topology;
            ASSERT_EQ(Nt{topology.Build(function)}, Nt{STATUS_SUCCESS});
            // Streaming input terminals, bridge output, bridge input, streaming output.
            std::vector<UCHAR> terminals;
            for (ULONG i = 0; i < topology.PinCount(); ++i) {
                terminals.push_back(topology.Pins()[i]->terminalId);
                EXPECT_EQ(topology.Pins()[i]->pinId, i);
            }
            // Streaming input 1, bridge outputs 2 and 3, bridge input 4, then streaming output 6;
            // each pin's id equals its index.
            EXPECT_EQ(terminals, (std::vector<UCHAR>{1, 2, 3, 4, 6}));
            EXPECT_EQ(topology.Pins()[4]->category, PINNAME_CAPTURE);
            EXPECT_EQ(topology.Pins()[4]->communication, KSPIN_COMMUNICATION_BOTH);
            // The line input reads as a microphone, in its category and name too.
            EXPECT_EQ(topology.Pins()[3]->category, TerminalGuid(usb_audio::MICROPHONE));
            // The clock gives no node: DAC and SRC for the output pins, SRC and two ADCs for
            // the input pins, then the playback unit, the selector and the capture unit.
            EXPECT_EQ(
                NodeTypes(topology),
                (std::vector<GUID>{KSNODETYPE_DAC, KSNODETYPE_SRC, KSNODETYPE_SRC, KSNODETYPE_ADC,
                                   KSNODETYPE_ADC, KSNODETYPE_MUTE, KSNODETYPE_VOLUME,
                                   KSNODETYPE_MUX, KSNODETYPE_MUTE, KSNODETYPE_VOLUME}));
            // First come the pin-node links in node order, then the feature chains in unit order,
            // then ConnectSources: the output pins' sources first, then the unit nodes in creation
            // order.
            EXPECT_EQ(Links(topology), (std::vector<Link>{
                                           {0, 0, kPin, 1},  // DAC -> headphones
                                           {1, 0, kPin, 4},  // SRC -> capture pin
                                           {kPin, 0, 2, 1},  // playback pin -> SRC
                                           {kPin, 2, 3, 1},  // microphone -> ADC
                                           {kPin, 3, 4, 1},  // line in -> ADC
                                           {5, 0, 6, 1},     // playback mute -> volume
                                           {8, 0, 9, 1},     // capture mute -> volume
                                           {6, 0, 0, 1},     // playback volume -> DAC
                                           {9, 0, 1, 1},     // capture volume -> SRC
                                           {2, 0, 5, 1},     // SRC -> playback mute
                                           {3, 0, 7, 1},     // microphone ADC -> MUX input 1
                                           {4, 0, 7, 2},     // line ADC -> MUX input 2
                                           {7, 0, 8, 1},     // MUX -> capture mute
                                       }));
            // Node 7 is the mux, whose channel count comes from the selector unit.
            EXPECT_EQ(topology.Node(7)->channelCount, 2);
            EXPECT_EQ(topology.Node(7)->unitId, dd::kInputSelectorId);

            const KSCOMPONENTID& id = topology.ComponentId();
            const USB_DEVICE_DESCRIPTOR& device = function->Device()->DeviceDescriptor();
            // The expected GUIDs are the base values plus the default device's IDs, added as
            // MakeComponentId adds them.
            EXPECT_EQ(id.Manufacturer,
                      platform::GuidLiteral("4E1D1B1C-1679-463B-A72F-A5BF64C86EBA"));
            EXPECT_EQ(id.Product, platform::GuidLiteral("ABCCD48F-C263-463B-A72F-A5BF64C86EBA"));
            EXPECT_EQ(id.Component, platform::GuidLiteral("71DA0CFE-8D60-4E82-BE63-B6330E6BA846"));
            GUID name = platform::GuidLiteral("FC577E92-A839-463B-A72F-A5BF64C86EBA");
            // The product string index is added to Data3 here, at test time, just as
            // MakeComponentId adds it.
            name.Data3 = static_cast<USHORT>(name.Data3 + device.iProduct);
            EXPECT_EQ(id.Name, name);
            EXPECT_EQ(id.Version, 1u);
            EXPECT_EQ(id.Revision, 0u);
        }
        function->Release();
    });
}

// Whatever the pool refuses is left out, the build goes on, and nothing stays behind; only
// the published arrays are needed.
TEST_F(TopologyTest, RunningOutOfPoolLeavesElementsOutAndLeaksNothing) {
    Plug({});
    RunOk([&] {
        AudioFunction* function = Build();
        auto& pool = kernel_.pool();
        // A complete build gives the upper bounds every failed-pool build must stay within.
        ULONG fullNodes = 0, fullConnections = 0, fullPins = 0;
        {
            Topology topology;
            ASSERT_EQ(Nt{topology.Build(function, kTemplates)}, Nt{STATUS_SUCCESS});
            fullPins = topology.PinCount();
            fullNodes = topology.NodeCount();
            fullConnections = topology.ConnectionCount();
        }
        // The baseline after the full topology is destroyed; every later build must return to it.
        const std::uint64_t objects = pool.Counters(kObjectTag).blocksOutstanding();
        const std::uint64_t buffers = pool.Counters(kBufferTag).blocksOutstanding();
        bool sawFailure = false;
        for (ULONG tag : {kObjectTag, kBufferTag}) {
            // Each pass arms the pool with a different skip for one tag at a time, so failures
            // land on objects and on published arrays alike.
            for (std::uint64_t skip = 0; skip < 60; ++skip) {
                pool.ClearFailures();
                pool.FailTag(tag, skip, 1);
                {
                    Topology topology;
                    const NTSTATUS status = topology.Build(function, kTemplates);
                    // Only a published array can fail the build, and Free then leaves the topology
                    // empty.
                    if (status == STATUS_INSUFFICIENT_RESOURCES) {
                        sawFailure = true;
                        EXPECT_EQ(topology.PinCount(), 0u);
                    } else {
                        EXPECT_EQ(Nt{status}, Nt{STATUS_SUCCESS});
                        EXPECT_LE(topology.PinCount(), fullPins);
                        EXPECT_LE(topology.NodeCount(), fullNodes);
                        EXPECT_LE(topology.ConnectionCount(), fullConnections);
                        // Every published end names a node or pin that exists.
                        for (ULONG i = 0; i < topology.ConnectionCount(); ++i) {
                            const KSTOPOLOGY_CONNECTION& c = topology.Connections()[i];
                            for (auto [node, pin] : {std::pair{c.FromNode, c.FromNodePin},
                                                     std::pair{c.ToNode, c.ToNodePin}}) {
                                if (node == kPin) {
                                    EXPECT_LT(pin, topology.PinCount());
                                } else {
                                    EXPECT_LT(node, topology.NodeCount());
                                }
                            }
                        }
                        // Pins that fail to allocate never get ids, so the published pin array has
                        // no gaps.
                        for (ULONG i = 0; i < topology.PinCount(); ++i) {
                            EXPECT_NE(topology.Pins()[i], nullptr) << tag << " " << skip;
                        }
                    }
                }
                // Whatever the pool refused, the destroyed topology must leave as many blocks
                // outstanding as the baseline.
                EXPECT_EQ(pool.Counters(kObjectTag).blocksOutstanding(), objects) << skip;
                EXPECT_EQ(pool.Counters(kBufferTag).blocksOutstanding(), buffers) << skip;
            }
        }
        pool.ClearFailures();
        // At least one skip must have hit a published array, or the failure path went untested.
        EXPECT_TRUE(sawFailure);
        function->Release();
    });
}

}  // namespace
