/*
 * Implements kernel system threads on scheduler fibers. PsCreateSystemThread spawns a fiber that
 * records its thread object and the creating driver, then runs the start routine. When the routine
 * returns, or PsTerminateSystemThread throws out of it, the fiber stores the exit status, marks
 * the thread ended and wakes its waiters. Thread handles live in the System process's table, where
 * ObReferenceObjectByHandle looks them up and ZwClose closes them.
 */
#include "platform/object/system_thread.h"

#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"

using platform::Kernel;

namespace {

struct ThreadExit {
    NTSTATUS status;
};

// A function-local static that keeps the name set by SetNextSystemThreadName until the next thread
// creation uses it.
std::string& NextName() {
    static std::string name;
    return name;
}

}  // namespace

std::string KTHREAD::Describe() const {
    return "thread '" + (fiber ? fiber->Name() : std::string("?")) + "'" +
           (terminated ? " (ended)" : "");
}

void platform::SetNextSystemThreadName(std::string name) {
    NextName() = std::move(name);
}

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG, void*, HANDLE, void*,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
    Kernel& kernel = Kernel::Current();
    if (startRoutine == nullptr || threadHandle == nullptr) return STATUS_INVALID_PARAMETER;
    platform::ObjectManager& objects = platform::ObjectManager::Current();
    KTHREAD& thread = objects.NewThread();
    // With no name set, the scheduler's spawn count is used: for example "system thread 3" when
    // the count is 3.
    std::string name = NextName().empty()
                           ? "system thread " + std::to_string(kernel.scheduler().Counts().spawned)
                           : std::move(NextName());
    // Clearing after the move leaves the slot empty, so the next thread falls back to a numbered
    // name.
    NextName().clear();
    KTHREAD* object = &thread;
    // The creating thread's driver is read now, because the lambda runs later on the new fiber,
    // where CurrentThread is that fiber.
    DRIVER_OBJECT* const driver = kernel.CurrentThread().driver;
    thread.fiber = &kernel.scheduler().Spawn(std::move(name),
                                             [&kernel, object, driver, startRoutine, startContext] {
                                                 kernel.CurrentThread().thread = object;
                                                 // A driver's thread runs the driver's code: its
                                                 // pool is the driver's.
                                                 kernel.CurrentThread().driver = driver;
                                                 NTSTATUS status = STATUS_SUCCESS;
                                                 try {
                                                     startRoutine(startContext);
                                                 } catch (const ThreadExit& exit) {
                                                     status = exit.status;
                                                 }
                                                 // The status is stored before terminated is set and
                                                 // the waiters are woken, so a waiter that wakes can
                                                 // read the final exit status.
                                                 object->exitStatus = status;
                                                 object->terminated = true;
                                                 object->WakeWaiters();
                                             });
    *threadHandle = objects.System().Handles().Insert(thread);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    // The exception unwinds the start routine up to the catch in the fiber's lambda, which turns
    // it into the thread's exit status.
    throw ThreadExit{exitStatus};
}

PKTHREAD KeGetCurrentThread() {
    return Kernel::Current().CurrentThread().thread;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG, void*, KPROCESSOR_MODE, PVOID* object,
                                   void*) {
    *object = nullptr;
    platform::Object* found = platform::ObjectManager::Current().System().Handles().Lookup(handle);
    if (found == nullptr) return STATUS_INVALID_HANDLE;
    // The System table holds more than threads, so any other object is reported as a type mismatch
    // rather than as a bad handle.
    auto* thread = dynamic_cast<KTHREAD*>(found);
    if (thread == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    *object = thread;
    return STATUS_SUCCESS;
}

// Thread objects live as long as the kernel; references need no counting.
void ObDereferenceObject(PVOID) {}

NTSTATUS ZwClose(HANDLE handle) {
    // The System table is tried first; only a handle it does not hold is passed to
    // CloseForeignHandle.
    const bool closed = platform::ObjectManager::Current().System().Handles().Close(handle) ||
                        Kernel::Current().CloseForeignHandle(handle);
    return closed ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
