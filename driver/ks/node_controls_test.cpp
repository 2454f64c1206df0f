// The mixer as a user-mode process sees it: the volume, mute and mux nodes of the
// filter read and written with IOCTL_KS_PROPERTY, their control-change events enabled
// with IOCTL_KS_ENABLE_EVENT, and the device's side checked on the simulated device.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "driver/ks/filter_factory.h"
#include "driver/ks/machine_test_fixture.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/topology.h"
#include "platform/ks/ks_topology.h"
#include "platform/win32/sync.h"
#include "sim/device/default_device.h"

namespace {

namespace dd = sim::default_device;

constexpr LONG kDb = 65536;  // one decibel in KS volume units
constexpr LONG kSilence = INT32_MIN;
constexpr std::int32_t kWireSilence = -32768;

struct Answer {
    bool ok;
    DWORD error;  // when not ok
    DWORD bytes;
};

class NodeControlsTest : public DriverOnMachineTest {
  protected:
    // Plugs the device, learns which node stands for which unit control, and opens the
    // filter in the client process.
    void SetUp() override {
        Ok(machine_.PlugUsb(*plugged_));
        Ok(machine_.Run([&] {
            const auto* factory = AudioFilterFactory::FromKsFactory(static_cast<PKSFILTERFACTORY>(
                KsGetFirstChild(KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice))));
            const Topology& topology = factory->GetTopology();
            for (ULONG id = 0; id < topology.NodeCount(); ++id) {
                const TopologyNode* node = topology.Node(id);
                if (node->unitNode) nodes_[{node->unitId, node->kind}] = id;
            }
        }));
        User([&] {
            const std::vector<std::string> paths = FindInterfaces(KSCATEGORY_AUDIOCONTROL);
            ASSERT_EQ(paths.size(), 1u);
            filter_ = OpenFilter(paths[0]);
            ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
        });
    }

    ULONG Node(UCHAR unit, ULONG kind) const { return nodes_.at({unit, kind}); }
    ULONG DacVolume() const { return Node(dd::kPlaybackFeatureUnitId, 2); }
    ULONG DacMute() const { return Node(dd::kPlaybackFeatureUnitId, 1); }
    ULONG AdcVolume() const { return Node(dd::kCaptureFeatureUnitId, 2); }
    ULONG Mux() const { return Node(dd::kInputSelectorId, kMuxNodeKind); }

    static KSNODEPROPERTY_AUDIO_CHANNEL ChannelRequest(ULONG id, ULONG node, LONG channel,
                                                       ULONG flags) {
        return {{{KSPROPSETID_Audio, id, flags | KSPROPERTY_TYPE_TOPOLOGY}, node, 0}, channel, 0};
    }
    Answer Call(const void* request, DWORD requestBytes, void* data, DWORD dataBytes) {
        Answer answer{};
        answer.ok = DeviceIoControl(filter_, IOCTL_KS_PROPERTY, const_cast<void*>(request),
                                    requestBytes, data, dataBytes, &answer.bytes, nullptr);
        answer.error = answer.ok ? 0 : GetLastError();
        return answer;
    }
    Answer Channel(ULONG id, ULONG flags, ULONG node, LONG channel, LONG* value, DWORD bytes = 4) {
        const KSNODEPROPERTY_AUDIO_CHANNEL request = ChannelRequest(id, node, channel, flags);
        return Call(&request, sizeof request, value, bytes);
    }
    Answer SetVolume(ULONG node, LONG channel, LONG level) {
        return Channel(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, node, channel, &level);
    }
    LONG GetVolume(ULONG node, LONG channel) {
        LONG level = 0x7EADBEEF;
        EXPECT_TRUE(
            Channel(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, node, channel, &level).ok);
        return level;
    }
    std::int32_t DeviceVolume(UCHAR unit, UCHAR channel) const {
        return plugged_->Controls().FeatureValue(unit, 2, channel);
    }
    // Runs status words through the driver's dispatch, as the status endpoint's reader does.
    void DeviceReports(std::vector<UCHAR> words) {
        Ok(machine_.Run([&] {
            DispatchStatusWords(Driver()->GetAudioFunction(), static_cast<ULONG>(words.size() / 2),
                                words.data(), nullptr);
        }));
    }

