// Interrupt request levels. Every fiber has its own, as every processor has on
// Windows; spin locks raise it to DISPATCH_LEVEL, and the verifier checks what code
// does there.
//
// The routines are inline: the streaming path changes and reads the level several
// times a transfer, and each is a field of the running thread's context that the
// kernel keeps at hand. The verifier's checks stay; only their reports are out of line.
#pragma once

#include "platform/kernel/irql_level.h"
#include "platform/kernel/kernel.h"

namespace platform {
const char* IrqlName(KIRQL irql);
// Ends the run: `call` went from `from` to `to` the wrong way.
[[noreturn, gnu::cold]] void IrqlChangeMisuse(const char* call, KIRQL to, KIRQL from);
}  // namespace platform

inline KIRQL KeGetCurrentIrql() {
    return platform::Kernel::Current().CurrentThread().irql;
}

// Raises to `newIrql` (not below the current level) and gives the previous one.
inline void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
    platform::Kernel& kernel = platform::Kernel::Current();
    const KIRQL current = kernel.CurrentThread().irql;
    if (newIrql < current) [[unlikely]] {
        platform::IrqlChangeMisuse("KeRaiseIrql", newIrql, current);
    }
    *oldIrql = current;
    kernel.SetIrql(newIrql);
}

inline KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Lowers to `newIrql` (not above the current level).
inline void KeLowerIrql(KIRQL newIrql) {
    platform::Kernel& kernel = platform::Kernel::Current();
    const KIRQL current = kernel.CurrentThread().irql;
    if (newIrql > current) [[unlikely]] {
        platform::IrqlChangeMisuse("KeLowerIrql", newIrql, current);
    }
    kernel.SetIrql(newIrql);
    // A fault reported while this thread could not be unwound (paged pool touched at
    // DISPATCH_LEVEL) ends it here, at its first safe point.
    kernel.scheduler().CheckFault();
}
