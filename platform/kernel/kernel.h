// The simulated Windows kernel of one machine: each thread's IRQL, the pool, the
// verifier's record and the timer resolution.
// Kernel routines (Ke*, Ex*, Ps*) find it as the running machine's kernel, as on
// Windows they act on "this machine"; nothing passes it around.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "platform/core/guid.h"
#include "platform/core/types.h"
#include "platform/kernel/irql_level.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/kernel/windows_release.h"
#include "platform/sched/scheduler.h"
#include "platform/sched/stress_random.h"

namespace platform {

struct TimerResolutionRequest {
    VirtualTime at;
    ULONG desired100ns;
    bool set;
};

class Kernel {
  public:
    explicit Kernel(Scheduler& scheduler);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The kernel of the machine running on this OS thread; a kernel call outside any
    // machine is a programming error and aborts with a message.
    static Kernel& Current() {
        if (tCurrent_ == nullptr) OutsideMachine();
        return *tCurrent_;
    }
    static Kernel* CurrentOrNull() { return tCurrent_; }
    // Makes `kernel` current until the scope ends.
    class Scope {
      public:
        explicit Scope(Kernel& kernel);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Kernel* previous_;
    };

    Scheduler& scheduler() { return scheduler_; }
    Pool& pool() { return pool_; }

    // The running fiber's per-thread context (the scheduler's own, outside fibers).
    // Every kernel call asks for it, so the switch hook keeps it at hand.
    ThreadContext& CurrentThread() { return *currentThread_; }
    // Sets the running fiber's IRQL and follows it with the paged-pool guard.
    void SetIrql(KIRQL irql) {
        currentThread_->irql = irql;
        pool_.GuardPaged(irql >= DISPATCH_LEVEL);
    }
    // The running fiber's name, for reports.
    std::string CurrentThreadName() const;

    void RecordViolation(Violation violation) { lastViolation_ = violation; }
    std::optional<Violation> LastViolation() const { return lastViolation_; }

    // ExSetTimerResolution: the requests, and the resolution in effect.
    ULONG SetTimerResolution(ULONG desired100ns, bool set);
    ULONG TimerResolution() const;
    const std::vector<TimerResolutionRequest>& TimerResolutionRequests() const {
        return timerRequests_;
    }

    // A new random (version 4) UUID from the machine's own generator, seeded, so every
    // run of a machine makes the same ones in the same order (ExUuidCreate, UuidCreate).
    GUID CreateUuid();
    void SeedUuids(std::uint64_t seed) { uuids_ = StressRandom(seed); }

    // The Windows release this machine runs (Windows 10 x64 unless the machine says).
    const WindowsRelease& Release() const { return release_; }
    void SetRelease(const WindowsRelease& release) { release_ = release; }

    // System time (100-ns units since 1601, as KeQuerySystemTime gives it) at boot.
    static constexpr LONGLONG kBootSystemTime = 130'017'312'000'000'000;  // 2013-01-07

    // Until handles have one table, other owners of kernel handles (the registry's
    // keys) hand ZwClose a closer for the handles that are theirs: it answers
    // whether it closed one.
    void SetForeignHandleCloser(std::function<bool(HANDLE)> closer) {
        foreignCloser_ = std::move(closer);
    }
    bool CloseForeignHandle(HANDLE handle) { return foreignCloser_ && foreignCloser_(handle); }

  private:
    [[noreturn]] static void OutsideMachine();
    void OnSwitch(Fiber* fiber);

    // The kernel of the machine running on this OS thread, set by Scope.
    static inline thread_local Kernel* tCurrent_ = nullptr;

    Scheduler& scheduler_;
    Pool pool_;
    ThreadContext outsideFibers_;
    ThreadContext* currentThread_;  // the running fiber's context, or outsideFibers_
    std::optional<Violation> lastViolation_;
    std::vector<TimerResolutionRequest> timerRequests_;
    std::multiset<ULONG> activeResolutions_;
    std::function<bool(HANDLE)> foreignCloser_;
    WindowsRelease release_ = DefaultWindowsRelease();
    StressRandom uuids_{0x4B616C64726974ull};  // a machine's seed unless it gives one
};

}  // namespace platform

// The IRQL routines are inline over the per-thread context the kernel keeps; whoever
// sees the kernel sees them (included last: they need the class above).
#include "platform/kernel/irql.h"
