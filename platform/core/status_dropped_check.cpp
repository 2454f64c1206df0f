// Compiled, never run, by the status checks in this folder's CMakeLists.txt. With
// KALDRIT_DROP set to one way of calling, that call drops its NTSTATUS and the unit must
// not compile; without it, every status is used and the same unit must compile.
#include "platform/core/status.h"

NTSTATUS Dispatch(void* device, void* irp) {
    return device != irp ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

using DispatchRoutine = NTSTATUS (*)(void* device, void* irp);

struct Driver {
    DispatchRoutine routine = &Dispatch;
    virtual NTSTATUS Start() { return STATUS_SUCCESS; }
    virtual ~Driver() = default;
};

bool Calls(Driver& driver) {
#if defined(KALDRIT_DROP_BY_NAME)
    Dispatch(nullptr, &driver);
#elif defined(KALDRIT_DROP_THROUGH_POINTER)
    driver.routine(nullptr, &driver);
#elif defined(KALDRIT_DROP_THROUGH_VIRTUAL)
    driver.Start();
#endif
    const NTSTATUS byName = Dispatch(nullptr, &driver);
    const NTSTATUS throughPointer = driver.routine(nullptr, &driver);
    (void)driver.Start();  // dropped on purpose, which still compiles
    return NT_SUCCESS(byName) && throughPointer == STATUS_SUCCESS;
}
