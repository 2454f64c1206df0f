#include "platform/machine/machine.h"

#include <algorithm>

#include "platform/com/regsvr32.h"
#include "platform/ks/ksuser.h"
#include "platform/usb/usb_composite.h"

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
      registry_(machine.registry_),
      pnp_(machine.pnp_),
      session_(machine.session_),
      services_(machine.services_) {
    tCurrent = &machine;
}
Machine::Scope::~Scope() {
    tCurrent = previous_;
}

Machine::Machine(MachineOptions options)
    : scheduler_(options.scheduler),
      kernel_(scheduler_),
      io_(kernel_),
      pnp_(io_),
      portTimer_(scheduler_, "root hub port", [this] { PortChanged(); }) {
    kernel_.SetRelease(options.os);
    kernel_.SeedUuids(options.uuidSeed);
    trace_.SetPrefix([this] {
        const Fiber* fiber = scheduler_.CurrentFiber();
        return "[" + FormatVirtualTime(scheduler_.Now()) + " " +
               (fiber ? fiber->Name() : std::string("-")) + "] ";
    });
    // Last-write times count from boot, as the machine knows no calendar.
    registry_.SetClock([this] { return scheduler_.Now(); });
    registry_.AddBaseKeys();
    // The user-mode libraries every installation has that our programs load by name.
    images_.AddLibrary(
        "ksuser.dll",
        UserLibrary{.exports = {{"KsCreatePin", reinterpret_cast<FARPROC>(&::KsCreatePin)}}});
    objects_.SetProcessEndHook(&EndOfProcess);
    // The programs of the platform every installation has.
    images_.AddProgram("RegSvr32.exe", &RegSvr32Main);
    kernel_.SetForeignHandleCloser([this](HANDLE handle) { return registry_.Close(handle); });
    // The Win32 view of the registry serves the calling thread's process.
    registry_.SetCallerResolver([this] {
        // Outside a run (a command reading the registry) the caller is the System
        // process, as for the machine's own threads.
        const Process* running = kernel_.CurrentThread().process;
        const Process& process = running != nullptr ? *running : objects_.System();
        return RegistryCaller{process.UserSid(), process.Wow64(), process.Elevated()};
    });
}

Machine::~Machine() {
    Scope scope(*this);
    // The port follows the device no more: it may not outlive the machine.
    portTimer_.Cancel();
    onPort_ = nullptr;
    // A device still plugged in leaves first, so its drivers see it go.
    if (usb_ != nullptr && !usb_->Removed() && !scheduler_.IsFaulted()) (void)Unplug();
    // Fibers still alive unwind while the kernel they may call into still exists.
    scheduler_.Shutdown();
    usb_.reset();
    leftPort_.clear();
}

RunOutcome Machine::RunPnp(std::function<void()> work) {
    if (scheduler_.CurrentFiber() == nullptr) return Run(std::move(work), "PnP manager");
    // From inside a run: the work runs on its own System thread, and this one waits.
    Fiber& fiber = scheduler_.Spawn("PnP manager", std::move(work));
    Waitable* objects[] = {&fiber};
    scheduler_.Wait(objects, WaitType::kAny, kNever, "Plug and Play");
    return {};
}

RunOutcome Machine::PlugUsb(UsbBusDevice& device) {
    return RunPnp([this, &device] {
        const bool waiting = std::any_of(leftPort_.begin(), leftPort_.end(),
                                         [](const auto& left) { return !left->Removed(); });
        if ((usb_ != nullptr && !usb_->Removed()) || waiting) {
            pnp_.Note("plug refused: the port is taken");
            return;
        }
        Attach(device);
    });
}

RunOutcome Machine::Unplug() {
    return RunPnp([this] {
        onPort_ = nullptr;
        Detach();
        // Gone at once (no file held it): its host controller goes with it, so what is
        // left in the pool after an unplug is the drivers' own.
        ReleaseLeftPort();
    });
}

