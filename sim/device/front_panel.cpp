/*
 * Replays a planned list of knob turns and button presses against a feature unit's controls, and
 * queues a two-byte status word for each action on the interrupt endpoint. The constructor merges
 * both plans into one time-ordered list. CatchUp moves a cursor through that list, applying every
 * action due by `now`. Poll runs CatchUp first and then hands out the queued words that fit, and
 * ReadyAt tells the caller when a poll will have data.
 */
#include "sim/device/front_panel.h"

#include <algorithm>
#include <cmath>

#include "platform/usb/usb_audio.h"

namespace sim {
namespace {

constexpr std::uint8_t kChangePending = 0x80;  // bStatusType: AudioControl interface
constexpr std::size_t kWordBytes = 2;

}  // namespace

FrontPanel::FrontPanel(FrontPanelPlan plan, UCHAR unitId) : unitId_(unitId) {
    for (const FrontPanelPlan::KnobTurn& turn : plan.knob)
        actions_.push_back({turn.at, false, turn.db});
    for (const platform::VirtualTime at : plan.button) actions_.push_back({at, true, 0});
    // Knob turns are pushed first and the sort is stable, so a turn and a press at the same time
    // run turn first, then press.
    std::stable_sort(actions_.begin(), actions_.end(),
                     [](const Action& a, const Action& b) { return a.at < b.at; });
}

void FrontPanel::CatchUp(AudioControls& controls, platform::VirtualTime now) {
    while (next_ < actions_.size() && actions_[next_].at <= now) {
        const Action& action = actions_[next_++];
        if (action.button) {
            // Each press flips channel 0's mute, so two presses at the same time leave it as it
            // was.
            const std::int32_t muted =
                controls.FeatureValue(unitId_, usb_audio::FU_MUTE_CONTROL, 0);
            controls.SetFeatureValue(unitId_, usb_audio::FU_MUTE_CONTROL, 0, muted != 0 ? 0 : 1);
        } else {
            // The knob turns both channels together; 1/256 dB on the wire.
            const auto level = static_cast<std::int32_t>(std::lround(action.db * 256));
            for (UCHAR channel = 1; channel <= 2; ++channel) {
                controls.SetFeatureValue(unitId_, usb_audio::FU_VOLUME_CONTROL, channel, level);
            }
        }
        words_.push_back(kChangePending);
        words_.push_back(unitId_);
        lastActionAt_ = action.at;
    }
}

platform::InterruptInResult FrontPanel::Poll(AudioControls& controls,
                                             std::span<std::uint8_t> buffer,
                                             platform::VirtualTime now) {
    CatchUp(controls, now);
    if (words_.empty()) return {platform::InterruptOutcome::kNak, 0};
    // The room is rounded down to whole words, so a one-byte buffer takes zero bytes and leaves
    // every word queued.
    const std::size_t bytes = std::min(words_.size(), buffer.size() / kWordBytes * kWordBytes);
    std::copy_n(words_.begin(), bytes, buffer.begin());
    words_.erase(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(bytes));
    wordsSent_ += bytes / kWordBytes;
    return {platform::InterruptOutcome::kData, bytes};
}

platform::VirtualTime FrontPanel::ReadyAt(platform::VirtualTime now) const {
    if (!words_.empty()) return now;
    // Actions already due count as ready now through the max, though CatchUp has not run them yet;
    // kNever means the plan is spent.
    return next_ < actions_.size() ? std::max(now, actions_[next_].at) : platform::kNever;
}

}  // namespace sim