    // The device turns its own DAC volume to `word` (1/256 dB) on both channels, as its
    // knob would, without saying so yet.
    void DeviceSetsVolume(std::int16_t word) {
        Ok(machine_.Run([&] {
            UCHAR bytes[2];
            std::memcpy(bytes, &word, 2);
            for (USHORT channel = 1; channel <= 2; ++channel) {
                ASSERT_TRUE(NT_SUCCESS(Driver()->GetUsbDevice()->ClassInterfaceRequest(
                    1, static_cast<USHORT>(0x0200 | channel), (dd::kPlaybackFeatureUnitId << 8) | 1,
                    bytes, 2, nullptr, RequestDirection::kHostToDevice)));
            }
        }));
    }
    // Holds (or releases) the DAC's mute as a protected stream does.
    void HoldDacMute(bool on) {
        Ok(machine_.Run([&] {
            const auto* factory = AudioFilterFactory::FromKsFactory(static_cast<PKSFILTERFACTORY>(
                KsGetFirstChild(KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice))));
            EXPECT_TRUE(NT_SUCCESS(HoldNodeMute(factory->GetTopology().Node(DacMute()), on)));
        }));
    }
    // Closes the filter, unplugs the device and plugs a new one of the same kind, fresh
    // from its maker (0 dB), then opens the filter again.
    void Replug() {
        User([&] { EXPECT_TRUE(CloseHandle(filter_)); });
        Ok(machine_.Unplug());
        Ok(machine_.Advance(0));
        plugged_ =
            &replugged_.emplace_back(sim::AudioDeviceOptions{.speed = platform::UsbSpeed::kHigh});
        SetUp();
    }

    sim::AudioDevice* plugged_ = &device_;
    std::map<std::pair<UCHAR, ULONG>, ULONG> nodes_;  // (unit, kind) -> node id
    HANDLE filter_ = INVALID_HANDLE_VALUE;
    std::list<sim::AudioDevice> replugged_;  // each outlives the machine, which unplugs it
};

// The default device's volume runs from -127 dB to 0 dB in steps of 0.5 dB.
TEST_F(NodeControlsTest, AVolumeSetIsHeldToTheRangeCachedAsAskedAndSentOnTheGrid) {
    struct Row {
        LONG channel;
        LONG asked;
        LONG cached[2];        // what gets answer afterwards, channels 0 and 1
        std::int32_t wire[2];  // the device's channel 1 and 2, 1/256 dB
    };
    const Row rows[] = {
        // -10.25 dB is kept, the device gets half a step less: -10.5 dB.
        {0, -671744, {-671744, 0}, {-2688, 0}},
        // Whole and half decibels are on the grid already.
        {1, -10 * kDb, {-671744, -10 * kDb}, {-2688, -2560}},
        // Above the maximum: held to 0 dB.
        {-1, 3 * kDb, {0, 0}, {0, 0}},
        // Below the minimum: held to -127 dB.
        {-1, -200 * kDb, {-127 * kDb, -127 * kDb}, {-127 * 256, -127 * 256}},
        // Silence is below every range and passes as silence.
        {0, kSilence, {kSilence, -127 * kDb}, {kWireSilence, -127 * 256}},
    };
    User([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.channel << " " << row.asked);
            EXPECT_TRUE(SetVolume(DacVolume(), row.channel, row.asked).ok);
            EXPECT_EQ(GetVolume(DacVolume(), 0), row.cached[0]);
            EXPECT_EQ(GetVolume(DacVolume(), 1), row.cached[1]);
            EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 1), row.wire[0]);
            EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 2), row.wire[1]);
        }
    });
    Ok(machine_.Run([&] {
        EXPECT_EQ(Driver()->GetAudioFunction()->volume[0], kSilence);
        EXPECT_EQ(Driver()->GetAudioFunction()->volume[1], -127 * kDb);
    }));
}

// A device that refuses one channel's level: the set fails, and neither the pair nor
// what is saved for the next start takes a level the device refused; the other channel
// of a master set took it.
TEST_F(NodeControlsTest, AChannelTheDeviceRefusesFailsTheSetAndKeepsItsLevel) {
    User([&] { EXPECT_TRUE(SetVolume(DacVolume(), -1, -6 * kDb).ok); });
    device_.Faults().StallRequest(
        {.bmRequestType = 0x21,
         .bRequest = 1,
         .wValue = 0x0201,  // volume, channel 1
         .wIndex = static_cast<USHORT>(dd::kPlaybackFeatureUnitId << 8 | 1)});
    struct Row {
        LONG channel;
        LONG asked;
        bool ok;
        LONG cached[2];
        std::int32_t wire[2];
    };
    const Row rows[] = {
        // Channel 1 refuses, channel 2 takes it: the set as a whole failed.
        {-1, -20 * kDb, false, {-6 * kDb, -20 * kDb}, {-6 * 256, -20 * 256}},
        {0, -30 * kDb, false, {-6 * kDb, -20 * kDb}, {-6 * 256, -20 * 256}},
        {1, -30 * kDb, true, {-6 * kDb, -30 * kDb}, {-6 * 256, -30 * 256}},
    };
    User([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.channel << " " << row.asked);
            EXPECT_EQ(SetVolume(DacVolume(), row.channel, row.asked).ok, row.ok);
            EXPECT_EQ(GetVolume(DacVolume(), 0), row.cached[0]);
            EXPECT_EQ(GetVolume(DacVolume(), 1), row.cached[1]);
            EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 1), row.wire[0]);
            EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 2), row.wire[1]);
        }
        EXPECT_TRUE(CloseHandle(filter_));
    });
    Ok(machine_.Unplug());
    Ok(machine_.Advance(0));
    EXPECT_EQ(StoredVolume("DacVol_0"), -6 * kDb);
    EXPECT_EQ(StoredVolume("DacVol_1"), -30 * kDb);
}

