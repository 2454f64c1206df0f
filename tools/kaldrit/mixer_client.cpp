/*
 * Drives a KS audio-control filter from user mode. The constructor opens the first device path
 * listed under KSCATEGORY_AUDIOCONTROL, and every later query goes through Property, a thin
 * wrapper over IOCTL_KS_PROPERTY on that one handle. Controls reads the topology node list and
 * keeps the volume, mute and mux nodes; it fetches per-channel volume ranges through basic support
 * and then values through Refresh, while Set writes one value back. ControlChangeWatch enables a
 * control-change event per control on the same handle and keeps the KSEVENTDATA so its destructor
 * can disable each one; it holds a reference, so the filter must outlive it.
 */
#include "tools/kaldrit/mixer_client.h"

#include <cmath>
#include <cstring>

#include "platform/ks/ks.h"
#include "platform/ks/ks_topology.h"
#include "platform/win32/sync.h"
#include "tools/kaldrit/ks_filters.h"

namespace kaldrit {
namespace {

// KS volume levels are fixed-point dB with 16 fractional bits, so -6 dB is -6 * 65536 = -393216
// units.
constexpr double kKsPerDb = 65536.0;
// Room for the description, the members header and the ranges of this many channels.
constexpr ULONG kMostChannels = 32;
// The basic-support reply buffer has this fixed size, and Controls reads at most kMostChannels
// ranges from it, ignoring any further members the filter reports.
constexpr DWORD kSupportBytes = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                                kMostChannels * sizeof(KSPROPERTY_STEPPING_LONG);

// Builds a node-scoped audio property request: the property id follows the control's kind, and
// KSPROPERTY_TYPE_TOPOLOGY makes the driver use `control.node`. `channel` fills the channel field
// (-1 is passed for basic support), and both reserved fields stay 0.
KSNODEPROPERTY_AUDIO_CHANNEL ChannelRequest(const MixerControl& control, LONG channel,
                                            ULONG flags) {
    const ULONG id = control.kind == ControlKind::kVolume ? KSPROPERTY_AUDIO_VOLUMELEVEL
                     : control.kind == ControlKind::kMute ? KSPROPERTY_AUDIO_MUTE
                                                          : KSPROPERTY_AUDIO_MUX_SOURCE;
    return {
        {{KSPROPSETID_Audio, id, flags | KSPROPERTY_TYPE_TOPOLOGY}, control.node, 0}, channel, 0};
}

}  // namespace

// The listings print these names; "?" is returned only for a value outside the enum.
std::string_view KindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::kVolume:
            return "volume";
        case ControlKind::kMute:
            return "mute";
        case ControlKind::kMux:
            return "mux";
    }
    return "?";
}

double KsToDb(LONG level) {
    return level / kKsPerDb;
}
// Rounds to the nearest KS unit and clamps into LONG's range before the cast. For example, -6.5 dB
// becomes -425984, while -1e9 dB clamps to INT32_MIN, which is also kKsSilence.
LONG DbToKs(double db) {
    const double level = std::round(db * kKsPerDb);
    if (level <= INT32_MIN) return INT32_MIN;
    if (level >= INT32_MAX) return INT32_MAX;
    return static_cast<LONG>(level);
}

// Takes the path of the first matching interface across all filters found; the path.empty() test
// skips later matches. The handle is opened without sharing or overlapped I/O, so each Property
// call blocks until the driver answers. With no match, or if CreateFileA fails, handle_ stays
// INVALID_HANDLE_VALUE and Ok() is false.
MixerFilter::MixerFilter() {
    std::string path;
    for (const KsFilterFound& filter : FindKsFilters()) {
        for (const KsInterface& interface : filter.interfaces) {
            if (path.empty() && interface.category->guid == KSCATEGORY_AUDIOCONTROL) {
                path = interface.path;
            }
        }
    }
    if (path.empty()) return;
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
}

MixerFilter::~MixerFilter() {
    if (handle_ != INVALID_HANDLE_VALUE) (void)CloseHandle(handle_);
}

// Returns DeviceIoControl's success. `bytes` receives the byte count the driver reports, and may
// be null when the caller has no use for it.
bool MixerFilter::Property(const void* request, DWORD requestBytes, void* data, DWORD dataBytes,
                           DWORD* bytes) {
    DWORD ignored = 0;
    return DeviceIoControl(handle_, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestBytes,
                           data, dataBytes, bytes != nullptr ? bytes : &ignored, nullptr);
}

