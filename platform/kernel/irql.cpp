/*
 * Turns IRQL values into names for reports, and turns an IRQL change in the wrong direction into a
 * kIrqlMisuse verifier violation whose message names the call, the target level and the current
 * level.
 */
#include "platform/kernel/irql.h"

#include <string>

namespace platform {

const char* IrqlName(KIRQL irql) {
    switch (irql) {
        case PASSIVE_LEVEL:
            return "PASSIVE_LEVEL";
        case APC_LEVEL:
            return "APC_LEVEL";
        case DISPATCH_LEVEL:
            return "DISPATCH_LEVEL";
        case HIGH_LEVEL:
            return "HIGH_LEVEL";
        default:
            // Levels other than the four named ones fall here, whether between DISPATCH_LEVEL and
            // HIGH_LEVEL or above it.
            return "device IRQL";
    }
}

void IrqlChangeMisuse(const char* call, KIRQL to, KIRQL from) {
    VerifierViolation(Violation::kIrqlMisuse,
                      std::string(call) + " to " + IrqlName(to) + " from " + IrqlName(from));
}

}  // namespace platform