// While a protected stream holds the DAC muted, a client's mute is only remembered; its
// volume still reaches the device (which plays nothing meanwhile).
TEST_F(NodeControlsTest, AVolumeSetDuringAMuteHoldReachesTheDevice) {
    HoldDacMute(true);
    User([&] {
        EXPECT_TRUE(SetVolume(DacVolume(), -1, -12 * kDb).ok);
        EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 1), -12 * 256);
        EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 2), -12 * 256);
        LONG off = 0;
        EXPECT_TRUE(Channel(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, DacMute(), 0, &off).ok);
        EXPECT_EQ(device_.Controls().FeatureValue(dd::kPlaybackFeatureUnitId, 1, 0), 1)
            << "the hold keeps the device muted";
    });
    HoldDacMute(false);
    EXPECT_EQ(device_.Controls().FeatureValue(dd::kPlaybackFeatureUnitId, 1, 0), 0);
    EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 1), -12 * 256);
}

// Silence set by a client, or reported by the device, is silence again after a replug:
// the device comes back silent and the node says so, never at full volume.
TEST_F(NodeControlsTest, SilenceComesBackAsSilenceAfterAReplug) {
    const struct {
        const char* how;
        std::function<void()> silence;
    } rows[] = {
        {"set by a client",
         [&] { User([&] { EXPECT_TRUE(SetVolume(DacVolume(), -1, kSilence).ok); }); }},
        {"turned down on the device",
         [&] {
             DeviceSetsVolume(static_cast<std::int16_t>(kWireSilence));
             DeviceReports({0x80, dd::kPlaybackFeatureUnitId});
             User([&] { EXPECT_EQ(GetVolume(DacVolume(), 0), kSilence); });
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        row.silence();
        Replug();
        EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 1), kWireSilence);
        EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 2), kWireSilence);
        User([&] {
            EXPECT_EQ(GetVolume(DacVolume(), 0), kSilence);
            EXPECT_EQ(GetVolume(DacVolume(), 1), kSilence);
            // Back to a level for the next row.
            EXPECT_TRUE(SetVolume(DacVolume(), -1, -3 * kDb).ok);
        });
    }
}

// The capture unit has a volume of its own; the DAC's stored pair is not it.
TEST_F(NodeControlsTest, TheCaptureVolumeLeavesTheDacPairAlone) {
    User([&] {
        EXPECT_TRUE(SetVolume(DacVolume(), -1, -6 * kDb).ok);
        EXPECT_TRUE(SetVolume(AdcVolume(), 1, -20 * kDb).ok);
        EXPECT_EQ(GetVolume(AdcVolume(), 1), -20 * kDb);
        EXPECT_EQ(GetVolume(AdcVolume(), 0), 0);
        EXPECT_EQ(GetVolume(DacVolume(), 1), -6 * kDb);
        EXPECT_EQ(DeviceVolume(dd::kCaptureFeatureUnitId, 2), -20 * 256);
    });
}

