#include "platform/kernel/spin_lock.h"

#include "platform/kernel/verifier.h"

std::string KSPIN_LOCK::Describe() const {
    return holder ? "spin lock held by '" + holder->Name() + "'" : "spin lock (free)";
}

namespace platform::spin_lock {

void Spin(Scheduler& scheduler, KSPIN_LOCK* lock) {
    Waitable* objects[] = {lock};
    scheduler.Wait(objects, WaitType::kAny, kNever, "spinning");
}

void Recursion(Kernel& kernel) {
    VerifierViolation(Violation::kSpinLockRecursion,
                      "'" + kernel.CurrentThreadName() + "' acquired a spin lock it holds");
}

void NotHeld(Kernel& kernel, const KSPIN_LOCK* lock, const char* what) {
    VerifierViolation(Violation::kReleaseNotHeld, std::string(what) + " of a " + lock->Describe() +
                                                      " by '" + kernel.CurrentThreadName() + "'");
}

void BelowDispatch(Kernel& kernel) {
    VerifierViolation(Violation::kIrqlMisuse, std::string("KeAcquireSpinLockAtDpcLevel at ") +
                                                  IrqlName(kernel.CurrentThread().irql));
}

}  // namespace platform::spin_lock
