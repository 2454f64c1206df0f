// Test-only: which of the framework's mutexes the calling thread holds, for test drivers
// that record where the framework calls them.
#pragma once

#include <string>

#include "platform/ks/ks_object.h"
#include "platform/sched/scheduler.h"

namespace platform::testing {

// "device", "control" and "processing", in that order, for each mutex of the objects
// given (any may be null) that the calling thread holds; "none" for none.
inline std::string HeldMutexes(PKSDEVICE device, PKSFILTER filter, PKSPIN pin) {
    const Fiber* self = Scheduler::Current()->CurrentFiber();
    std::string held;
    const auto note = [&](const KMUTEX* mutex, const char* name) {
        if (mutex->owner != self) return;
        if (!held.empty()) held += " ";
        held += name;
    };
    if (device != nullptr) note(ks::HeaderOf(device, "a test")->mutex, "device");
    if (filter != nullptr) note(ks::HeaderOf(filter, "a test")->mutex, "control");
    if (pin != nullptr) {
        note(&CONTAINING_RECORD(ks::HeaderOf(pin, "a test"), ks::Pin, base.header)->processingMutex,
             "processing");
    }
    return held.empty() ? "none" : held;
}

}  // namespace platform::testing
