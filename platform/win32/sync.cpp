/*
 * Backs Win32 events and waits with kernel KEVENTs and the kernel scheduler. CreateEventNamed
 * makes an EventObject or opens an existing named one, and registers names in the object manager.
 * It then hands out a handle from the calling process's table. SetEvent and ResetEvent find an
 * event by looking its handle up as an EventObject. The waits turn each handle into its object's
 * Waitable and have the scheduler block until a deadline from UserDeadlineAfter; WaitOn maps the
 * scheduler's result to WAIT_* codes.
 */
#include "platform/win32/sync.h"

#include <vector>

#include "platform/core/utf16.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/win32/last_error.h"
#include "platform/win32/timer_resolution.h"

namespace platform {
namespace {

class EventObject final : public Object {
  public:
    EventObject(bool manualReset, bool initialState, std::u16string path) : path_(std::move(path)) {
        // A manual-reset event becomes a NotificationEvent, which stays set until ResetEvent. An
        // automatic one becomes a SynchronizationEvent.
        KeInitializeEvent(&event_, manualReset ? NotificationEvent : SynchronizationEvent,
                          initialState ? TRUE : FALSE);
    }
    const char* TypeName() const override { return "Event"; }
    Waitable* AsWaitable() override { return &event_; }
    KEVENT& Event() { return event_; }

  protected:
    // A named event's name goes with its last handle, as on Windows.
    void OnLastHandleClosed() override {
        // An unnamed event has an empty path and was never put in the object manager, so there is
        // nothing to remove.
        if (!path_.empty()) ObjectManager::Current().Remove(path_);
    }

  private:
    KEVENT event_;
    std::u16string path_;
};

HANDLE CreateEventNamed(BOOL manualReset, BOOL initialState, const std::u16string* name) {
    HandleTable& handles = CurrentProcess().Handles();
    ObjectManager& objects = ObjectManager::Current();
    // A name u"Ready" gives the path u"\\BaseNamedObjects\\Ready"; a null name gives an empty
    // path.
    const std::u16string path = name ? u"\\BaseNamedObjects\\" + *name : std::u16string();
    if (name != nullptr) {
        // An event already under the name is opened as a further handle, not created again.
        if (auto* existing = dynamic_cast<EventObject*>(objects.Find(path))) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return handles.Insert(*existing);
        }
        // A name held by an object that is not an event fails the call, and no event is made.
        if (objects.Find(path) != nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
            return nullptr;
        }
    }
    auto* event = new EventObject(manualReset != FALSE, initialState != FALSE, path);
    if (name != nullptr) (void)objects.Insert(path, *event);
    const HANDLE handle = handles.Insert(*event);
    // Drops the reference the EventObject had from creation once the handle has been inserted.
    event->Dereference();
    // ERROR_SUCCESS is set on purpose, so a caller can tell a new event from one opened by name
    // (ERROR_ALREADY_EXISTS).
    SetLastError(ERROR_SUCCESS);
    return handle;
}

EventObject* LookupEvent(HANDLE handle) {
    return CurrentProcess().Handles().LookupAs<EventObject>(handle);
}

DWORD WaitOn(std::vector<Waitable*>& objects, bool waitAll, DWORD milliseconds, const char* what) {
    const int result = Kernel::Current().scheduler().Wait(
        objects, waitAll ? WaitType::kAll : WaitType::kAny, UserDeadlineAfter(milliseconds), what);
    // The time-out result is tested first; any other negative result is a failure. A non-negative
    // result is the index of the object that ended the wait: 2 gives WAIT_OBJECT_0 + 2.
    if (result == kWaitTimedOut) return WAIT_TIMEOUT;
    if (result < 0) return WAIT_FAILED;
    return WAIT_OBJECT_0 + static_cast<DWORD>(result);
}

}  // namespace
}  // namespace platform

using platform::CurrentProcess;
using platform::Waitable;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name == nullptr) return platform::CreateEventNamed(manualReset, initialState, nullptr);
    // A narrow name is converted from UTF-8 to UTF-16 first, so the A and W names of one event
    // match.
    const std::u16string wide = platform::Utf8ToUtf16(name);
    return platform::CreateEventNamed(manualReset, initialState, &wide);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name == nullptr) return platform::CreateEventNamed(manualReset, initialState, nullptr);
    const std::u16string wide(name);
    return platform::CreateEventNamed(manualReset, initialState, &wide);
}

BOOL SetEvent(HANDLE handle) {
    auto* event = platform::LookupEvent(handle);
    if (event == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    KeSetEvent(&event->Event(), IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto* event = platform::LookupEvent(handle);
    if (event == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    KeClearEvent(&event->Event());
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // A single wait is a one-handle wait for any object; the count of 1 also labels it
    // "WaitForSingleObject".
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<Waitable*> objects;
    for (DWORD i = 0; i < count; ++i) {
        // Every handle is checked before the wait starts; one that is unknown or cannot be waited
        // on fails the whole call, and nothing waits.
        platform::Object* object = CurrentProcess().Handles().Lookup(handles[i]);
        Waitable* waitable = object != nullptr ? object->AsWaitable() : nullptr;
        if (waitable == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(waitable);
    }
    return platform::WaitOn(objects, waitAll != FALSE, milliseconds,
                            count == 1 ? "WaitForSingleObject" : "WaitForMultipleObjects");
}

void Sleep(DWORD milliseconds) {
    platform::Scheduler& scheduler = platform::Kernel::Current().scheduler();
    // The deadline comes from UserDeadlineAfter, so the sleep ends on the clock tick the header
    // describes.
    scheduler.SleepUntil(platform::UserDeadlineAfter(milliseconds), "Sleep");
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
    // The alertable flag is ignored; the sleep always runs its full length and returns 0.
    Sleep(milliseconds);
    return 0;
}

BOOL CloseHandle(HANDLE handle) {
    // Close returns false for a handle this process does not hold.
    if (!CurrentProcess().Handles().Close(handle)) {
        return platform::FailWithError(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}
