/*
 * Builds one machine's kernel around its scheduler. The constructor points the current-thread
 * context at the running fiber, or at the kernel's own context outside fibers, and installs a
 * switch hook. On every fiber switch, that hook moves the pointer and re-arms the paged-pool
 * guard; the destructor removes the hook. Scope swaps the thread-local current kernel in and
 * restores the previous one, so scopes nest. The kernel also logs each timer-resolution request,
 * keeps the granted resolutions in a multiset whose smallest value is in effect, and builds
 * version 4 UUIDs from its seeded generator.
 */
#include "platform/kernel/kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

constexpr ULONG kDefaultTimerResolution = 156'250;  // 15.625 ms, the clock's default
constexpr ULONG kFinestTimerResolution = 5'000;     // 0.5 ms

}  // namespace

Kernel::Kernel(Scheduler& scheduler) : scheduler_(scheduler) {
    Fiber* running = scheduler_.CurrentFiber();
    currentThread_ = running != nullptr ? &running->Context() : &outsideFibers_;
    scheduler_.SetSwitchHook(
        [](void* kernel, Fiber* fiber) { static_cast<Kernel*>(kernel)->OnSwitch(fiber); }, this);
}

Kernel::~Kernel() {
    scheduler_.SetSwitchHook(nullptr, nullptr);
}

void Kernel::OutsideMachine() {
    std::fprintf(stderr, "kernel routine called outside a running machine\n");
    std::abort();
}

Kernel::Scope::Scope(Kernel& kernel) : previous_(tCurrent_) {
    tCurrent_ = &kernel;
}
Kernel::Scope::~Scope() {
    tCurrent_ = previous_;
}

void Kernel::OnSwitch(Fiber* fiber) {
    currentThread_ = fiber != nullptr ? &fiber->Context() : &outsideFibers_;
    // The guard is on only for a fiber at DISPATCH_LEVEL or above; the scheduler itself (a null
    // fiber) is never guarded.
    pool_.GuardPaged(fiber != nullptr && fiber->Context().irql >= DISPATCH_LEVEL);
}

std::string Kernel::CurrentThreadName() const {
    const Fiber* fiber = scheduler_.CurrentFiber();
    return fiber ? fiber->Name() : "(scheduler)";
}

ULONG Kernel::SetTimerResolution(ULONG desired100ns, bool set) {
    timerRequests_.push_back({scheduler_.Now(), desired100ns, set});
    // Values are in 100-ns units. A request of 1,000 (0.1 ms) is granted 5,000; a request of
    // 200,000 is granted 156,250.
    const ULONG granted = std::clamp(desired100ns, kFinestTimerResolution, kDefaultTimerResolution);
    if (set) {
        activeResolutions_.insert(granted);
    } else if (!activeResolutions_.empty()) {
        // Windows ignores the value when a request is withdrawn; one request goes.
        auto it = activeResolutions_.find(granted);
        // If no active request matches the granted value, the finest one, at begin(), is removed
        // instead. A withdrawal with nothing active changes nothing.
        activeResolutions_.erase(it != activeResolutions_.end() ? it : activeResolutions_.begin());
    }
    return TimerResolution();
}

GUID Kernel::CreateUuid() {
    const std::uint64_t high = uuids_.Next();
    const std::uint64_t low = uuids_.Next();
    GUID uuid{};
    uuid.Data1 = static_cast<ULONG>(high >> 32);
    uuid.Data2 = static_cast<USHORT>(high >> 16);
    // Version 4 (random) in the top nibble, the RFC 4122 variant in the top bits after.
    uuid.Data3 = static_cast<USHORT>((high & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) uuid.Data4[i] = static_cast<UCHAR>(low >> (56 - 8 * i));
    // Keeps the low six bits and sets the top two to binary 10.
    uuid.Data4[0] = static_cast<UCHAR>((uuid.Data4[0] & 0x3F) | 0x80);
    return uuid;
}

ULONG Kernel::TimerResolution() const {
    // The multiset is ordered ascending, so begin() is the finest active resolution.
    return activeResolutions_.empty() ? kDefaultTimerResolution : *activeResolutions_.begin();
}

}  // namespace platform
