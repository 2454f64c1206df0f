// The device's vendor HID firmware: what sits behind interface 0. The host sends it
// commands as output reports (SET_REPORT on the control pipe: the interface has no
// interrupt OUT endpoint) and reads its answers as input reports on the interrupt IN
// endpoint.
//
// Reports carry no report ID: both directions are kReportBytes long on the wire (a host
// that puts report ID 0 in front of them sees 64 bytes). An output report is
//   [0] tag   [1] 0x21 set / 0x22 get   [2] command   [3] first argument   [4] second
// and the rest is not looked at. The firmware runs every command of its table on the
// hardware it drives:
//
//   code  set (0x21)                                  get (0x22)
//   0x05  codec register [3] <- [4]                   answers [tag, register, value]
//   0x06  jack-sense flags [4]: bit 1 on, bit 2
//         3.5 mm jack, bit 3 line input
//   0x07  DAC level [4], 0..255                       answers [tag, volume]
//   0x09  USB speed [4]: 0xFF high, 0x00 full
//   0x0A  jack-sense volume [4]
//   0x0B  first-install mute [4]: 1 mute, 0 release
//   0x32  native DSD64  [3]: 0x2E on, 0x08 off
//   0x33  native DSD128 [3]: 0x2E on, 0x08 off
//   0x34  native DSD256 [3]: 0x2E on, 0x08 off
//   0x35  DoP [3]: 1 on, 0 off
//
// Only gets answer, each with one input report that echoes the tag; sets are silent, so
// a reader waiting for a get's answer never meets a stale one of the same tag. The
// volume a get reports is the level the user chose before the jack-sense offset: the
// DAC level plus the jack-sense volume (at most 255), so a host that sends "volume -
// jack-sense volume" and then the jack-sense volume reads back the volume it began with.
// Register reads of a register the codec does not have are not answered.
//
// A bad report is ignored and counted: another length, a direction other than set or
// get, a command the table does not have, a get of a set-only command, an argument
// outside a command's values (jack-sense flags with other bits, a DSD value other than
// on and off, a speed other than 0xFF and 0x00, ...). Answers wait in a queue of
// kQueuedReports for the host to poll them; one that finds it full is dropped and
// counted, as a firmware with a fixed buffer does.
//
// A speed command only records the speed the device is to enumerate at; the device
// (AudioDevice) then leaves the bus and comes back at it. Settings outlive a bus reset;
// the answer queue does not.
//
// Single-threaded and deterministic: time is what the caller passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "platform/usb/bus_device.h"
#include "sim/device/headphone_codec.h"

namespace sim {

// What the DAC makes of the 32-bit frames it receives.
enum class DacMode {
    kPcm,
    kDsd64,  // native DSD: each 32-bit sample is 32 DSD bits of one channel
    kDsd128,
    kDsd256,
    kDop,  // DSD over PCM: the DAC unpacks marked 24-bit samples
};
const char* DacModeName(DacMode mode);

class HidFirmware {
  public:
    static constexpr std::size_t kReportBytes = 63;
    static constexpr std::size_t kQueuedReports = 8;
    // The firmware's main loop takes a command up within a millisecond; its answer is
    // ready for the host's next poll after that.
    static constexpr platform::VirtualTime kAnswerLatency = platform::kMillisecond;

    // Directions and command codes.
    static constexpr std::uint8_t kSet = 0x21;
    static constexpr std::uint8_t kGet = 0x22;
    static constexpr std::uint8_t kRegister = 0x05;
    static constexpr std::uint8_t kJackSenseFlags = 0x06;
    static constexpr std::uint8_t kVolume = 0x07;
    static constexpr std::uint8_t kSpeedMode = 0x09;
    static constexpr std::uint8_t kJackSenseVolume = 0x0A;
    static constexpr std::uint8_t kFirstInstallMute = 0x0B;
    static constexpr std::uint8_t kDsd64 = 0x32;
    static constexpr std::uint8_t kDsd128 = 0x33;
    static constexpr std::uint8_t kDsd256 = 0x34;
    static constexpr std::uint8_t kDop = 0x35;
    // Argument values.
    static constexpr std::uint8_t kJackSenseOn = 0x02;
    static constexpr std::uint8_t kJack35mm = 0x04;
    static constexpr std::uint8_t kLineInput = 0x08;
    static constexpr std::uint8_t kSpeedHigh = 0xFF;
    static constexpr std::uint8_t kSpeedFull = 0x00;
    static constexpr std::uint8_t kDsdOn = 0x2E;
    static constexpr std::uint8_t kDsdOff = 0x08;