std::vector<MixerControl> MixerFilter::Controls() {
    std::vector<MixerControl> controls;
    const KSPROPERTY nodes = {KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
    DWORD bytes = 0;
    (void)Property(&nodes, sizeof nodes, nullptr, 0, &bytes);  // learns the size
    // The unbuffered call above only reports the needed size in `bytes`. A reply shorter than the
    // KSMULTIPLE_ITEM header is treated as a filter with no nodes.
    if (bytes < sizeof(KSMULTIPLE_ITEM)) return controls;
    std::vector<UCHAR> list(bytes);
    if (!Property(&nodes, sizeof nodes, list.data(), bytes, &bytes)) return controls;
    const DWORD listBytes = bytes;
    KSMULTIPLE_ITEM header;
    // The reply is a KSMULTIPLE_ITEM followed by one GUID per node, and node ids are indexes into
    // that array. memcpy reads from the byte buffer without assuming alignment.
    std::memcpy(&header, list.data(), sizeof header);
    for (ULONG node = 0; node < header.Count; ++node) {
        const std::size_t at = sizeof header + node * sizeof(GUID);
        // Stops at the bytes actually returned, even if Count claims more nodes.
        if (at + sizeof(GUID) > listBytes) break;
        GUID type;
        std::memcpy(&type, list.data() + at, sizeof type);
        MixerControl control;
        control.node = node;
        if (type == KSNODETYPE_VOLUME) {
            control.kind = ControlKind::kVolume;
        } else if (type == KSNODETYPE_MUTE) {
            control.kind = ControlKind::kMute;
        } else if (type == KSNODETYPE_MUX) {
            control.kind = ControlKind::kMux;
        } else {
            // Other node types are skipped, so node numbers in the result can have gaps.
            continue;
        }
        if (control.kind == ControlKind::kVolume) {
            // Basic support on channel -1 answers with a KSPROPERTY_DESCRIPTION, then a
            // KSPROPERTY_MEMBERSHEADER whose MembersCount gives the channels, then one
            // KSPROPERTY_STEPPING_LONG per channel. A failed or short reply leaves ranges empty,
            // and Refresh then reads zero volume channels.
            std::vector<UCHAR> support(kSupportBytes);
            const KSNODEPROPERTY_AUDIO_CHANNEL request =
                ChannelRequest(control, -1, KSPROPERTY_TYPE_BASICSUPPORT);
            if (Property(&request, sizeof request, support.data(), kSupportBytes, &bytes) &&
                bytes >= sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER)) {
                KSPROPERTY_MEMBERSHEADER members;
                std::memcpy(&members, support.data() + sizeof(KSPROPERTY_DESCRIPTION),
                            sizeof members);
                const std::size_t first =
                    sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
                for (ULONG c = 0; c < members.MembersCount && c < kMostChannels; ++c) {
                    // Each range is taken only if it lies wholly within the bytes returned.
                    if (first + (c + 1) * sizeof(KSPROPERTY_STEPPING_LONG) > bytes) break;
                    KSPROPERTY_STEPPING_LONG range;
                    std::memcpy(&range, support.data() + first + c * sizeof range, sizeof range);
                    control.ranges.push_back({range.Bounds.SignedMinimum,
                                              range.Bounds.SignedMaximum, range.SteppingDelta});
                }
            }
        }
        // Values are read here, so each control comes back already filled.
        Refresh(control);
        controls.push_back(std::move(control));
    }
    return controls;
}

void MixerFilter::Refresh(MixerControl& control) {
    control.values.clear();
    // A volume reads one value per range found, so a two-channel volume sends gets on channels 0
    // and 1; mute and mux read exactly one value.
    const std::size_t count = control.kind == ControlKind::kVolume ? control.ranges.size() : 1;
    for (std::size_t c = 0; c < count; ++c) {
        // Mute answers on channel 0 only, the mux takes none.
        const KSNODEPROPERTY_AUDIO_CHANNEL request =
            ChannelRequest(control, static_cast<LONG>(c), KSPROPERTY_TYPE_GET);
        // The mux request is sent as a bare KSNODEPROPERTY, leaving the channel field off.
        const DWORD requestBytes =
            control.kind == ControlKind::kMux ? sizeof(KSNODEPROPERTY) : sizeof request;
        LONG value = 0;
        DWORD bytes = 0;
        // Only an exact LONG-sized answer counts. Anything else is stored as nullopt, so each
        // value keeps its channel's position.
        if (Property(&request, requestBytes, &value, sizeof value, &bytes) &&
            bytes == sizeof value) {
            control.values.emplace_back(value);
        } else {
            control.values.emplace_back(std::nullopt);
        }
    }
}

