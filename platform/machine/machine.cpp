#include "platform/machine/machine.h"

namespace platform {
namespace {
thread_local Machine* tCurrent = nullptr;
}

Machine::Scope::Scope(Machine& machine)
    : previous_(tCurrent),
      kernel_(machine.kernel_),
      objects_(machine.objects_),
      io_(machine.io_),
      images_(machine.images_),
      trace_(machine.trace_),
      registry_(machine.registry_) {
    tCurrent = &machine;
}
Machine::Scope::~Scope() {
    tCurrent = previous_;
}

Machine::Machine(MachineOptions options)
    : scheduler_(options.scheduler), kernel_(scheduler_), io_(kernel_) {
    trace_.SetPrefix([this] {
        const Fiber* fiber = scheduler_.CurrentFiber();
        return "[" + FormatVirtualTime(scheduler_.Now()) + " " +
               (fiber ? fiber->Name() : std::string("-")) + "] ";
    });
    // Last-write times count from boot, as the machine knows no calendar.
    registry_.SetClock([this] { return scheduler_.Now(); });
    registry_.AddBaseKeys();
    kernel_.SetForeignHandleCloser([this](HANDLE handle) { return registry_.Close(handle); });
    // The Win32 view of the registry serves the calling thread's process.
    registry_.SetCallerResolver([] {
        const Process& process = CurrentProcess();
        return RegistryCaller{process.UserSid(), process.Wow64(), process.Elevated()};
    });
}

Machine::~Machine() {
    // Fibers still alive unwind while the kernel they may call into still exists.
    Scope scope(*this);
    scheduler_.Shutdown();
}

Machine* Machine::Current() {
    return tCurrent;
}

Fiber& Machine::Spawn(std::string name, std::function<void()> body) {
    return scheduler_.Spawn(std::move(name), std::move(body));
}

RunOutcome Machine::Run(std::function<void()> body, std::string name) {
    Fiber& fiber = scheduler_.Spawn(std::move(name), std::move(body));
    return RunScheduler(&fiber, kNever);
}

RunOutcome Machine::RunIn(Process& process, std::function<void()> body, std::string name) {
    Fiber* fiber = nullptr;
    {
        Scope scope(*this);
        fiber = &StartThreadIn(process, std::move(name), std::move(body));
    }
    return RunScheduler(fiber, kNever);
}

Process& Machine::NewProcess(std::string name, ProcessOptions options) {
    return objects_.NewProcess(std::move(name), std::move(options));
}

RunOutcome Machine::Advance(VirtualTime duration) {
    return RunScheduler(nullptr, scheduler_.Now() + duration);
}

RunOutcome Machine::RunScheduler(Fiber* target, VirtualTime until) {
    Scope scope(*this);
    return scheduler_.Run(target, until);
}

}  // namespace platform