// What each control refuses: (property, flags, node, channel, bytes, Win32 error).
TEST_F(NodeControlsTest, BadChannelsNodesAndBuffersAreRefused) {
    User([&] {
        struct Row {
            ULONG id;
            ULONG flags;
            ULONG node;
            LONG channel;
            DWORD bytes;
            DWORD error;
        };
        const ULONG get = KSPROPERTY_TYPE_GET;
        const ULONG set = KSPROPERTY_TYPE_SET;
        const Row rows[] = {
            {KSPROPERTY_AUDIO_VOLUMELEVEL, get, DacVolume(), 2, 4, ERROR_INVALID_PARAMETER},
            {KSPROPERTY_AUDIO_VOLUMELEVEL, set, DacVolume(), -2, 4, ERROR_INVALID_PARAMETER},
            {KSPROPERTY_AUDIO_VOLUMELEVEL, get, 999, 0, 4, ERROR_INVALID_PARAMETER},
            // The unit has no master volume to answer with.
            {KSPROPERTY_AUDIO_VOLUMELEVEL, get, DacVolume(), -1, 4, ERROR_NOT_SUPPORTED},
            {KSPROPERTY_AUDIO_VOLUMELEVEL, get, DacVolume(), 0, 2, ERROR_INSUFFICIENT_BUFFER},
            // Mute is served on channel 0 only.
            {KSPROPERTY_AUDIO_MUTE, get, DacMute(), -1, 4, ERROR_INVALID_PARAMETER},
            {KSPROPERTY_AUDIO_MUTE, set, DacMute(), 1, 4, ERROR_INVALID_PARAMETER},
            // A mux node has no volume.
            {KSPROPERTY_AUDIO_VOLUMELEVEL, get, Mux(), 0, 4, ERROR_NOT_FOUND},
            {KSPROPERTY_AUDIO_MUX_SOURCE, get, Mux(), 0, 2, ERROR_INSUFFICIENT_BUFFER},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.id << " node " << row.node << " channel "
                                            << row.channel << " bytes " << row.bytes);
            LONG value = 0;
            const Answer answer =
                Channel(row.id, row.flags, row.node, row.channel, &value, row.bytes);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.error, row.error);
        }
    });
}

TEST_F(NodeControlsTest, MuteIsForcedToOnOrOffAndTheMuxPicksAnInputTheUnitHas) {
    User([&] {
        struct Row {
            LONG asked;
            LONG on;
        };
        for (const Row& row : {Row{5, 1}, Row{-3, 0}, Row{1, 1}, Row{0, 0}}) {
            SCOPED_TRACE(row.asked);
            LONG value = row.asked;
            EXPECT_TRUE(
                Channel(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, DacMute(), 0, &value).ok);
            value = -1;
            EXPECT_TRUE(
                Channel(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, DacMute(), 0, &value).ok);
            EXPECT_EQ(value, row.on);
            EXPECT_EQ(device_.Controls().FeatureValue(dd::kPlaybackFeatureUnitId, 1, 0), row.on);
        }

        const KSNODEPROPERTY mux = {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                     KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY},
                                    Mux(),
                                    0};
        ULONG input = 2;
        EXPECT_TRUE(Call(&mux, sizeof mux, &input, sizeof input).ok);
        EXPECT_EQ(device_.Controls().SelectorInput(dd::kInputSelectorId), 2);
        // The unit has two inputs: no third, no input 0, and no value whose low byte
        // happens to name an input; the input stays.
        for (ULONG refused : {3u, 0u, 0x102u, 0xFFFFFFFFu}) {
            input = refused;
            const Answer answer = Call(&mux, sizeof mux, &input, sizeof input);
            EXPECT_FALSE(answer.ok) << refused;
            EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << refused;
            EXPECT_EQ(device_.Controls().SelectorInput(dd::kInputSelectorId), 2) << refused;
        }
        KSNODEPROPERTY get = mux;
        get.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        input = 0;
        const Answer answer = Call(&get, sizeof get, &input, sizeof input);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.bytes, 4u);
        EXPECT_EQ(input, 2u);
    });
}

