// The headphone codec behind the device's HID firmware: a small register file that the
// host reads and writes one byte at a time (the firmware's register-access command),
// and the impedance sense block it controls.
//
// Registers (8 bits each; the file has kRegisterCount of them, numbered from 0):
//
//   0  kPowerControl      bit 7 powers the sense block, bit 3 the headphone amplifier.
//                         Power-on 0x08: amplifier on, sense block off.
//   1  kSenseCommand      what the sense block does, written as a whole byte:
//                           0xE3  convert the high reference      (result: kReferenceHigh)
//                           0xD3  convert the low reference       (result: kReferenceLow)
//                           0xCB  convert the voltage across the load
//                           0xC9, 0xC1, 0xF5 and anything else: discharge and idle
//                         A conversion takes kConversionTime and latches its result in
//                         registers 4 and 5; it needs the sense block powered and the
//                         source and range the conversion is made for (below), or it
//                         reads 0.
//   2  kSenseSource       test current: 0x01 the reference divider, 0xC0 the load.
//   3  kSenseRange        ADC range: 0x02 references, 0x03 load.
//   4  kResultLow         the latched result, low byte   (read-only)
//   5  kResultHigh        the latched result, high byte  (read-only)
//   6..15                 plain storage the firmware keeps for the host.
//
// The load reading M of a headphone of Z ohms lies where the host's arithmetic
//   Z = (M - B) * 478 / (A - B) + 26     (A, B the high and low references)
// gives back Z, rounded so the truncating division lands on it exactly; with nothing
// plugged in the input sits at full scale (0xFFFF), far above any headphone.
//
// Single-threaded; time is what the caller passes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/sched/virtual_time.h"

namespace sim {

class HeadphoneCodec {
  public:
    static constexpr std::uint8_t kRegisterCount = 16;
    static constexpr std::uint8_t kPowerControl = 0;
    static constexpr std::uint8_t kSenseCommand = 1;
    static constexpr std::uint8_t kSenseSource = 2;
    static constexpr std::uint8_t kSenseRange = 3;
    static constexpr std::uint8_t kResultLow = 4;
    static constexpr std::uint8_t kResultHigh = 5;

    static constexpr std::uint8_t kPowerSense = 0x80;
    static constexpr std::uint8_t kPowerAmplifier = 0x08;
    static constexpr std::uint8_t kConvertReferenceHigh = 0xE3;
    static constexpr std::uint8_t kConvertReferenceLow = 0xD3;
    static constexpr std::uint8_t kConvertLoad = 0xCB;
    static constexpr std::uint8_t kSourceReference = 0x01;
    static constexpr std::uint8_t kSourceLoad = 0xC0;
    static constexpr std::uint8_t kRangeReference = 0x02;
    static constexpr std::uint8_t kRangeLoad = 0x03;

    // ADC readings of the references, and of an open input.
    static constexpr std::uint16_t kReferenceHigh = 0xC000;
    static constexpr std::uint16_t kReferenceLow = 0x1000;
    static constexpr std::uint16_t kOpenInput = 0xFFFF;
    // The offset and scale of the host's formula, in ohms.
    static constexpr std::int32_t kOffsetOhms = 26;
    static constexpr std::int32_t kScaleOhms = 478;
    // How long a conversion settles before its result is latched.
    static constexpr platform::VirtualTime kConversionTime = 200 * platform::kMillisecond;

    // `headphoneOhms`: the load on the headphone jack; nullopt when nothing is plugged in.
    explicit HeadphoneCodec(std::optional<std::uint32_t> headphoneOhms = 32);

    // False when `reg` lies outside the file; writes to read-only registers are
    // dropped but succeed, as the bus has no way to refuse them.
    bool Write(std::uint8_t reg, std::uint8_t value, platform::VirtualTime now);
    std::optional<std::uint8_t> Read(std::uint8_t reg, platform::VirtualTime now);

    void PlugHeadphones(std::optional<std::uint32_t> ohms) { headphoneOhms_ = ohms; }
    std::optional<std::uint32_t> HeadphoneOhms() const { return headphoneOhms_; }
    bool AmplifierPowered() const { return (registers_[kPowerControl] & kPowerAmplifier) != 0; }
    // The ADC reading of the load for `ohms` (nullopt: nothing plugged in).
    static std::uint16_t LoadReading(std::optional<std::uint32_t> ohms);

  private:
    // Latches a conversion that has settled by `now`.
    void Settle(platform::VirtualTime now);
    // What the conversion `command` reads with the current source, range and power.
    std::uint16_t Convert(std::uint8_t command) const;

    std::array<std::uint8_t, kRegisterCount> registers_{};
    std::optional<std::uint32_t> headphoneOhms_;
    // The conversion in progress: its result and when it settles.
    std::optional<std::uint16_t> pendingResult_;
    platform::VirtualTime settlesAt_ = platform::kNever;
};

}  // namespace sim
