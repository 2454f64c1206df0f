// What each simulated thread carries for the layers above the scheduler: its IRQL and
// thread object for the kernel, the process it belongs to, and its last Win32 error.
// A layer that needs more per-thread state adds a typed field here; the scheduler only
// stores the context and never reads it.
#pragma once

#include <cstdint>

struct KTHREAD;
struct DRIVER_OBJECT;

namespace platform {

class Process;

struct ThreadContext {
    std::uint8_t irql = 0;        // KIRQL; PASSIVE_LEVEL until raised
    KTHREAD* thread = nullptr;    // the thread object, for threads that have one
    Process* process = nullptr;   // the owning process; null for the System process
    std::uint32_t lastError = 0;  // GetLastError / SetLastError
    // The driver whose code the thread runs (set around dispatch and completion
    // routines, DriverEntry, AddDevice, and in the driver's own system threads), so
    // pool can be charged to it and checked when it unloads.
    DRIVER_OBJECT* driver = nullptr;
    // COM on this thread: how often CoInitializeEx succeeded without a CoUninitialize,
    // and the apartment it chose (its COINIT flags) while that is above 0.
    std::uint32_t comInitializations = 0;
    std::uint32_t comApartment = 0;
};

}  // namespace platform
