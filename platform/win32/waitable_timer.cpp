/*
 * Implements waitable timers as handle objects that pair a kernel event, which waits see, with a
 * scheduler timer that signals it. SetWaitableTimer converts the caller's due time to virtual time
 * and arms the object. Each firing signals the event and, for a periodic timer, rearms it for the
 * next nominal due time. The event's kind gives the reset behaviour: a notification event stays
 * signalled, while a synchronization event lets one wait through.
 */
#include "platform/win32/waitable_timer.h"

#include <algorithm>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/sched/timer.h"
#include "platform/win32/last_error.h"
#include "platform/win32/timer_resolution.h"

namespace platform {
namespace {

class WaitableTimerObject final : public Object {
  public:
    explicit WaitableTimerObject(bool manualReset)
        : timer_(Kernel::Current().scheduler(), "waitable timer", &WaitableTimerObject::Fire,
                 this) {
        // Starts not signalled; manual reset picks the notification kind, which stays signalled
        // until cleared.
        KeInitializeEvent(&signal_, manualReset ? NotificationEvent : SynchronizationEvent, FALSE);
    }
    const char* TypeName() const override { return "Timer"; }
    Waitable* AsWaitable() override { return &signal_; }

    void Set(VirtualTime due, VirtualTime period) {
        // Clearing first is why setting a signalled manual timer again makes it unsignalled.
        KeClearEvent(&signal_);
        due_ = due;
        period_ = period;
        // Cancelling drops any pending firing before the new one is armed.
        timer_.Cancel();
        // A due time already past fires the timer as it is set, as Windows does.
        if (UserWakeTime(due_) <= Kernel::Current().scheduler().Now()) {
            // In this case Fire runs right here on the setter's thread, not on the timer fiber.
            Fire(this);
        } else {
            timer_.Start(UserWakeTime(due_));
        }
    }
    void Cancel() { timer_.Cancel(); }

  private:
    // On the scheduler's timer fiber.
    static void Fire(void* context) {
        auto& self = *static_cast<WaitableTimerObject*>(context);
        self.signal_.Signal();
        if (self.period_ == 0) return;
        // The next due time counts from the nominal due time, not from the tick that fired.
        self.due_ += self.period_;
        // With 15.625 ms ticks, due 5 ms fires at 15.625; due_ becomes 15 ms, whose wake time is
        // not after now, so the max starts the timer at now and it is signalled again at once.
        self.timer_.Start(std::max(UserWakeTime(self.due_), Kernel::Current().scheduler().Now()));
    }

    KEVENT signal_;
    Timer timer_;
    VirtualTime due_ = 0;     // the nominal due time of the next firing
    VirtualTime period_ = 0;  // 0: once
};

HANDLE CreateTimer(BOOL manualReset, bool named) {
    if (named) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // manualReset is normalised so any nonzero BOOL counts as true.
    auto* timer = new WaitableTimerObject(manualReset != FALSE);
    const HANDLE handle = CurrentProcess().Handles().Insert(*timer);
    // The creating reference is released once the handle table holds the object.
    timer->Dereference();
    return handle;
}

WaitableTimerObject* LookupTimer(HANDLE handle) {
    return CurrentProcess().Handles().LookupAs<WaitableTimerObject>(handle);
}

}  // namespace
}  // namespace platform

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCSTR name) {
    return platform::CreateTimer(manualReset, name != nullptr);
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR name) {
    return platform::CreateTimer(manualReset, name != nullptr);
}

BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* dueTime, LONG periodMs,
                      PTIMERAPCROUTINE completionRoutine, LPVOID, BOOL) {
    auto* timer = platform::LookupTimer(handle);
    if (timer == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    // The handle is checked first, then due time and period, then the routine, so a bad handle
    // reports ERROR_INVALID_HANDLE whatever else is wrong.
    if (dueTime == nullptr || periodMs < 0) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    if (completionRoutine != nullptr) return platform::FailWithError(ERROR_NOT_SUPPORTED);
    const platform::VirtualTime now = platform::Kernel::Current().scheduler().Now();
    // An absolute due time is a system time: the machine booted at kBootSystemTime.
    const platform::VirtualTime due = dueTime->QuadPart < 0
                                          ? now - dueTime->QuadPart
                                          : dueTime->QuadPart - platform::Kernel::kBootSystemTime;
    // For example, periodMs 10 becomes 10 * kMillisecond, and 0 fires once.
    timer->Set(due, platform::VirtualTime{periodMs} * platform::kMillisecond);
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE handle) {
    auto* timer = platform::LookupTimer(handle);
    if (timer == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    // Only the scheduler timer is cancelled; the event keeps its signal state.
    timer->Cancel();
    return TRUE;
}
