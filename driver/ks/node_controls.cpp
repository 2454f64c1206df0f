// Volume, mute and mux nodes, and their control-change event. Each handler reports what
// it produced (or the size it needs) in IoStatus.Information.
#include "driver/ks/node_controls.h"

#include <cstring>

#include "driver/ks/filter_factory.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/feature_cache.h"
#include "driver/usb/feature_unit.h"
#include "platform/usb/usb_audio.h"

namespace {

// A node property's channel -1 addresses the unit's master channel.
constexpr LONG kMasterChannel = -1;
// The selector a selector unit's one control goes by.
constexpr ULONG kSelectorControl = 0;

constexpr ULONG kReadWrite =
    KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
// A description, its members header and one stepped range per channel.
constexpr ULONG kDescriptionBytes = sizeof(KSPROPERTY_DESCRIPTION);
constexpr ULONG kRangesHeadBytes = kDescriptionBytes + sizeof(KSPROPERTY_MEMBERSHEADER);
constexpr ULONG RangesBytes(ULONG channels) {
    return kRangesHeadBytes + channels * sizeof(KSPROPERTY_STEPPING_LONG);
}

ULONG OutputLength(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

// The node a request names, or null when the filter has none of that id.
const TopologyNode* NodeOf(PIRP irp, PKSIDENTIFIER request) {
    AudioFilter* filter = AudioFilter::FromIrp(irp);
    if (filter == nullptr) return nullptr;
    const ULONG id = reinterpret_cast<const KSP_NODE*>(request)->NodeId;
    const TopologyNode* node = filter->Factory()->GetTopology().Node(id);
    return node != nullptr && node->entity != nullptr ? node : nullptr;
}

LONG ChannelOf(PKSIDENTIFIER request) {
    return reinterpret_cast<const KSNODEPROPERTY_AUDIO_CHANNEL*>(request)->Channel;
}

bool ValidChannel(const TopologyNode& node, LONG channel) {
    return channel == kMasterChannel ||
           (channel >= 0 && static_cast<ULONG>(channel) < node.channelCount);
}

NTSTATUS Done(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Information = information;
    return status;
}

NTSTATUS GetWord(AudioEntity* entity, ULONG request, ULONG selector, ULONG channel, LONG* value) {
    ULONG returned = 0;
    return entity->GetControl(request, selector, channel, value, sizeof *value, &returned);
}

// The current value of the master channel's `selector` as the answer: 4 bytes.
NTSTATUS AnswerCurrent(PIRP irp, AudioEntity* entity, ULONG selector, PVOID data) {
    LONG value = 0;
    const NTSTATUS status = GetWord(entity, kControlCurrent, selector, 0, &value);
    if (!NT_SUCCESS(status)) return Done(irp, status, 0);
    std::memcpy(data, &value, sizeof value);
    return Done(irp, STATUS_SUCCESS, sizeof value);
}

// The flags a client's set carries: a feature unit whose mute a stream holds keeps
// the device muted and only remembers a mute; every other control still reaches the
// device.
ULONG SetFlags(AudioEntity* entity, ULONG selector) {
    if (entity->Subtype() == usb_audio::FEATURE_UNIT && selector == usb_audio::FU_MUTE_CONTROL) {
        return static_cast<FeatureUnit*>(entity)->ClientSetFlags();
    }
    return kSendToDevice | kStoreInCache;
}

NTSTATUS SetWord(AudioEntity* entity, ULONG selector, ULONG channel, LONG value) {
    return entity->SetControl(kControlCurrent, selector, channel, &value, sizeof value,
                              SetFlags(entity, selector));
}

// The volume pair belongs to the DAC's feature unit, channels 1 and 2 (0-based 0 and
// 1, and the master, which stands for both). Every other unit and channel is answered
// from the unit's own cache.
bool HasPairEntry(const TopologyNode& node, LONG channel) {
    return node.entity->Id() == kDacFeatureUnitId &&
           node.entity->Subtype() == usb_audio::FEATURE_UNIT && channel < 2;
}
ULONG PairIndex(LONG channel) {
    return channel == 1 ? 1 : 0;
}

// When the device reported a change of the DAC unit (its front panel), the unit reads
// its controls again, and the pair takes the device's volume, so clients and the
// registry see what the device now plays at.
void FollowDevice(AudioFunction* function, AudioEntity* unit) {
    if (unit->Id() == kDacFeatureUnitId && unit->Subtype() == usb_audio::FEATURE_UNIT) {
        function->FollowDacVolume();
    }
}

AudioFunction* FunctionOf(PIRP irp) {
    return AudioFilter::FromIrp(irp)->Function();
}

// A level on the device's grid, half a step below: resolution * ((level - resolution /
// 2) / resolution), both divisions truncating toward zero. In 64 bits, so the lowest
// levels cannot overflow on the way.
LONG OnGrid(LONG level, LONG resolution) {
    const LONGLONG step = resolution;
    return static_cast<LONG>(step * ((level - step / 2) / step));
}

void PutDescription(PVOID data, ULONG access, ULONG size, const GUID& typeSet, ULONG type,
                    ULONG memberLists) {
    KSPROPERTY_DESCRIPTION description = {};
    description.AccessFlags = access;
    description.DescriptionSize = size;
    description.PropTypeSet = {typeSet, type, 0};
    description.MembersListCount = memberLists;
    std::memcpy(data, &description, sizeof description);
}

void PutMembersHeader(PVOID data, ULONG count) {
    const KSPROPERTY_MEMBERSHEADER header = {KSPROPERTY_MEMBER_STEPPEDRANGES,
                                             sizeof(KSPROPERTY_STEPPING_LONG), count,
                                             KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    std::memcpy(static_cast<UCHAR*>(data) + kDescriptionBytes, &header, sizeof header);
}

// The short answer every basic support gives a buffer too small for a description:
// the access flags alone.
bool ShortSupport(PIRP irp, PVOID data, ULONG output, NTSTATUS* status) {
    if (output >= kDescriptionBytes) return false;
    if (output < sizeof(ULONG)) {
        *status = Done(irp, STATUS_INVALID_PARAMETER, output);
        return true;
    }
    std::memcpy(data, &kReadWrite, sizeof kReadWrite);
    *status = Done(irp, STATUS_SUCCESS, sizeof(ULONG));
    return true;
}

}  // namespace

// --- volume ---

NTSTATUS GetVolume(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG output = OutputLength(irp);
    const TopologyNode* node = NodeOf(irp, request);
    const LONG channel = ChannelOf(request);
    if (node == nullptr || !ValidChannel(*node, channel)) {
        return Done(irp, STATUS_INVALID_PARAMETER, output);
    }
    if (output < sizeof(LONG)) return Done(irp, STATUS_BUFFER_TOO_SMALL, sizeof(LONG));
    FollowDevice(FunctionOf(irp), node->entity);
    const ULONG usbChannel = channel == kMasterChannel ? 0 : static_cast<ULONG>(channel) + 1;
    LONG level = 0;
    const NTSTATUS status =
        GetWord(node->entity, kControlCurrent, usb_audio::FU_VOLUME_CONTROL, usbChannel, &level);
    if (!NT_SUCCESS(status)) return Done(irp, status, sizeof(LONG));
    if (HasPairEntry(*node, channel)) level = FunctionOf(irp)->volume[PairIndex(channel)];
    std::memcpy(data, &level, sizeof level);
    return Done(irp, STATUS_SUCCESS, sizeof(LONG));
}

NTSTATUS SetVolume(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG length = OutputLength(irp);
    const TopologyNode* node = NodeOf(irp, request);
    const LONG channel = ChannelOf(request);
    if (node == nullptr || !ValidChannel(*node, channel) || length < sizeof(LONG)) {
        return Done(irp, STATUS_INVALID_PARAMETER, length);
    }
    AudioEntity* unit = node->entity;
    AudioFunction* function = FunctionOf(irp);
    FollowDevice(function, unit);
    constexpr ULONG kVolume = usb_audio::FU_VOLUME_CONTROL;
    const ULONG first = channel == kMasterChannel ? 1 : static_cast<ULONG>(channel) + 1;

    LONG level = 0;
    std::memcpy(&level, data, sizeof level);
    bool clamped = false;
    LONG pairLevel = 0;
    LONG minimum = 0;
    LONG maximum = 0;
    LONG resolution = 0;
    if (NT_SUCCESS(GetWord(unit, kControlMinimum, kVolume, first, &minimum)) &&
        NT_SUCCESS(GetWord(unit, kControlMaximum, kVolume, first, &maximum)) &&
        NT_SUCCESS(GetWord(unit, kControlResolution, kVolume, first, &resolution))) {
        // Silence lies below every range and is no level to put on a grid: it goes to
        // the device as it is.
        if (level != feature_wire::kSilence) {
            if (level > maximum) {
                level = maximum;
            } else if (level < minimum) {
                level = minimum;
            }
        }
        clamped = true;
        pairLevel = level;
        // A unit that claims no step (or a negative one) has no grid to round to.
        if (level != feature_wire::kSilence && resolution > 0) level = OnGrid(level, resolution);
        std::memcpy(data, &level, sizeof level);
    }

    // The master sets channel 1, then channel 2. The pair keeps a channel's clamped
    // level only when the device took it, and the answer is the first refusal: a
    // client never hears of success for a level the device does not play.
    const ULONG last = channel == kMasterChannel ? 2 : first;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG c = first; c <= last; ++c) {
        const NTSTATUS set = SetWord(unit, kVolume, c, level);
        if (NT_SUCCESS(set) && clamped && HasPairEntry(*node, channel)) {
            function->volume[c - 1] = pairLevel;
        }
        if (NT_SUCCESS(status)) status = set;
    }
    return Done(irp, status, length);
}

NTSTATUS VolumeSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG output = OutputLength(irp);
    const TopologyNode* node = NodeOf(irp, request);
    if (node == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, output);
    NTSTATUS status = STATUS_SUCCESS;
    if (ShortSupport(irp, data, output, &status)) return status;
    const ULONG channels = node->channelCount;
    const ULONG size = RangesBytes(channels);
    PutDescription(data, kReadWrite, size, KSPROPTYPESETID_General, VT_I4, 1);
    if (output < size) return Done(irp, STATUS_SUCCESS, kDescriptionBytes);
    PutMembersHeader(data, channels);
    auto* ranges =
        reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(static_cast<UCHAR*>(data) + kRangesHeadBytes);
    constexpr ULONG kVolume = usb_audio::FU_VOLUME_CONTROL;
    for (ULONG c = 1; c <= channels; ++c) {
        KSPROPERTY_STEPPING_LONG& range = ranges[c - 1];
        LONG word = 0;
        // A query that fails leaves its field as the caller's buffer had it.
        if (NT_SUCCESS(GetWord(node->entity, kControlResolution, kVolume, c, &word))) {
            range.SteppingDelta = static_cast<ULONG>(word);
        }
        range.Reserved = 0;
        if (NT_SUCCESS(GetWord(node->entity, kControlMinimum, kVolume, c, &word))) {
            range.Bounds.SignedMinimum = word;
        }
        if (NT_SUCCESS(GetWord(node->entity, kControlMaximum, kVolume, c, &word))) {
            range.Bounds.SignedMaximum = word;
        }
    }
    return Done(irp, STATUS_SUCCESS, size);
}

