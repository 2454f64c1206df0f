/*
 * Decodes HID class requests from the control pipe, turns each five-byte output report into a
 * settings change or a codec register access, and queues answers to gets for the interrupt IN
 * endpoint. Handle sends SET_REPORT data to TakeOutputReport, which checks the length and passes
 * the bytes to Run. Run dispatches on direction and command code, handing register access to the
 * codec and DSD switches to SetDsd. Queue stamps each answer with the time it becomes readable.
 * Poll and GET_REPORT both take from the front of the same deque, so an answer read through one is
 * gone for the other.
 */
#include "sim/device/hid_firmware.h"

#include <algorithm>

#include "platform/usb/usb_hid.h"

namespace sim {
namespace {

using platform::ControlOutcome;
using platform::ControlReply;

// Standard USB bmRequestType values: 0x21 is a class request from host to interface, and 0xA1 is
// the same request with the data stage going to the host.
constexpr UCHAR kClassToInterfaceOut = 0x21;
constexpr UCHAR kClassToInterfaceIn = 0xA1;

}  // namespace

// Every enumerator has a case, so "?" comes back only for a value outside the enum.
const char* DacModeName(DacMode mode) {
    switch (mode) {
        case DacMode::kPcm:
            return "PCM";
        case DacMode::kDsd64:
            return "DSD64";
        case DacMode::kDsd128:
            return "DSD128";
        case DacMode::kDsd256:
            return "DSD256";
        case DacMode::kDop:
            return "DoP";
    }
    return "?";
}

HidFirmware::HidFirmware(platform::UsbSpeed speed, std::optional<std::uint32_t> headphoneOhms)
    : codec_(headphoneOhms), speedMode_(speed) {}

ControlReply HidFirmware::Handle(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                 std::span<const std::uint8_t> outData, platform::VirtualTime now) {
    // HID report requests put the report type in the high byte of wValue and the report ID in the
    // low byte. For SET_IDLE the high byte is the idle duration instead, which is why that case
    // stores reportType.
    const auto reportType = static_cast<UCHAR>(setup.wValue >> 8);
    const auto reportId = static_cast<UCHAR>(setup.wValue & 0xFF);
    if (setup.bmRequestType == kClassToInterfaceOut) {
        switch (setup.bRequest) {
            case HID_REQUEST_SET_REPORT:
                // No report IDs and no feature reports: only output report 0 exists.
                if (reportType != HID_REPORT_TYPE_OUTPUT || reportId != 0) break;
                // A bad report is still acked. TakeOutputReport only counts it, so the host never
                // sees a stall for bad report contents.
                TakeOutputReport(outData, now);
                return {ControlOutcome::kAck, {}};
            case HID_REQUEST_SET_IDLE:
                idleRate_ = reportType;
                return {ControlOutcome::kAck, {}};
            default:
                break;
        }
    } else if (setup.bmRequestType == kClassToInterfaceIn) {
        switch (setup.bRequest) {
            case HID_REQUEST_GET_REPORT: {
                if (reportType != HID_REPORT_TYPE_INPUT || reportId != 0) break;
                // The reply starts zero-filled, so when no answer is ready GET_REPORT still
                // returns kReportBytes of zeros rather than stalling. That covers an empty queue
                // and a front answer whose readyAt is still later than now.
                std::vector<std::uint8_t> report(kReportBytes, 0);
                if (!answers_.empty() && answers_.front().readyAt <= now) {
                    std::copy_n(answers_.front().bytes, kReportBytes, report.begin());
                    answers_.pop_front();
                }
                // The reply is cut to wLength and never padded. A request with wLength 8 gets the
                // first 8 bytes, and one with 255 gets 63.
                report.resize(std::min<std::size_t>(report.size(), setup.wLength));
                return {ControlOutcome::kAck, std::move(report)};
            }
            case HID_REQUEST_GET_IDLE:
                return {ControlOutcome::kAck,
                        std::vector<std::uint8_t>(setup.wLength > 0 ? 1 : 0, idleRate_)};
            default:
                break;
        }
    }
    // Every break above lands here. A wrong report type or ID, an unknown request or any other
    // bmRequestType ends in a stall.
    return {ControlOutcome::kStall, {}};
}

void HidFirmware::TakeOutputReport(std::span<const std::uint8_t> report,
                                   platform::VirtualTime now) {
    // The length check comes first, so the five indexed reads are always in range. A 64-byte
    // report carrying a leading ID byte, or an empty one, is only counted.
    if (report.size() != kReportBytes ||
        !Run(report[0], report[1], report[2], report[3], report[4], now)) {
        ++counters_.reportsIgnored;
        return;
    }
    ++counters_.commandsRun;
}

bool HidFirmware::Run(std::uint8_t tag, std::uint8_t direction, std::uint8_t code,
                      std::uint8_t first, std::uint8_t second, platform::VirtualTime now) {
    // Gets exist only for the register and volume commands. Any other code read as a get returns
    // false and is counted as ignored.
    if (direction == kGet) {
        switch (code) {
            case kRegister: {
                // The codec returns nullopt for a register it does not have. No answer is then
                // queued and the report counts as ignored.
                const std::optional<std::uint8_t> value = codec_.Read(first, now);
                if (!value) return false;
                Queue(tag, first, *value, now);
                return true;
            }
            case kVolume:
                // The volume answer is [tag, ReportedVolume, 0].
                Queue(tag, ReportedVolume(), 0, now);
                return true;
            default:
                return false;
        }
    }
    if (direction != kSet) return false;
    switch (code) {
        case kRegister:
            return codec_.Write(first, second, now);
        case kJackSenseFlags:
            // Only bits 0x02, 0x04 and 0x08 may be set. For example, 0x0E passes, but 0x03 fails
            // because of bit 0.
            if ((second & ~(kJackSenseOn | kJack35mm | kLineInput)) != 0) return false;
            jackSenseFlags_ = second;
            return true;
        case kVolume:
            dacLevel_ = second;
            return true;
        case kSpeedMode:
            if (second != kSpeedHigh && second != kSpeedFull) return false;
            speedMode_ =
                second == kSpeedHigh ? platform::UsbSpeed::kHigh : platform::UsbSpeed::kFull;
            return true;
        case kJackSenseVolume:
            jackSenseVolume_ = second;
            return true;
        case kFirstInstallMute:
            if (second > 1) return false;
            firstInstallMute_ = second == 1;
            return true;
        case kDsd64:
            return SetDsd(DacMode::kDsd64, first);
        case kDsd128:
            return SetDsd(DacMode::kDsd128, first);
        case kDsd256:
            return SetDsd(DacMode::kDsd256, first);
        case kDop:
            // DoP takes its value from the first argument byte, not the second. Off reverts to PCM
            // only while DoP is the active mode, so a DoP off leaves a native DSD mode in place.
            if (first > 1) return false;
            if (first == 1) {
                mode_ = DacMode::kDop;
            } else if (mode_ == DacMode::kDop) {
                mode_ = DacMode::kPcm;
            }
            return true;
        default:
            return false;
    }
}

bool HidFirmware::SetDsd(DacMode mode, std::uint8_t value) {
    if (value == kDsdOn) {
        mode_ = mode;
        return true;
    }
    // Any value other than kDsdOn or kDsdOff is refused, and the mode is left unchanged.
    if (value != kDsdOff) return false;
    // Off leaves the DAC alone unless this very mode is on: the host turns all three
    // off at once, and that must not end a DoP stream.
    if (mode_ == mode) mode_ = DacMode::kPcm;
    return true;
}

std::uint8_t HidFirmware::ReportedVolume() const {
    // Both bytes are promoted to int before the sum, so it cannot wrap. For example, 232 + 20 =
    // 252, while 250 + 20 = 270 clamps to 255.
    return static_cast<std::uint8_t>(std::min(255, dacLevel_ + jackSenseVolume_));
}

void HidFirmware::Queue(std::uint8_t tag, std::uint8_t a, std::uint8_t b,
                        platform::VirtualTime now) {
    // When the queue is full, the new answer is the one dropped. The older waiting answers keep
    // their place.
    if (answers_.size() >= kQueuedReports) {
        ++counters_.answersDropped;
        return;
    }
    // Answer's bytes start zeroed, so bytes 3 to 62 of every answer are 0.
    Answer answer;
    answer.bytes[0] = tag;
    answer.bytes[1] = a;
    answer.bytes[2] = b;
    // A get at 10 ms becomes readable at 11 ms. A poll at 10 ms still NAKs.
    answer.readyAt = now + kAnswerLatency;
    answers_.push_back(answer);
    ++counters_.answersQueued;
}

platform::InterruptInResult HidFirmware::Poll(std::span<std::uint8_t> buffer,
                                              platform::VirtualTime now) {
    // Only the front answer is checked, so later answers wait behind it in arrival order.
    if (answers_.empty() || answers_.front().readyAt > now)
        return {platform::InterruptOutcome::kNak, 0};
    // At most kReportBytes are copied. A 64-byte buffer receives 63 bytes, and a shorter buffer
    // gets a truncated answer that is still popped.
    const std::size_t bytes = std::min(buffer.size(), kReportBytes);
    std::copy_n(answers_.front().bytes, bytes, buffer.begin());
    answers_.pop_front();
    return {platform::InterruptOutcome::kData, bytes};
}

platform::VirtualTime HidFirmware::AnswerReadyAt(platform::VirtualTime now) const {
    // An answer that is already due reports now, not its earlier readyAt, so callers never get a
    // time in the past.
    if (answers_.empty()) return platform::kNever;
    return std::max(now, answers_.front().readyAt);
}

// Settings, codec state and counters are left as they are. Only the answers and the idle rate go.
void HidFirmware::BusReset() {
    answers_.clear();
    idleRate_ = 0;
}

}  // namespace sim