    struct Counters {
        std::uint64_t commandsRun = 0;     // reports that did what they asked
        std::uint64_t reportsIgnored = 0;  // bad reports
        std::uint64_t answersQueued = 0;
        std::uint64_t answersDropped = 0;  // the queue was full
    };

    HidFirmware(platform::UsbSpeed speed, std::optional<std::uint32_t> headphoneOhms);

    // A class request to the HID interface: SET_REPORT (output), GET_REPORT (input: the
    // oldest waiting answer, or zeros), SET_IDLE and GET_IDLE. Anything else stalls.
    platform::ControlReply Handle(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                  std::span<const std::uint8_t> outData, platform::VirtualTime now);
    // One output report, as SET_REPORT's data stage carries it.
    void TakeOutputReport(std::span<const std::uint8_t> report, platform::VirtualTime now);
    // One poll of the interrupt IN endpoint.
    platform::InterruptInResult Poll(std::span<std::uint8_t> buffer, platform::VirtualTime now);
    // When the oldest waiting answer can be polled; kNever when none waits.
    platform::VirtualTime AnswerReadyAt(platform::VirtualTime now) const;
    // A bus reset: waiting answers are lost, settings stay.
    void BusReset();

    // The settings the host has given.
    std::uint8_t DacLevel() const { return dacLevel_; }
    std::uint8_t JackSenseVolume() const { return jackSenseVolume_; }
    std::uint8_t JackSenseFlags() const { return jackSenseFlags_; }
    bool FirstInstallMuted() const { return firstInstallMute_; }
    DacMode Mode() const { return mode_; }
    platform::UsbSpeed SpeedMode() const { return speedMode_; }
    // The volume a get reports (see above).
    std::uint8_t ReportedVolume() const;
    // The analogue output: attenuation below full scale in dB (0.5 dB per step of the DAC
    // level), and whether it is silent (first-install mute, or level 0).
    double OutputAttenuationDb() const { return 0.5 * (255 - dacLevel_); }
    bool OutputSilent() const { return firstInstallMute_ || dacLevel_ == 0; }

    HeadphoneCodec& Codec() { return codec_; }
    const HeadphoneCodec& Codec() const { return codec_; }
    const Counters& counters() const { return counters_; }

  private:
    struct Answer {
        std::uint8_t bytes[kReportBytes] = {};
        platform::VirtualTime readyAt = 0;
    };

    // Runs one well-formed report; false when its contents are bad.
    bool Run(std::uint8_t tag, std::uint8_t direction, std::uint8_t code, std::uint8_t first,
             std::uint8_t second, platform::VirtualTime now);
    bool SetDsd(DacMode mode, std::uint8_t value);
    void Queue(std::uint8_t tag, std::uint8_t a, std::uint8_t b, platform::VirtualTime now);

    HeadphoneCodec codec_;
    std::uint8_t dacLevel_ = 255;
    std::uint8_t jackSenseVolume_ = 0;
    std::uint8_t jackSenseFlags_ = 0;
    bool firstInstallMute_ = false;
    DacMode mode_ = DacMode::kPcm;
    platform::UsbSpeed speedMode_;
    std::uint8_t idleRate_ = 0;  // SET_IDLE's duration, 4 ms units; kept, not acted on
    std::deque<Answer> answers_;
    Counters counters_;
};

}  // namespace sim