// --- mute: served on channel 0 only, which the unit's master channel answers ---

NTSTATUS GetMute(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG output = OutputLength(irp);
    const TopologyNode* node = NodeOf(irp, request);
    if (node == nullptr || ChannelOf(request) != 0) {
        return Done(irp, STATUS_INVALID_PARAMETER, output);
    }
    if (output < sizeof(LONG)) return Done(irp, STATUS_BUFFER_TOO_SMALL, sizeof(LONG));
    FollowDevice(FunctionOf(irp), node->entity);
    return AnswerCurrent(irp, node->entity, usb_audio::FU_MUTE_CONTROL, data);
}

NTSTATUS SetMute(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG length = OutputLength(irp);
    const TopologyNode* node = NodeOf(irp, request);
    if (node == nullptr || ChannelOf(request) != 0 || length < sizeof(LONG)) {
        return Done(irp, STATUS_INVALID_PARAMETER, length);
    }
    FollowDevice(FunctionOf(irp), node->entity);
    LONG on = 0;
    std::memcpy(&on, data, sizeof on);
    on = on < 0 ? 0 : (on >= 1 ? 1 : 0);
    return Done(irp, SetWord(node->entity, usb_audio::FU_MUTE_CONTROL, 0, on), length);
}

NTSTATUS MuteSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG output = OutputLength(irp);
    if (NodeOf(irp, request) == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, output);
    NTSTATUS status = STATUS_SUCCESS;
    if (ShortSupport(irp, data, output, &status)) return status;
    const ULONG size = RangesBytes(1);
    PutDescription(data, kReadWrite, size, KSPROPTYPESETID_General, VT_BOOL, 1);
    if (output < size) return Done(irp, STATUS_SUCCESS, kDescriptionBytes);
    PutMembersHeader(data, 1);
    const KSPROPERTY_STEPPING_LONG range = {1, 0, {{0, 1}}};
    std::memcpy(static_cast<UCHAR*>(data) + kRangesHeadBytes, &range, sizeof range);
    return Done(irp, STATUS_SUCCESS, size);
}

