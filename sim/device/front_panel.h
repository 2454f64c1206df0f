// The front panel of the device variant that has one: a volume knob and a mute button
// acting on the DAC's feature unit, as a user works them at planned times. Each action
// changes the unit's controls as a class request would, and the device says so on its
// AudioControl status interrupt endpoint with the word {0x80, unit}: a change pending
// on an entity of the AudioControl interface.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "platform/usb/bus_device.h"
#include "sim/device/audio_controls.h"

namespace sim {

struct FrontPanelPlan {
    struct KnobTurn {
        platform::VirtualTime at;
        double db;  // the level the knob is turned to, held to the control's range
    };
    std::vector<KnobTurn> knob;
    std::vector<platform::VirtualTime> button;  // each press toggles mute
};

class FrontPanel {
  public:
    FrontPanel(FrontPanelPlan plan, UCHAR unitId);

    // Carries out what the user did up to `now`, queueing one word per action.
    void CatchUp(AudioControls& controls, platform::VirtualTime now);
    // One poll of the status endpoint: the waiting words that fit, or a NAK.
    platform::InterruptInResult Poll(AudioControls& controls, std::span<std::uint8_t> buffer,
                                     platform::VirtualTime now);
    // When a poll has something: now with words waiting, else the next action's time.
    platform::VirtualTime ReadyAt(platform::VirtualTime now) const;
    // The time of the last action carried out, and the words sent.
    platform::VirtualTime LastActionAt() const { return lastActionAt_; }
    std::uint64_t WordsSent() const { return wordsSent_; }

  private:
    struct Action {
        platform::VirtualTime at;
        bool button;
        double db;
    };
    std::vector<Action> actions_;  // in time order
    std::size_t next_ = 0;
    UCHAR unitId_;
    std::deque<std::uint8_t> words_;
    platform::VirtualTime lastActionAt_ = platform::kNever;
    std::uint64_t wordsSent_ = 0;
};

}  // namespace sim
