// System threads: fibers of the kernel, started at PASSIVE_LEVEL in the System
// process. The thread object is signalled when the thread ends, so a driver can wait
// for it to finish. Kernel handles (threads here, keys and others elsewhere) live in
// the System process's handle table, whichever thread opens them, as if every kernel
// caller asked for a kernel handle.
#pragma once

#include <string>

#include "platform/core/status.h"
#include "platform/core/types.h"
#include "platform/kernel/dispatcher.h"
#include "platform/object/object.h"

namespace platform {
class Fiber;
}

struct KTHREAD final : DispatcherObject, platform::Object {
    platform::Fiber* fiber = nullptr;
    bool terminated = false;
    NTSTATUS exitStatus = STATUS_PENDING;
    ULONG_PTR affinityMask = 0;  // user-mode threads: the processors it may run on

    bool IsSignaledFor(const platform::Fiber&) const override { return terminated; }
    std::string Describe() const override;
    const char* TypeName() const override { return "Thread"; }
    platform::Waitable* AsWaitable() override { return this; }
};
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;

using PKSTART_ROUTINE = void (*)(PVOID context);

// The handle, to be closed with ZwClose; the thread runs by itself.
NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG desiredAccess, void* objectAttributes,
                              HANDLE processHandle, void* clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
PKTHREAD KeGetCurrentThread();
// For a kernel handle of a thread: the thread object (STATUS_OBJECT_TYPE_MISMATCH for
// another object). Thread objects live as long as the machine.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG desiredAccess, void* objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, void* handleInfo);
void ObDereferenceObject(PVOID object);
// Closes a kernel handle of any object.
NTSTATUS ZwClose(HANDLE handle);

namespace platform {
// Names the next system thread this fiber creates (reports read better).
void SetNextSystemThreadName(std::string name);
}  // namespace platform