// A volume passes `channel` through (-1 for every channel), while mute and mux always use channel
// 0. On failure GetLastError is read right after the call, and `error` must then be non-null.
bool MixerFilter::Set(const MixerControl& control, LONG channel, LONG value, DWORD* error) {
    const KSNODEPROPERTY_AUDIO_CHANNEL request = ChannelRequest(
        control, control.kind == ControlKind::kVolume ? channel : 0, KSPROPERTY_TYPE_SET);
    const DWORD requestBytes =
        control.kind == ControlKind::kMux ? sizeof(KSNODEPROPERTY) : sizeof request;
    if (Property(&request, requestBytes, &value, sizeof value, nullptr)) return true;
    *error = GetLastError();
    return false;
}

// For each control this makes an auto-reset, unsignalled event and hands it to the driver for that
// node through KSEVENTDATA with KSEVENTF_EVENT_HANDLE. When enabling fails, the event is closed
// and the control is dropped, so events_ may be shorter than `controls`; Entry::control keeps the
// original index.
ControlChangeWatch::ControlChangeWatch(MixerFilter& filter,
                                       const std::vector<MixerControl>& controls)
    : filter_(filter) {
    for (std::size_t i = 0; i < controls.size(); ++i) {
        Entry entry{i, CreateEventA(nullptr, FALSE, FALSE, nullptr), {}};
        KSEVENTDATA data{};
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = entry.event;
        const KSE_NODE enable = {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                  KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                                 controls[i].node,
                                 0};
        DWORD bytes = 0;
        if (DeviceIoControl(filter.Handle(), IOCTL_KS_ENABLE_EVENT, const_cast<KSE_NODE*>(&enable),
                            sizeof enable, &data, sizeof data, &bytes, nullptr)) {
            static_assert(sizeof entry.data == sizeof data);
            // The destructor passes this same KSEVENTDATA back to IOCTL_KS_DISABLE_EVENT.
            std::memcpy(entry.data, &data, sizeof data);
            events_.push_back(entry);
        } else {
            (void)CloseHandle(entry.event);
        }
    }
}

// Disables each enabled event on the filter before closing its handle, so filter_ must still be
// open here.
ControlChangeWatch::~ControlChangeWatch() {
    for (Entry& entry : events_) {
        DWORD bytes = 0;
        (void)DeviceIoControl(filter_.Handle(), IOCTL_KS_DISABLE_EVENT, entry.data,
                              sizeof entry.data, nullptr, 0, &bytes, nullptr);
        (void)CloseHandle(entry.event);
    }
}

// With nothing enabled it still sleeps the full time, so a caller's loop does not spin. Otherwise
// it waits for any one event, with bWaitAll FALSE.
std::vector<std::size_t> ControlChangeWatch::Wait(DWORD milliseconds) {
    std::vector<std::size_t> signalled;
    if (events_.empty()) {
        Sleep(milliseconds);
        return signalled;
    }
    std::vector<HANDLE> handles;
    for (const Entry& entry : events_) handles.push_back(entry.event);
    const DWORD first = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                               FALSE, milliseconds);
    // Timeout and failure results are not below WAIT_OBJECT_0 + count, so they return an empty
    // list.
    if (first >= WAIT_OBJECT_0 + handles.size()) return signalled;
    // The one that woke us, and any other already signalled.
    for (std::size_t i = 0; i < events_.size(); ++i) {
        // The wake-up already reset the winning auto-reset event, so that one is matched by index;
        // the others are polled with a zero timeout, which also resets them. For example, with
        // four entries and first = WAIT_OBJECT_0 + 1, entry 1 is taken and entries 0, 2 and 3 are
        // polled.
        if (i == first - WAIT_OBJECT_0 ||
            WaitForSingleObject(events_[i].event, 0) == WAIT_OBJECT_0) {
            signalled.push_back(events_[i].control);
        }
    }
    return signalled;
}

}  // namespace kaldrit
