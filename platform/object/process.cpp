/*
 * Ends a process: it closes its handles, drops its mapped views, its libraries and their statics,
 * and then signals the process's event so that anyone waiting on the process wakes.
 */
#include "platform/object/process.h"

#include "platform/object/object_manager.h"

namespace platform {

Process::Process(ULONG id, std::string name, ProcessOptions options)
    : id_(id), name_(std::move(name)), options_(std::move(options)) {
    // A notification event stays signalled, so every waiter sees that the process has ended, now
    // and later.
    ended_.type = NotificationEvent;
}

void Process::End(DWORD exitCode) {
    // HasEnded covers a process that has finished ending, and ending_ covers a call made while an
    // end is already running.
    if (HasEnded() || ending_) return;
    ending_ = true;  // what runs at the end may not end it again
    exitCode_ = exitCode;
    // The object manager is told before the handles close, while the process still holds
    // everything it had.
    if (ObjectManager* objects = ObjectManager::CurrentOrNull()) objects->ProcessEnding(*this);
    handles_.CloseAll();
    views_.clear();
    libraries_.clear();
    statics_.clear();
    // The event is signalled last, so a waiter that wakes sees a process whose handles are already
    // closed.
    ended_.Signal();
}

}  // namespace platform
