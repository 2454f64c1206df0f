// Interlocked operations. Fibers share one OS thread, so atomicity is given; what
// matters is that the operations are the scheduling points a real machine would
// interleave at, which the stress mode exercises.
#pragma once

#include "platform/core/types.h"
#include "platform/sched/scheduler.h"

namespace platform::detail {
// The scheduling point that follows every interlocked operation. With no current scheduler it does
// nothing; otherwise the running fiber may be switched out here, which is where stress mode
// interleaves fibers.
inline void InterlockedPoint() {
    if (Scheduler* scheduler = Scheduler::Current()) scheduler->MaybePreempt();
}
template <typename T, typename F>
T Interlocked(volatile T* target, F operation) {
    // The operation runs before the preemption point, so the value returned is the one the
    // operation saw or produced. Another fiber may change the target before the caller acts on it,
    // as on a real machine. The const_cast drops volatile so the __atomic builtins get a plain
    // pointer.
    const T result = operation(const_cast<T*>(target));
    InterlockedPoint();
    return result;
}
}  // namespace platform::detail

// Each gives the new value, as on Windows.
inline LONG InterlockedIncrement(volatile LONG* target) {
    // __atomic_add_fetch returns the value after the add: a target at 4 becomes 5, and 5 is
    // returned.
    return platform::detail::Interlocked(
        target, [](LONG* t) { return __atomic_add_fetch(t, 1, __ATOMIC_SEQ_CST); });
}
inline LONG InterlockedDecrement(volatile LONG* target) {
    return platform::detail::Interlocked(
        target, [](LONG* t) { return __atomic_sub_fetch(t, 1, __ATOMIC_SEQ_CST); });
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* target) {
    return platform::detail::Interlocked(
        target, [](LONGLONG* t) { return __atomic_add_fetch(t, 1, __ATOMIC_SEQ_CST); });
}
inline LONGLONG InterlockedDecrement64(volatile LONGLONG* target) {
    return platform::detail::Interlocked(
        target, [](LONGLONG* t) { return __atomic_sub_fetch(t, 1, __ATOMIC_SEQ_CST); });
}
// These give the previous value, as on Windows.
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
    // __atomic_exchange_n stores the new value and returns the old one: a target at 3 exchanged
    // with 8 holds 8, and 3 is returned.
    return platform::detail::Interlocked(
        target, [value](LONG* t) { return __atomic_exchange_n(t, value, __ATOMIC_SEQ_CST); });
}
inline LONGLONG InterlockedExchange64(volatile LONGLONG* target, LONGLONG value) {
    return platform::detail::Interlocked(
        target, [value](LONGLONG* t) { return __atomic_exchange_n(t, value, __ATOMIC_SEQ_CST); });
}
// __atomic_fetch_add returns the value before the add: a target at 10 with value 3 returns 10 and
// holds 13.
inline LONGLONG InterlockedExchangeAdd64(volatile LONGLONG* target, LONGLONG value) {
    return platform::detail::Interlocked(
        target, [value](LONGLONG* t) { return __atomic_fetch_add(t, value, __ATOMIC_SEQ_CST); });
}
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return platform::detail::Interlocked(
        target, [value](LONG* t) { return __atomic_fetch_add(t, value, __ATOMIC_SEQ_CST); });
}
// The exchange value comes before the comparand, as on Windows.
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    return platform::detail::Interlocked(target, [=](LONG* t) {
        LONG expected = comparand;
        // This is a strong compare (false), so it cannot fail spuriously. On success, expected
        // still holds the comparand, which equals the old value; on failure, the builtin writes
        // the current value into expected. Either way the previous value is returned. With the
        // target at 7, comparand 7 and exchange 9, the target becomes 9 and 7 is returned. With
        // the target at 8, it is left alone and 8 is returned.
        __atomic_compare_exchange_n(t, &expected, exchange, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        return expected;
    });
}
// Like InterlockedAnd below, this gives the value before the bits change.
inline LONG InterlockedOr(volatile LONG* target, LONG value) {
    return platform::detail::Interlocked(
        target, [value](LONG* t) { return __atomic_fetch_or(t, value, __ATOMIC_SEQ_CST); });
}
inline LONG InterlockedAnd(volatile LONG* target, LONG value) {
    return platform::detail::Interlocked(
        target, [value](LONG* t) { return __atomic_fetch_and(t, value, __ATOMIC_SEQ_CST); });
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return platform::detail::Interlocked(
        target, [value](PVOID* t) { return __atomic_exchange_n(t, value, __ATOMIC_SEQ_CST); });
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) {
    return platform::detail::Interlocked(target, [=](PVOID* t) {
        PVOID expected = comparand;
        // Same protocol as the LONG compare-exchange: the caller detects success when the returned
        // pointer equals the comparand.
        __atomic_compare_exchange_n(t, &expected, exchange, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        return expected;
    });
}
