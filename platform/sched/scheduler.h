// The scheduler: runs every fiber of one machine on one OS thread and keeps virtual
// time. A fiber runs until it reaches a scheduling point (a wait, a yield, a spin on
// a held lock); then the next ready fiber runs: of the highest priority, oldest first,
// or in stress mode one of them picked at random from the seed. A fiber made ready at a
// higher priority than the running one takes over at the running one's next scheduling
// or preemption point. Every fiber has the normal priority unless its thread's is set. Time moves
// only when no fiber can run: it jumps to the earliest deadline or timer. When nothing can run and
// no deadline remains while the fiber being run for has not finished, the run stops with a deadlock
// report.
//
// A run also stops when a fiber reports a fault (the verifier does): every fiber is
// then unwound, its destructors run, and the run's outcome carries the report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/sched/fiber.h"
#include "platform/sched/stress_random.h"
#include "platform/sched/virtual_time.h"
#include "platform/sched/waitable.h"

namespace platform {

class Timer;

enum class WaitType { kAny, kAll };

// The result of a wait: the index of the object that satisfied a wait-any, 0 for a
// satisfied wait-all, or one of these.
inline constexpr int kWaitTimedOut = -1;
inline constexpr int kWaitAborted = -2;  // the run is being torn down

// The most objects one wait may take, as the kernel's and Win32's waits allow.
inline constexpr std::size_t kMaxWaitObjects = 64;

// One blocked wait; it lives on the waiting fiber's stack.
struct WaitRequest {
    Fiber* fiber;
    std::span<Waitable* const> objects;
    WaitType type;
    VirtualTime deadline;         // kNever for none
    const char* what;             // the call that waits, for reports
    WaitBlock* blocks = nullptr;  // one per object, queued on it while blocked
    int result = kWaitTimedOut;
    std::size_t timerSlot = 0;  // with hasTimer, its place in the scheduler's timer heap
    bool hasTimer = false;
};

// Why a run ended.
enum class RunEnd { kFinished, kTimeReached, kDeadlock, kFault };

struct RunOutcome {
    RunEnd end = RunEnd::kFinished;
    std::string report;  // the deadlock or fault report, empty otherwise

    bool Ok() const { return end == RunEnd::kFinished || end == RunEnd::kTimeReached; }
};
std::ostream& operator<<(std::ostream& os, const RunOutcome& outcome);

struct SchedulerOptions {
    // Stress mode: with a seed, ready fibers are picked at random and fibers are
    // switched at random scheduling points. KALDRIT_STRESS_SEED sets it from outside
    // for machines (FromEnvironment), so a failing run can be replayed from the shell.
    std::optional<std::uint64_t> stressSeed;
    std::size_t stackBytes = 512 * 1024;