// Basic support of each control by the size of the buffer: (property, node, bytes,
// bytes answered).
TEST_F(NodeControlsTest, BasicSupportDescribesTheRangesThatFit) {
    User([&] {
        struct Row {
            ULONG id;
            ULONG node;
            DWORD bytes;
            DWORD answered;
        };
        const Row rows[] = {
            {KSPROPERTY_AUDIO_VOLUMELEVEL, DacVolume(), 4, 4},
            {KSPROPERTY_AUDIO_VOLUMELEVEL, DacVolume(), 40, 40},
            {KSPROPERTY_AUDIO_VOLUMELEVEL, DacVolume(), 87, 40},  // 56 + 16 per channel
            {KSPROPERTY_AUDIO_VOLUMELEVEL, DacVolume(), 88, 88},
            {KSPROPERTY_AUDIO_MUTE, DacMute(), 71, 40},
            {KSPROPERTY_AUDIO_MUTE, DacMute(), 72, 72},
            {KSPROPERTY_AUDIO_MUX_SOURCE, Mux(), 100, 40},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.id << " " << row.bytes);
            std::vector<UCHAR> data(row.bytes, 0xEE);
            const KSNODEPROPERTY_AUDIO_CHANNEL request =
                ChannelRequest(row.id, row.node, 0, KSPROPERTY_TYPE_BASICSUPPORT);
            const Answer answer = Call(&request, sizeof request, data.data(), row.bytes);
            ASSERT_TRUE(answer.ok) << answer.error;
            EXPECT_EQ(answer.bytes, row.answered);
            ULONG access = 0;
            std::memcpy(&access, data.data(), 4);
            EXPECT_EQ(access,
                      row.id == KSPROPERTY_AUDIO_MUX_SOURCE && row.bytes >= 40 ? 3u : 0x203u);
        }

        // The whole description of mute and mux: (access, size, type set, type, member
        // lists) and, for mute, the members header and its one range {1, 0, {0, 1}}.
        struct Described {
            ULONG id;
            ULONG node;
            KSPROPERTY_DESCRIPTION description;
            std::vector<ULONG> members;  // the words after the description
        };
        const Described described[] = {
            {KSPROPERTY_AUDIO_MUTE,
             DacMute(),
             {0x203, 72, {KSPROPTYPESETID_General, VT_BOOL, 0}, 1, 0},
             {KSPROPERTY_MEMBER_STEPPEDRANGES, 16, 1,
              KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL, 1, 0, 0, 1}},
            {KSPROPERTY_AUDIO_MUX_SOURCE, Mux(), {3, 40, {GUID_NULL, 0, 0}, 0, 0}, {}},
        };
        for (const Described& d : described) {
            SCOPED_TRACE(d.id);
            std::vector<UCHAR> data(100, 0xEE);
            const KSNODEPROPERTY_AUDIO_CHANNEL request =
                ChannelRequest(d.id, d.node, 0, KSPROPERTY_TYPE_BASICSUPPORT);
            const Answer answer = Call(&request, sizeof request, data.data(), 100);
            ASSERT_TRUE(answer.ok) << answer.error;
            EXPECT_EQ(answer.bytes, d.description.DescriptionSize);
            KSPROPERTY_DESCRIPTION description;
            std::memcpy(&description, data.data(), sizeof description);
            EXPECT_EQ(description.AccessFlags, d.description.AccessFlags);
            EXPECT_EQ(description.DescriptionSize, d.description.DescriptionSize);
            EXPECT_EQ(description.PropTypeSet.Set, d.description.PropTypeSet.Set);
            EXPECT_EQ(description.PropTypeSet.Id, d.description.PropTypeSet.Id);
            EXPECT_EQ(description.PropTypeSet.Flags, 0u);
            EXPECT_EQ(description.MembersListCount, d.description.MembersListCount);
            EXPECT_EQ(description.Reserved, 0u);
            std::vector<ULONG> members(d.members.size());
            if (!members.empty()) {  // a description without members has no list to copy
                std::memcpy(members.data(), data.data() + 40, members.size() * sizeof(ULONG));
            }
            EXPECT_EQ(members, d.members);
            EXPECT_EQ(data[d.description.DescriptionSize], 0xEE) << "nothing written beyond";
        }

        std::vector<UCHAR> data(88);
        const KSNODEPROPERTY_AUDIO_CHANNEL request = ChannelRequest(
            KSPROPERTY_AUDIO_VOLUMELEVEL, DacVolume(), -1, KSPROPERTY_TYPE_BASICSUPPORT);
        ASSERT_TRUE(Call(&request, sizeof request, data.data(), 88).ok);
        KSPROPERTY_DESCRIPTION description;
        std::memcpy(&description, data.data(), sizeof description);
        EXPECT_EQ(description.DescriptionSize, 88u);
        EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
        EXPECT_EQ(description.PropTypeSet.Id, VT_I4);
        EXPECT_EQ(description.MembersListCount, 1u);
        const ULONG header[4] = {KSPROPERTY_MEMBER_STEPPEDRANGES, 16, 2,
                                 KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
        EXPECT_EQ(std::memcmp(data.data() + 40, header, 16), 0);
        for (int channel = 0; channel < 2; ++channel) {
            KSPROPERTY_STEPPING_LONG range;
            std::memcpy(&range, data.data() + 56 + 16 * channel, sizeof range);
            EXPECT_EQ(range.SteppingDelta, 0x8000u);
            EXPECT_EQ(range.Bounds.SignedMinimum, -127 * kDb);
            EXPECT_EQ(range.Bounds.SignedMaximum, 0);
        }
    });
}

class ControlChangeTest : public NodeControlsTest {
  protected:
    // An event of `node` enabled on its own handle with its own event.
    struct Client {
        HANDLE filter;
        HANDLE event;
        KSEVENTDATA data;
    };
    Client Enable(ULONG node) {
        Client client{OpenFilter(FindInterfaces(KSCATEGORY_AUDIOCONTROL).at(0)),
                      CreateEventA(nullptr, FALSE, FALSE, nullptr),
                      {}};
        client.data.NotificationType = KSEVENTF_EVENT_HANDLE;
        client.data.EventHandle.Event = client.event;
        const KSE_NODE enable = {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                  KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                                 node,
                                 0};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(client.filter, IOCTL_KS_ENABLE_EVENT,
                                    const_cast<KSE_NODE*>(&enable), sizeof enable, &client.data,
                                    sizeof client.data, &bytes, nullptr))
            << GetLastError();
        return client;
    }
    static bool Signalled(const Client& client) {
        return WaitForSingleObject(client.event, 0) == WAIT_OBJECT_0;
    }
};

