// A timer: a callback run at a virtual time, once or periodically. Callbacks run one
// after another on the scheduler's timer fiber, in due-time order; a callback may
// signal, start fibers and re-arm timers, and should not block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/sched/virtual_time.h"

namespace platform {

class Scheduler;

class Timer {
  public:
    // A callback that is a plain function of a context pointer. The timer fiber calls it
    // as it is; a std::function it copies before every call, since a callback may
    // destroy its own timer. For timers that fire every (micro)frame.
    using PlainCallback = void (*)(void* context);

    Timer(Scheduler& scheduler, std::string name, std::function<void()> callback);
    Timer(Scheduler& scheduler, std::string name, PlainCallback callback, void* context);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer for `due` (absolute virtual time), then every `period` if non-zero.
    // Re-arming an armed timer moves it.
    void Start(VirtualTime due, VirtualTime period = 0);
    void Cancel();
    bool IsArmed() const { return armed_; }
    // Armed, or already due with its callback still to run.
    bool IsPending() const { return armed_ || queued_; }
    VirtualTime Due() const { return due_; }
    const std::string& Name() const { return name_; }

  private:
    friend class Scheduler;
    Scheduler& scheduler_;
    std::string name_;
    std::function<void()> callback_;  // empty with a plain callback
    PlainCallback plainCallback_ = nullptr;
    void* context_ = nullptr;
    VirtualTime due_ = 0;
    VirtualTime period_ = 0;
    bool armed_ = false;
    bool queued_ = false;   // due and waiting for the timer fiber
    std::size_t slot_ = 0;  // while armed, its place in the scheduler's timer heap
};

}  // namespace platform