// --- mux: the selector unit's input, from 1 ---

NTSTATUS GetMuxSource(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG output = OutputLength(irp);
    const TopologyNode* node = NodeOf(irp, request);
    if (node == nullptr) return Done(irp, STATUS_INVALID_PARAMETER, output);
    if (output < sizeof(ULONG)) return Done(irp, STATUS_BUFFER_OVERFLOW, sizeof(ULONG));
    return AnswerCurrent(irp, node->entity, kSelectorControl, data);
}

NTSTATUS SetMuxSource(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG length = OutputLength(irp);
    const TopologyNode* node = NodeOf(irp, request);
    if (node == nullptr || length < sizeof(ULONG)) {
        return Done(irp, STATUS_INVALID_PARAMETER, length);
    }
    LONG input = 0;
    std::memcpy(&input, data, sizeof input);
    return Done(irp, SetWord(node->entity, kSelectorControl, 0, input), length);
}

NTSTATUS MuxSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
    const ULONG output = OutputLength(irp);
    if (NodeOf(irp, request) == nullptr || request->Id != KSPROPERTY_AUDIO_MUX_SOURCE) {
        return Done(irp, STATUS_INVALID_PARAMETER, output);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShortSupport(irp, data, output, &status)) return status;
    PutDescription(data, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, kDescriptionBytes, GUID_NULL, 0,
                   0);
    return Done(irp, STATUS_SUCCESS, kDescriptionBytes);
}

// --- the control-change event ---

NTSTATUS AddControlChangeEvent(PIRP irp, PKSEVENTDATA, PKSEVENT_ENTRY entry) {
    PKSFILTER ksFilter = KsGetFilterFromIrp(irp);
    AudioFilter* filter = AudioFilter::FromIrp(irp);
    const ULONG nodeId = KsGetNodeIdFromIrp(irp);
    if (ksFilter == nullptr || filter == nullptr || nodeId == 0xFFFFFFFF ||
        filter->Factory()->GetTopology().Node(nodeId) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* extra = reinterpret_cast<ControlChangeEntryData*>(entry + 1);
    extra->pinId = 0xFFFFFFFF;
    extra->nodeId = nodeId;
    KsAddEvent(ksFilter, entry);
    return STATUS_SUCCESS;
}

void RemoveControlChangeEvent(PFILE_OBJECT, PKSEVENT_ENTRY entry) {
    RemoveEntryList(&entry->ListEntry);
}

static_assert(sizeof(ControlChangeEntryData) == kControlChangeEntryBytes);
