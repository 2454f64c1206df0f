/*
 * Out-of-line parts of the per-machine I/O manager. Construction marks the manager's own pool tags
 * as the platform's and names the cancel lock. Closing a file lowers the device's open count and
 * then calls any installed hook. Scope makes a manager current for this OS thread and restores the
 * previous one, so scopes nest. NoLiveIrp builds the verifier report for an IRP pointer that is
 * not live.
 */
#include "platform/io/io_manager.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/kernel/verifier.h"

namespace platform {

IoManager::IoManager(Kernel& kernel) : kernel_(kernel) {
    KeInitializeSpinLock(&cancelLock_);
    // What the I/O manager allocates on its own account outlives any driver's unload.
    kernel_.pool().SetPlatformTag(kDeviceObjectPoolTag);
    kernel_.pool().SetPlatformTag(kIrpPoolTag);
    kernel_.pool().SetPlatformTag(kIoBufferPoolTag);
    cancelLock_.SetDebugName("cancel spin lock");
}

IoManager::~IoManager() = default;

void IoManager::FileClosed(DEVICE_OBJECT* device) {
    --device->ReferenceCount;
    // The hook runs after the decrement, so it sees the count without this file.
    if (fileClosedHook_) fileClosedHook_(device);
}

void IoManager::OutsideMachine() {
    std::fprintf(stderr, "I/O routine called outside a running machine\n");
    std::abort();
}

IoManager::Scope::Scope(IoManager& io) : previous_(tCurrent_) {
    tCurrent_ = &io;
}
IoManager::Scope::~Scope() {
    // Restoring the saved pointer, rather than clearing it, keeps an outer Scope's manager current
    // after an inner one ends.
    tCurrent_ = previous_;
}

void NoLiveIrp(const IRP* irp, const char* what) {
    std::ostringstream detail;
    detail << what << " of " << (irp == nullptr ? "a null IRP" : "memory that is no live IRP")
           << " (freed already?) by '" << Kernel::Current().CurrentThreadName() << "'";
    VerifierViolation(Violation::kIoMisuse, detail.str());
}

}  // namespace platform