TEST_F(ControlChangeTest, ADeviceChangeSignalsTheNodesItConcernsAndOnlyWhileEnabled) {
    std::vector<Client> clients;
    enum { kDacVolume, kDacMute, kAdcVolume, kMux };
    User([&] {
        for (ULONG node : {DacVolume(), DacMute(), AdcVolume(), Mux()}) {
            clients.push_back(Enable(node));
        }
    });
    struct Row {
        std::vector<UCHAR> words;
        bool signalled[4];
    };
    const Row rows[] = {
        // The DAC unit changed: both its nodes hear of it, nobody else.
        {{0x80, dd::kPlaybackFeatureUnitId}, {true, true, false, false}},
        {{0x80, dd::kInputSelectorId}, {false, false, false, true}},
        // The whole function: every node.
        {{0x80, 0x00}, {true, true, true, true}},
        // A terminal: node events carry no pin, so none of them.
        {{0x80, dd::kHeadphoneTerminalId}, {false, false, false, false}},
        // No change pending, an entity the device lacks, a streaming endpoint.
        {{0x00, dd::kPlaybackFeatureUnitId, 0x80, 77, 0x82, 1}, {false, false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.words[0]) << " " << int(row.words[1]));
        DeviceReports(row.words);
        User([&] {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(Signalled(clients[i]), row.signalled[i]) << i;
        });
    }
    User([&] {
        // The driver's own sets are no change on the device.
        EXPECT_TRUE(SetVolume(DacVolume(), 0, -kDb).ok);
        EXPECT_FALSE(Signalled(clients[kDacVolume]));
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(clients[kDacVolume].filter, IOCTL_KS_DISABLE_EVENT,
                                    &clients[kDacVolume].data, sizeof(KSEVENTDATA), nullptr, 0,
                                    &bytes, nullptr));
    });
    DeviceReports({0x80, dd::kPlaybackFeatureUnitId});
    User([&] {
        EXPECT_FALSE(Signalled(clients[kDacVolume]));
        EXPECT_TRUE(Signalled(clients[kDacMute]));
        for (Client& client : clients) {
            EXPECT_TRUE(CloseHandle(client.filter));
            EXPECT_TRUE(CloseHandle(client.event));
        }
    });
    // With every filter closed the change reaches nobody, and nothing is left behind.
    DeviceReports({0x80, 0x00});
}

