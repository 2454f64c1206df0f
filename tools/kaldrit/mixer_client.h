// The mixer as a user-mode process of the machine works it: the filter found through
// SetupAPI under the audio-control category, its volume, mute and mux nodes read from
// the topology, their ranges from basic support and their values from gets, all through
// IOCTL_KS_PROPERTY; control-change events enabled per node with IOCTL_KS_ENABLE_EVENT.
// Nothing here reaches into the driver: it is what any Windows mixer could do.
//
// Every call runs inside a process of the machine (Machine::RunIn).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/windows.h"

namespace kaldrit {

enum class ControlKind { kVolume, kMute, kMux };

std::string_view KindName(ControlKind kind);

// One channel's volume range, in KS units (1/65536 dB).
struct VolumeRange {
    LONG minimum = 0;
    LONG maximum = 0;
    ULONG step = 0;
};

struct MixerControl {
    ULONG node = 0;
    ControlKind kind = ControlKind::kVolume;
    std::vector<VolumeRange> ranges;  // volume: one per channel, from basic support
    // Volume: one per channel (nullopt where the get fails); mute: one, 0 or 1; mux: the
    // selected input, from 1.
    std::vector<std::optional<LONG>> values;
};

// An open filter; closes itself.
class MixerFilter {
  public:
    // The first filter under KSCATEGORY_AUDIOCONTROL; Ok() is false without one.
    MixerFilter();
    ~MixerFilter();
    MixerFilter(const MixerFilter&) = delete;
    MixerFilter& operator=(const MixerFilter&) = delete;

    bool Ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }

    // Every volume, mute and mux node, in node order, with ranges and values.
    std::vector<MixerControl> Controls();
    // Reads the values of `control` again.
    void Refresh(MixerControl& control);
    // Sets a volume (channel -1: every channel), a mute (0 or 1) or a mux input. False,
    // with the Win32 error in `error`, when the driver refuses.
    bool Set(const MixerControl& control, LONG channel, LONG value, DWORD* error);

  private:
    bool Property(const void* request, DWORD requestBytes, void* data, DWORD dataBytes,
                  DWORD* bytes);

    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Control-change events of a set of nodes, each with its own event.
class ControlChangeWatch {
  public:
    ControlChangeWatch(MixerFilter& filter, const std::vector<MixerControl>& controls);
    ~ControlChangeWatch();
    ControlChangeWatch(const ControlChangeWatch&) = delete;
    ControlChangeWatch& operator=(const ControlChangeWatch&) = delete;

    // How many events could be enabled.
    std::size_t Enabled() const { return events_.size(); }
    // Waits up to `milliseconds` for a change; the indexes (into the controls given) of
    // every node signalled, empty when the time ran out.
    std::vector<std::size_t> Wait(DWORD milliseconds);

  private:
    struct Entry {
        std::size_t control;
        HANDLE event;
        unsigned char data[32];  // the KSEVENTDATA it was enabled with
    };
    MixerFilter& filter_;
    std::vector<Entry> events_;
};

// dB from KS units, and back (rounded to the nearest unit).
double KsToDb(LONG level);
LONG DbToKs(double db);
// The KS level of silence.
inline constexpr LONG kKsSilence = INT32_MIN;

}  // namespace kaldrit
