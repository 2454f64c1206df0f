/*
 * Models a byte-wide register file with an impedance-sense ADC. Write stores a byte, and a
 * conversion command starts a conversion: Convert computes the result at once from the current
 * power, source and range, and holds it as pending until kConversionTime has passed. Read and
 * Write both call Settle first, so a result that is due is latched into the two result registers
 * before any access. Time moves only through the `now` each call passes.
 */
#include "sim/device/headphone_codec.h"

namespace sim {

HeadphoneCodec::HeadphoneCodec(std::optional<std::uint32_t> headphoneOhms)
    : headphoneOhms_(headphoneOhms) {
    // Power-on state: amplifier on, sense block off, every other register zero.
    registers_[kPowerControl] = kPowerAmplifier;
}

std::uint16_t HeadphoneCodec::LoadReading(std::optional<std::uint32_t> ohms) {
    if (!ohms) return kOpenInput;
    const std::int64_t span = kReferenceHigh - kReferenceLow;
    const std::int64_t above = std::int64_t{*ohms} - kOffsetOhms;
    // Rounded away from the low reference, so the host's truncating division
    // (M - B) * 478 / (A - B) comes back to `above` exactly; A - B > 478 keeps the
    // step between readings above one count.
    std::int64_t offset = above * span / kScaleOhms;
    // Traced for 32 ohms: above = 6 and span = 45056. 6 * 45056 / 478 truncates to 565, which is
    // not exact, so the offset becomes 566 and the reading 4662. The host then computes 566 * 478
    // / 45056 = 6, plus 26 gives 32.
    if (offset * kScaleOhms != above * span) offset += above > 0 ? 1 : -1;
    const std::int64_t reading = kReferenceLow + offset;
    // Readings are clamped to 0..0xFFFF, so a very large load reads the same as an open jack.
    if (reading < 0) return 0;
    if (reading > kOpenInput) return kOpenInput;
    return static_cast<std::uint16_t>(reading);
}

std::uint16_t HeadphoneCodec::Convert(std::uint8_t command) const {
    // With the sense block unpowered, every command reads 0.
    if ((registers_[kPowerControl] & kPowerSense) == 0) return 0;
    const std::uint8_t source = registers_[kSenseSource];
    const std::uint8_t range = registers_[kSenseRange];
    switch (command) {
        case kConvertReferenceHigh:
        case kConvertReferenceLow:
            if (source != kSourceReference || range != kRangeReference) return 0;
            return command == kConvertReferenceHigh ? kReferenceHigh : kReferenceLow;
        case kConvertLoad:
            if (source != kSourceLoad || range != kRangeLoad) return 0;
            return LoadReading(headphoneOhms_);
        default:
            return 0;
    }
}

void HeadphoneCodec::Settle(platform::VirtualTime now) {
    // With nothing pending, or not yet settled, the result registers keep their earlier value.
    if (!pendingResult_ || now < settlesAt_) return;
    registers_[kResultLow] = static_cast<std::uint8_t>(*pendingResult_);
    registers_[kResultHigh] = static_cast<std::uint8_t>(*pendingResult_ >> 8);
    pendingResult_.reset();
    settlesAt_ = platform::kNever;
}

bool HeadphoneCodec::Write(std::uint8_t reg, std::uint8_t value, platform::VirtualTime now) {
    if (reg >= kRegisterCount) return false;
    Settle(now);
    if (reg == kResultLow || reg == kResultHigh) return true;
    registers_[reg] = value;
    if (reg == kSenseCommand) {
        // A new command ends the conversion in progress, unlatched.
        pendingResult_.reset();
        settlesAt_ = platform::kNever;
        if (value == kConvertReferenceHigh || value == kConvertReferenceLow ||
            value == kConvertLoad) {
            // The result is fixed when the command is written, so later changes to power, source,
            // range or the plugged load do not alter it.
            pendingResult_ = Convert(value);
            settlesAt_ = now + kConversionTime;
        }
    }
    return true;
}

std::optional<std::uint8_t> HeadphoneCodec::Read(std::uint8_t reg, platform::VirtualTime now) {
    if (reg >= kRegisterCount) return std::nullopt;
    Settle(now);
    return registers_[reg];
}

}  // namespace sim