void Machine::Attach(UsbBusDevice& device) {
    if (usbController_ == nullptr) {
        usbController_ = &pnp_.AddChild(pnp_.Root(), nullptr, "ROOT\\USBHOST\\0000",
                                        {"ROOT\\USBHOST"}, "USB host controller", nullptr);
        pnp_.MarkPlatformStarted(*usbController_, "usbhost");
    }
    ReleaseLeftPort();
    usb_ = std::make_unique<UsbCompositeDevice>(pnp_, *usbController_, device, 1);
    if (captureNextPlug_ != nullptr) {
        usb_->Host().StartCapture(captureNextPlug_);
        captureNextPlug_ = nullptr;
    }
    onPort_ = &device;
    // Removed at the last close of a file, on the thread that closed it: the release
    // waits for the Plug and Play work around it to finish.
    usb_->WhenRemoved(
        [this] { scheduler_.SpawnDetached("USB port", [this] { ReleaseLeftPort(); }); });
    usb_->WatchPort([this](VirtualTime change) {
        if (!portTimer_.IsArmed() || change < portTimer_.Due()) portTimer_.Start(change);
    });
    if (!usb_->Enumerate()) pnp_.Note("the device did not answer its descriptors");
}

void Machine::Detach() {
    if (usb_ == nullptr) return;
    usb_->Unplug();
    // Kept while a file holds its nodes (they go at the last close) and while a thread
    // is inside its controller (the frame clock's tick that found the device gone). The
    // port is free for the next attach meanwhile.
    leftPort_.push_back(std::move(usb_));
}

void Machine::ReleaseLeftPort() {
    // A thread a stress switch parked inside a controller (its frame tick, a dispatch)
    // runs on first: once it has left, nothing reaches the device through a cut wire.
    // Enough turns for every parked thread; one still inside after that is left for a
    // later release or the machine's end.
    constexpr int kTurnsToLeave = 1000;
    auto parked = [this] {
        return std::any_of(leftPort_.begin(), leftPort_.end(),
                           [](const auto& left) { return !left->Quiet(); });
    };
    for (int turn = 0; turn < kTurnsToLeave && parked(); ++turn) scheduler_.Yield();
    // Taken off the list before they go: a controller's end takes its spin lock, where a
    // stress switch may run another release meanwhile.
    std::vector<std::unique_ptr<UsbCompositeDevice>> released;
    for (auto left = leftPort_.begin(); left != leftPort_.end();) {
        if ((*left)->Released()) {
            released.push_back(std::move(*left));
            left = leftPort_.erase(left);
        } else {
            ++left;
        }
    }
}

void Machine::PortChanged() {
    UsbBusDevice* device = onPort_;
    if (device == nullptr) return;
    scheduler_.SpawnDetached("root hub", [this, device] { FollowPort(*device); });
}

void Machine::FollowPort(UsbBusDevice& device) {
    const VirtualTime now = scheduler_.Now();
    if (onPort_ != &device || device.IsConnected(now)) return;
    const VirtualTime back = device.NextConnectionChange(now);
    if (back == kNever) return;  // cut for good: left to whoever cut it
    pnp_.Note("port: the device left the bus");
    Detach();
    scheduler_.SleepUntil(back, "the device to attach again");
    if (onPort_ != &device || !device.IsConnected(scheduler_.Now())) return;
    // Reset into its default state, the device runs at the speed it came back at.
    device.PortReset(scheduler_.Now());
    ++reattaches_;
    pnp_.Note(std::string("port: the device attached again at ") +
              (device.Speed() == UsbSpeed::kHigh ? "high" : "full") + " speed");
    Attach(device);
}

RunOutcome Machine::Sleep() {
    return RunPnp([this] { pnp_.SetDevicePower(PowerDeviceD3, PowerActionSleep); });
}

RunOutcome Machine::Resume() {
    return RunPnp([this] { pnp_.SetDevicePower(PowerDeviceD0, PowerActionNone); });
}

RunOutcome Machine::Shutdown() {
    return RunPnp([this] { pnp_.SendShutdown(); });
}

UsbHostController* Machine::UsbHost() {
    return usb_ != nullptr && !usb_->Removed() ? &usb_->Host() : nullptr;
}

PDEVICE_OBJECT Machine::UsbFunction(UCHAR interfaceNumber) {
    return usb_ != nullptr && !usb_->Removed() ? usb_->FunctionDevice(interfaceNumber) : nullptr;
}

Machine* Machine::Current() {
    return tCurrent;
}

Fiber& Machine::Spawn(std::string name, std::function<void()> body) {
    return scheduler_.Spawn(std::move(name), std::move(body));
}

RunOutcome Machine::Run(std::function<void()> body, std::string name, VirtualTime until) {
    Fiber& fiber = scheduler_.Spawn(std::move(name), std::move(body));
    return RunScheduler(&fiber, until);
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
