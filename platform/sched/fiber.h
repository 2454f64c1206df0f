// A fiber: one simulated thread. It runs on its own guarded stack until it reaches
// a scheduling point, where the scheduler switches to the next ready fiber. The
// scheduler owns every fiber; a fiber is itself a waitable that is signalled when
// its function has returned, so a thread can be joined.
//
// Whatever keeps a fiber's address beyond its run holds it: the spawner that got a
// reference back, a lock that names it as holder. A finished fiber nothing holds is
// freed, so a long run of short threads does not pile up finished ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sched/fiber_stack.h"
#include "platform/sched/thread_context.h"
#include "platform/sched/virtual_time.h"
#include "platform/sched/waitable.h"

namespace platform {

class Scheduler;

enum class FiberState { kReady, kRunning, kBlocked, kFinished };

// Windows' priority levels as the scheduler sees them: every fiber runs at the normal
// level unless its thread's priority is set; the dynamic range ends at 15, where a
// boost stops.
inline constexpr int kNormalPriority = 8;
inline constexpr int kHighestDynamicPriority = 15;

class Fiber final : public Waitable {
  public:
    const std::string& Name() const { return name_; }
    std::uint64_t Id() const { return id_; }
    FiberState State() const { return state_; }
    bool IsFinished() const { return state_ == FiberState::kFinished; }
    // The wait this fiber is blocked in, or null.
    const WaitRequest* CurrentWait() const { return wait_; }

    // The per-thread state of the layers above (IRQL, process, last error).
    ThreadContext& Context() { return context_; }
    const ThreadContext& Context() const { return context_; }

    bool IsSignaledFor(const Fiber&) const override { return IsFinished(); }
    std::string Describe() const override;

    // The priority the scheduler runs it at (0 to 31, Windows' levels; 8 is normal):
    // its base, raised by a boost for one turn after a wait it was woken from.
    int Priority() const { return priority_; }
    int BasePriority() const { return basePriority_; }
    std::uint32_t SuspendCount() const { return suspendCount_; }

    // For what records this fiber and may read it after it has finished (a lock's
    // holder, for its deadlock report); every hold is dropped by what took it.
    void AddHold() { ++holds_; }
    void DropHold() { --holds_; }

  private:
    friend class Scheduler;
    friend class Waitable;
    Fiber(Scheduler& scheduler, std::uint64_t id, std::string name, std::function<void()> body,
          std::unique_ptr<FiberStack> stack);

    Scheduler& scheduler_;
    std::uint64_t id_;
    std::string name_;
    std::function<void()> body_;
    std::unique_ptr<FiberStack> stack_;
    void* stackPointer_ = nullptr;  // saved while the fiber is not running
    FiberState state_ = FiberState::kReady;
    WaitRequest* wait_ = nullptr;
    bool started_ = false;
    bool daemon_ = false;
    std::uint32_t holds_ = 0;
    std::size_t slot_ = 0;        // its place in the scheduler's list of fibers
    void* fakeStack_ = nullptr;   // the sanitizer's record of this fiber's fake stack
    Fiber* readyPrev_ = nullptr;  // neighbours on the scheduler's ready list
    Fiber* readyNext_ = nullptr;
    bool onReadyList_ = false;
    int basePriority_ = kNormalPriority;
    int priority_ = kNormalPriority;
    bool boostEnabled_ = false;
    std::uint32_t suspendCount_ = 0;
    bool readyWhileSuspended_ = false;  // runs once resumed
    ThreadContext context_;
};

}  // namespace platform
