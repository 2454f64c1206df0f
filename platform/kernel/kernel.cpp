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
    pool_.GuardPaged(fiber != nullptr && fiber->Context().irql >= DISPATCH_LEVEL);
}

std::string Kernel::CurrentThreadName() const {
    const Fiber* fiber = scheduler_.CurrentFiber();
    return fiber ? fiber->Name() : "(scheduler)";
}

ULONG Kernel::SetTimerResolution(ULONG desired100ns, bool set) {
    timerRequests_.push_back({scheduler_.Now(), desired100ns, set});
    const ULONG granted = std::clamp(desired100ns, kFinestTimerResolution, kDefaultTimerResolution);
    if (set) {
        activeResolutions_.insert(granted);
    } else if (!activeResolutions_.empty()) {
        // Windows ignores the value when a request is withdrawn; one request goes.
        auto it = activeResolutions_.find(granted);
        activeResolutions_.erase(it != activeResolutions_.end() ? it : activeResolutions_.begin());
    }
    return TimerResolution();
}

ULONG Kernel::TimerResolution() const {
    return activeResolutions_.empty() ? kDefaultTimerResolution : *activeResolutions_.begin();
}

}  // namespace platform