TEST_F(ControlChangeTest, AnEventNeedsANode) {
    User([&] {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        KSEVENTDATA data{};
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = event;
        DWORD bytes = 0;
        // The filter itself has no control-change event; a node request needs a node.
        KSE_NODE enable = {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                            KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                           0xFFFFFFFF,
                           0};
        EXPECT_FALSE(DeviceIoControl(filter_, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data,
                                     sizeof data, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(CloseHandle(event));
    });
}

// A change the device reports makes the unit read its controls again, and the DAC's
// stored volume follows what the device now has.
TEST_F(ControlChangeTest, AfterAReportedChangeTheVolumeAnswersWhatTheDeviceHas) {
    User([&] { EXPECT_TRUE(SetVolume(DacVolume(), -1, -3 * kDb).ok); });
    // The device turns its own volume: as if a knob had moved, then says so.
    Ok(machine_.Run([&] {
        std::int16_t word = -20 * 256;
        UCHAR bytes[2];
        std::memcpy(bytes, &word, 2);
        for (USHORT channel = 1; channel <= 2; ++channel) {
            ASSERT_TRUE(NT_SUCCESS(Driver()->GetUsbDevice()->ClassInterfaceRequest(
                1, static_cast<USHORT>(0x0200 | channel), (dd::kPlaybackFeatureUnitId << 8) | 1,
                bytes, 2, nullptr, RequestDirection::kHostToDevice)));
        }
    }));
    User([&] { EXPECT_EQ(GetVolume(DacVolume(), 0), -3 * kDb) << "nothing reported yet"; });
    DeviceReports({0x80, dd::kPlaybackFeatureUnitId});
    User([&] {
        EXPECT_EQ(GetVolume(DacVolume(), 0), -20 * kDb);
        EXPECT_EQ(GetVolume(DacVolume(), 1), -20 * kDb);
    });
}

// A change the device reported is followed by the pair however the unit came to read
// it again: a power-down on the way to sleep, or a mute hold, reads the unit first.
TEST_F(ControlChangeTest, ThePairFollowsAReportedChangeReadOnTheWayToSleepOrByAMuteHold) {
    const struct {
        const char* what;
        std::function<void()> readsTheUnit;
    } rows[] = {
        {"sleep",
         [&] {
             Ok(machine_.Sleep());
             Ok(machine_.Resume());
         }},
        {"mute hold",
         [&] {
             HoldDacMute(true);
             HoldDacMute(false);
         }},
    };
    std::int16_t level = -20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        User([&] { EXPECT_TRUE(SetVolume(DacVolume(), -1, -3 * kDb).ok); });
        DeviceSetsVolume(static_cast<std::int16_t>(level * 256));
        DeviceReports({0x80, dd::kPlaybackFeatureUnitId});
        row.readsTheUnit();
        User([&] {
            EXPECT_EQ(GetVolume(DacVolume(), 0), level * kDb);
            EXPECT_EQ(GetVolume(DacVolume(), 1), level * kDb);
        });
        level -= 10;
    }
}

// The device with a front panel: what the user does on it reaches the client through
// the status endpoint the driver keeps reading.
class FrontPanelTest : public ControlChangeTest {
  protected:
    static constexpr platform::VirtualTime kKnobAt = platform::kSecond;
    static constexpr platform::VirtualTime kButtonAt = 2 * platform::kSecond;
    // The status endpoint is polled every 1 ms.
    static constexpr platform::VirtualTime kInterval = platform::kMillisecond;

    FrontPanelTest() { plugged_ = &panel_; }

    sim::AudioDevice panel_{{.speed = platform::UsbSpeed::kHigh,
                             .frontPanel = sim::FrontPanelPlan{{{kKnobAt, -20.0}}, {kButtonAt}}}};
};

TEST_F(FrontPanelTest, AKnobTurnAndAButtonPressReachTheClientWithinOneInterval) {
    ASSERT_LT(machine_.Now(), kKnobAt);
    User([&] {
        Client volume = Enable(DacVolume());
        Client mute = Enable(DacMute());
        Client capture = Enable(AdcVolume());
        EXPECT_EQ(WaitForSingleObject(volume.event, 5000), WAIT_OBJECT_0);
        const platform::VirtualTime heard = machine_.Now();
        EXPECT_GE(heard, kKnobAt);
        EXPECT_LE(heard, kKnobAt + kInterval);
        // The whole unit changed; its other node's event follows in the same pass.
        EXPECT_EQ(WaitForSingleObject(mute.event, 1), WAIT_OBJECT_0);
        EXPECT_FALSE(Signalled(capture));
        EXPECT_EQ(GetVolume(DacVolume(), 0), -20 * kDb);
        EXPECT_EQ(GetVolume(DacVolume(), 1), -20 * kDb);

        EXPECT_EQ(WaitForSingleObject(mute.event, 5000), WAIT_OBJECT_0);
        EXPECT_LE(machine_.Now(), kButtonAt + kInterval);
        LONG on = 0;
        EXPECT_TRUE(Channel(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, DacMute(), 0, &on).ok);
        EXPECT_EQ(on, 1);
        for (Client* client : {&volume, &mute, &capture}) {
            EXPECT_TRUE(CloseHandle(client->filter));
            EXPECT_TRUE(CloseHandle(client->event));
        }
        EXPECT_TRUE(CloseHandle(filter_));
    });
    EXPECT_EQ(panel_.Panel()->WordsSent(), 2u);
    // The knob's level is what the driver keeps for the next start.
    Ok(machine_.Unplug());
    Ok(machine_.Advance(0));
    EXPECT_EQ(StoredVolume("DacVol_0"), -20 * kDb);
    EXPECT_EQ(StoredVolume("DacVol_1"), -20 * kDb);
    EXPECT_EQ(DriverPool(), 0u) << machine_.kernel().pool().LeakReport();
}

// A rebalance stops the device and starts it again on a new audio function: the filter
// opened before it and one opened after it both reach the device, and the knob turned
// after it reaches an event enabled after it.
TEST_F(FrontPanelTest, AfterARebalanceEveryFilterReachesTheNewFunctionAndHearsThePanel) {
    Ok(machine_.Run([&] { machine_.pnp().Rebalance(Audio()); }));
    ASSERT_LT(machine_.Now(), kKnobAt);
    User([&] {
        HANDLE after = OpenFilter(FindInterfaces(KSCATEGORY_AUDIOCONTROL).at(0));
        ASSERT_NE(after, INVALID_HANDLE_VALUE);
        for (const auto& [handle, level] : {std::pair{after, -6 * kDb}, {filter_, -9 * kDb}}) {
            filter_ = handle;
            EXPECT_TRUE(SetVolume(DacVolume(), -1, level).ok);
            EXPECT_EQ(DeviceVolume(dd::kPlaybackFeatureUnitId, 1), level / 256);
            EXPECT_EQ(GetVolume(DacVolume(), 1), level);
        }
        Client volume = Enable(DacVolume());
        EXPECT_EQ(WaitForSingleObject(volume.event, 5000), WAIT_OBJECT_0);
        EXPECT_LE(machine_.Now(), kKnobAt + kInterval);
        EXPECT_EQ(GetVolume(DacVolume(), 0), -20 * kDb);
        for (HANDLE handle : {after, volume.filter, volume.event}) EXPECT_TRUE(CloseHandle(handle));
    });
    Ok(machine_.Run([&] {
        // One factory for the device, however often it started.
        PKSDEVICE device = KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice);
        EXPECT_EQ(KsGetNextSibling(KsGetFirstChild(device)), nullptr);
    }));
}