    static SchedulerOptions FromEnvironment();
};

// Thrown through a fiber to unwind it when the run stops; caught at the fiber's base.
struct FiberUnwind {};

class Scheduler {
  public:
    explicit Scheduler(SchedulerOptions options = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The scheduler running on this OS thread, or null outside any run. Inline: every
    // interlocked operation and event signal asks for it.
    static Scheduler* Current() { return tCurrent_; }

    // A new fiber, ready to run. A daemon fiber (a worker waiting for work) does not
    // count as blocked in a deadlock report. The caller holds the fiber: it stays, and
    // can be joined, as long as the scheduler.
    Fiber& Spawn(std::string name, std::function<void()> body, bool daemon = false);
    // A new fiber nobody joins: it is freed once it has finished (unless a lock still
    // names it), so short work started again and again costs no memory that stays.
    void SpawnDetached(std::string name, std::function<void()> body);

    // Runs fibers until `target` has finished, virtual time passes `until`, a
    // deadlock, or a fault. Called from outside any fiber.
    [[nodiscard]] RunOutcome Run(Fiber* target, VirtualTime until = kNever);

    VirtualTime Now() const { return now_; }
    // The running fiber; null in the scheduler itself.
    Fiber* CurrentFiber() const { return current_; }
    // Fibers spawned so far, fiber objects kept (unfinished or still held), and fiber
    // stacks mapped (those of unfinished fibers and the spares kept for the next ones).
    struct FiberCounts {
        std::size_t spawned = 0;
        std::size_t objects = 0;
        std::size_t stacks = 0;
    };
    FiberCounts Counts() const;
    std::optional<std::uint64_t> StressSeed() const { return options_.stressSeed; }
    // Turns stress mode on with `seed` (off with none), for a test that tries an
    // interleaving under many seeds; before the run that should see it.
    void SetStressSeed(std::optional<std::uint64_t> seed) {
        options_.stressSeed = seed;
        random_.reset();
        if (seed) random_.emplace(*seed);
    }

    // --- priorities and suspension (a thread's, from SetThreadPriority, SuspendThread) ---

    // Sets the fiber's base priority (0 to 31); a ready fiber takes its new place at once.
    void SetPriority(Fiber& fiber, int priority);
    // With boosts enabled, a fiber in the dynamic range woken from a wait by an object
    // runs one level higher (up to 15) until it next waits or yields. Off by default.
    void SetPriorityBoost(Fiber& fiber, bool enabled) { fiber.boostEnabled_ = enabled; }
    bool PriorityBoost(const Fiber& fiber) const { return fiber.boostEnabled_; }
    // Raises the suspend count and gives the previous one. A suspended fiber does not
    // run; one that becomes ready meanwhile waits for its resume. The running fiber
    // stops at once.
    std::uint32_t Suspend(Fiber& fiber);
    // Lowers the suspend count (not below 0) and gives the previous one; at 0 the fiber
    // runs again when it is ready.
    std::uint32_t Resume(Fiber& fiber);

    // --- scheduling points, for fibers ---

    // Blocks until the objects satisfy `type` or `deadline` passes. Returns the
    // index (kAny), 0 (kAll), kWaitTimedOut, or kWaitAborted while unwinding.
    int Wait(std::span<Waitable* const> objects, WaitType type, VirtualTime deadline,
             const char* what);
    void SleepUntil(VirtualTime deadline, const char* what = "sleep");
    // Lets every other ready fiber run first.
    void Yield();
    // In stress mode, sometimes yields; a no-op otherwise. Platform operations that a
    // real machine could interleave (releasing a lock, signalling) call it, on every
    // lock and IRQL change, so outside stress mode it costs one test of one flag.
    void MaybePreempt() {
        if (random_.has_value() || higherReady_) [[unlikely]]
            PreemptSometimes();
    }

    // Stops the run: the current fiber is unwound at once (when in a fiber), every
    // other fiber at its next scheduling point. Only the first report is kept.
    [[noreturn]] void Fault(std::string report);
    void FaultLater(std::string report);  // for where unwinding cannot start (signal handlers)
    bool IsFaulted() const { return faulted_; }
    // A safe point: unwinds the running fiber when the run has faulted.
    void CheckFault() {
        if (faulted_ && current_ != nullptr) FaultPoint();
    }

    // Called with `context` and the fiber about to run, after every switch (null: the
    // scheduler). A plain function: it runs twice per switch. Null hook: none.
    using SwitchHook = void (*)(void* context, Fiber* fiber);
    void SetSwitchHook(SwitchHook hook, void* context) {
        switchHook_ = hook;
        switchHookContext_ = context;
    }

    // Unwinds every live fiber so its destructors run; the scheduler stays faulted.
    // The destructor does it too; owners call it first when fibers may still need
    // what the owner is about to destroy.
    void Shutdown();

    // A report of every unfinished fiber and what it waits for.
    std::string DescribeFibers() const;

  private:
    friend class Waitable;
    friend class Timer;
    friend class Fiber;

    // One pending deadline in the timer heap: due first, and among equal times the
    // one added first, so the order is total and every run fires them alike. Each
    // owner keeps its entry's place in the heap, so cancelling needs no search.
    struct TimerEntry {
        VirtualTime time;
        std::uint64_t sequence;
        WaitRequest* wait = nullptr;  // a deadline of a blocked wait, or
        Timer* timer = nullptr;       // a timer's due time

        bool Before(const TimerEntry& other) const {
            return time != other.time ? time < other.time : sequence < other.sequence;
        }
    };

    // The ready fibers, oldest first, linked through the fibers themselves.
    class ReadyList {
      public:
        bool Empty() const { return head_ == nullptr; }
        Fiber* Front() const { return head_; }
        std::size_t Size() const { return size_; }
        // How many fibers share the front's priority: those a pick chooses among.
        std::size_t FrontPrioritySize() const;
        // Puts the fiber behind every ready fiber of its priority or higher.
        void PushBack(Fiber& fiber);
        // The fiber `index` places from the front, taken out.
        Fiber& Take(std::size_t index);
        // Takes `fiber` out when it is on the list.
        void Remove(Fiber& fiber);
        void Clear();

      private:
        Fiber* head_ = nullptr;
        Fiber* tail_ = nullptr;
        std::size_t size_ = 0;
    };

    static void FiberMain();
    Fiber& AddFiber(std::string name, std::function<void()> body, bool daemon, std::uint32_t holds);
    std::unique_ptr<FiberStack> TakeStack();
    void RetireFinished(Fiber& fiber);
    void CloseFiberGaps();
    void PreemptSometimes();
    void SwitchTo(Fiber& fiber);
    void SwitchToScheduler();
    // For the running fiber `self`, about to block: does what Run would do next while
    // that is only firing timers, and true when `self` is then the fiber to run (it goes
    // on without a switch); false to switch to Run, with nothing left undone.
    bool ContinueInPlace(Fiber& self);
    // Moves time to the earliest timer and fires what is due then, when that is no later
    // than `until`; false when no timer is due by then.
    bool FireNextTimersBy(VirtualTime until);
    void Block(WaitRequest& request);
    void MakeReady(Fiber& fiber);
    bool TrySatisfy(WaitRequest& request);
    void FinishWait(WaitRequest& request, int result);
    void OnSignaled(Waitable& object);
    void AddTimer(VirtualTime time, WaitRequest* wait, Timer* timer);
    void RemoveTimer(std::size_t slot);
    void PlaceTimer(std::size_t slot, const TimerEntry& entry);
    // Moves `entry` from the hole at `slot` towards the root (up) or the leaves (down)
    // until the heap order holds, and places it there.
    void SiftTimerUp(std::size_t slot, TimerEntry entry);
    void SiftTimerDown(std::size_t slot, TimerEntry entry);
    void FireTimersAt(VirtualTime time);
    void RunTimerCallbacks();
    void UnwindAll();
    int FaultPoint();
    Fiber* PickReady();
    std::string StressNote() const;

    // The scheduler running on this OS thread, set while it runs or shuts down.
    static inline thread_local Scheduler* tCurrent_ = nullptr;

    SchedulerOptions options_;
    std::optional<StressRandom> random_;
    VirtualTime now_ = 0;
    std::uint64_t nextFiberId_ = 1;
    std::uint64_t nextTimerSequence_ = 0;
    std::vector<std::unique_ptr<Fiber>> fibers_;  // in spawn order; null where one was freed
    std::size_t freedFibers_ = 0;                 // null entries in fibers_
    std::vector<std::unique_ptr<FiberStack>> spareStacks_;
    ReadyList ready_;
    std::vector<TimerEntry> timers_;  // a binary min-heap; grows, never shrinks
    std::vector<Timer*> dueTimers_;   // waiting for the timer fiber
    Fiber* timerFiber_ = nullptr;
    Fiber* current_ = nullptr;
    // A fiber of higher priority than the running one became ready: the running one
    // gives way at its next preemption point.
    bool higherReady_ = false;
    Fiber* runTarget_ = nullptr;  // Run's target and time limit, while it runs
    VirtualTime runUntil_ = kNever;
    void* schedulerStackPointer_ = nullptr;
    void* schedulerFakeStack_ = nullptr;
    const void* schedulerStackBottom_ = nullptr;
    std::size_t schedulerStackSize_ = 0;
    Fiber* finishedFiber_ = nullptr;  // its stack is freed once we have left it
    bool faulted_ = false;
    std::string faultReport_;
    SwitchHook switchHook_ = nullptr;
    void* switchHookContext_ = nullptr;
};

}  // namespace platform
