/*
 * Applies the fault rules a test arms. A control request is checked against the rules in the order
 * they were added, and the first rule that matches decides its fault and any reply. Isochronous
 * damage is drawn from a seeded splitmix64 generator that steps once for each packet eligible for
 * damage.
 */
#include "sim/device/fault_plan.h"

namespace sim {

bool RequestMatch::Matches(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const {
    // An empty field matches anything, and every field that is set must equal the request's value.
    return (!bmRequestType || *bmRequestType == setup.bmRequestType) &&
           (!bRequest || *bRequest == setup.bRequest) && (!wValue || *wValue == setup.wValue) &&
           (!wIndex || *wIndex == setup.wIndex);
}

RequestFault FaultPlan::ForRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const {
    for (const Rule& rule : rules_)
        if (rule.match.Matches(setup)) return rule.fault;
    return RequestFault::kNone;
}

const std::vector<std::uint8_t>* FaultPlan::ReplyFor(
    const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const {
    for (const Rule& rule : rules_) {
        if (!rule.match.Matches(setup)) continue;
        // The first matching rule decides even when it is not kReply, so an earlier stall rule
        // hides a later reply rule and the result is nullptr.
        return rule.fault == RequestFault::kReply ? &rule.reply : nullptr;
    }
    return nullptr;
}

void FaultPlan::DamagePackets(std::uint32_t partsPerMillion, std::uint64_t seed,
                              std::optional<UCHAR> endpointAddress) {
    damagePpm_ = partsPerMillion;
    damageEndpoint_ = endpointAddress;
    // Reseeding restarts the damage sequence, but packetsDamaged_ keeps counting.
    randomState_ = seed;
}

bool FaultPlan::DamageNext(UCHAR endpointAddress) {
    // Packets on other endpoints take no draw, so the damage on the chosen endpoint does not
    // depend on other traffic.
    if (damagePpm_ == 0 || (damageEndpoint_ && *damageEndpoint_ != endpointAddress)) return false;
    // splitmix64: one step per packet.
    randomState_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = randomState_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // For example, at 1000 ppm a packet is damaged when z mod 1e6 falls below 1000, about one
    // packet in a thousand.
    const bool damaged = z % 1'000'000 < damagePpm_;
    if (damaged) ++packetsDamaged_;
    return damaged;
}

}  // namespace sim