// Removal cancels the pending read and frees what it held.
TEST_F(FrontPanelTest, TheReadIsPendingWhileStartedAndCancelledAtRemoval) {
    Ok(machine_.Advance(10 * platform::kMillisecond));
    Ok(machine_.Run([&] { EXPECT_TRUE(Driver()->GetStatusEndpoint().Reading()); }));
    User([&] { EXPECT_TRUE(CloseHandle(filter_)); });
    Ok(machine_.Unplug());
    Ok(machine_.Advance(10 * platform::kMillisecond));
    EXPECT_EQ(DriverPool(), 0u) << machine_.kernel().pool().LeakReport();
}

// A sleep and a resume before the turn leave the read pending: the turn still arrives.
TEST_F(FrontPanelTest, TheReadOutlivesASleep) {
    Ok(machine_.Sleep());
    Ok(machine_.Resume());
    User([&] {
        Client volume = Enable(DacVolume());
        EXPECT_EQ(WaitForSingleObject(volume.event, 5000), WAIT_OBJECT_0);
        EXPECT_LE(machine_.Now(), kKnobAt + kInterval);
        EXPECT_EQ(GetVolume(DacVolume(), 1), -20 * kDb);
        EXPECT_TRUE(CloseHandle(volume.filter));
        EXPECT_TRUE(CloseHandle(volume.event));
    });
}

// Clients enable and disable events, and close their handles, while the driver signals
// a knob that turns every millisecond: a disable that meets a signal in flight takes the
// entry off safely, and nothing is left behind. Under KALDRIT_STRESS_SEED the two meet
// at many more points.
class BusyKnobTest : public FrontPanelTest {
  protected:
    static constexpr int kTurns = 200;
    BusyKnobTest() {
        sim::FrontPanelPlan plan;
        for (int i = 0; i < kTurns; ++i) {
            plan.knob.push_back({kKnobAt + i * kInterval, -(i % 40) * 1.0});
        }
        busy_.emplace(sim::AudioDeviceOptions{.speed = platform::UsbSpeed::kHigh,
                                              .frontPanel = std::move(plan)});
        plugged_ = &*busy_;
    }
    std::optional<sim::AudioDevice> busy_;
};

TEST_F(BusyKnobTest, DisablingAndClosingWhileEventsAreSignalledLeavesNothingBehind) {
    User([&] {
        Client steady = Enable(DacVolume());
        int heard = 0;
        while (machine_.Now() < kKnobAt + kTurns * kInterval) {
            Client client = Enable(DacVolume());
            // Two intervals: one whole interval lies inside, whichever of a time-out and a
            // change at the same instant runs first.
            if (WaitForSingleObject(client.event, 2) == WAIT_OBJECT_0) ++heard;
            DWORD bytes = 0;
            EXPECT_TRUE(DeviceIoControl(client.filter, IOCTL_KS_DISABLE_EVENT, &client.data,
                                        sizeof client.data, nullptr, 0, &bytes, nullptr));
            EXPECT_TRUE(CloseHandle(client.filter));
            EXPECT_TRUE(CloseHandle(client.event));
            // Half the time a handle goes with its event still enabled.
            if (heard % 2 == 0) {
                Client left = Enable(DacMute());
                EXPECT_TRUE(CloseHandle(left.filter));
                EXPECT_TRUE(CloseHandle(left.event));
            }
        }
        EXPECT_GT(heard, 0);
        EXPECT_TRUE(Signalled(steady));
        EXPECT_TRUE(CloseHandle(steady.filter));
        EXPECT_TRUE(CloseHandle(steady.event));
        EXPECT_TRUE(CloseHandle(filter_));
    });
    Ok(machine_.Unplug());
    Ok(machine_.Advance(0));
    EXPECT_EQ(DriverPool(), 0u) << machine_.kernel().pool().LeakReport();
}

}  // namespace
