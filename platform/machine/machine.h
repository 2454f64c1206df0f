// Machine: one simulated Windows computer. It owns the scheduler (and with it
// virtual time), the kernel, the I/O manager, the registry and the debug trace;
// later parts of the platform (the USB host controller, processes) attach here.
//
// Tests and tools create a Machine and run code inside it; code inside finds it as
// the current machine, as Windows code acts on "this machine".
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/trace.h"
#include "platform/io/io_manager.h"
#include "platform/io/pnp_manager.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/windows_release.h"
#include "platform/object/object_manager.h"
#include "platform/registry/registry.h"
#include "platform/sched/scheduler.h"
#include "platform/sched/timer.h"
#include "platform/usb/bus_device.h"
#include "platform/win32/process.h"
#include "platform/win32/service_manager.h"
#include "platform/win32/session.h"

namespace platform {

class UsbCompositeDevice;
class UsbHostController;

struct MachineOptions {
    SchedulerOptions scheduler = SchedulerOptions::FromEnvironment();
    // The seed of the machine's UUID generator (CoCreateGuid, ExUuidCreate): the same
    // seed makes the same GUIDs in the same order.
    std::uint64_t uuidSeed = 1;
    // The Windows release and bitness the machine runs.
    WindowsRelease os = DefaultWindowsRelease();
};

class Machine {
  public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine running on this OS thread, or null.
    static Machine* Current();

    // Runs `body` as a fiber named `name` until it returns (other fibers run
    // meanwhile), or until a deadlock or a fault ends the run, or virtual time reaches
    // `until`.
    [[nodiscard]] RunOutcome Run(std::function<void()> body, std::string name = "main",
                                 VirtualTime until = kNever);
    // Lets virtual time pass by `duration`, running whatever is due meanwhile.
    [[nodiscard]] RunOutcome Advance(VirtualTime duration);
    // Runs `body` as a thread of `process` (user-mode code of a test or a command).
    [[nodiscard]] RunOutcome RunIn(Process& process, std::function<void()> body,
                                   std::string name = "main");
    // Starts a fiber that the next Run or Advance runs along.
    Fiber& Spawn(std::string name, std::function<void()> body);

    // --- Plug and Play and power: each runs the Plug and Play manager's work on a
    // thread of the System process, from inside a run or outside one, and gives the
    // outcome of that work (a fault of a driver ends it). ---
    // Puts `device` on the root port (one device at a time; a plug while one is in, or
    // while an unplugged one still waits for its files to close, fails): the composite
    // device and its functions appear, drivers bound by hardware ID are loaded and
    // started. `device` must stay until Unplug (the machine reaches it no more after
    // that, though it may keep its controller while files are open), or until the
    // machine goes.
    //
    // The port then follows the device as a hub does: a device that leaves the bus by
    // itself to attach again (a speed command) is surprise-removed when it goes, and
    // reset and enumerated afresh, at the speed it comes back at, when it returns. A
    // wire cut by a fault that never comes back is left as it is: the drivers meet a
    // dead device until Unplug.
    [[nodiscard]] RunOutcome PlugUsb(UsbBusDevice& device);
    // The device leaves: surprise removal, and remove once its files have closed. Its
    // host controller and device objects stay until then, and until no thread is inside
    // them, as Windows keeps a device object while something still refers to it.
    [[nodiscard]] RunOutcome Unplug();
    // Nothing of an unplugged device is left: every device that left the port has been
    // removed and its host controller destroyed.
    bool UsbReleased() const { return usb_ == nullptr && leftPort_.empty(); }
    // How often the port has enumerated a device that came back by itself.
    std::uint64_t UsbReattaches() const { return reattaches_; }
    // Device power D3 for every started device, and D0 again.
    [[nodiscard]] RunOutcome Sleep();
    [[nodiscard]] RunOutcome Resume();
    // IRP_MJ_SHUTDOWN to every device registered for it.
    [[nodiscard]] RunOutcome Shutdown();
    // The host controller of the plugged device, or null.
    UsbHostController* UsbHost();
    // The next plug's bus traffic goes to `out` as a pcap capture from its first request
    // on (the enumeration too), for as long as that plug's host controller lives; a
    // capture started on UsbHost() after the plug misses the enumeration.
    void CaptureNextPlug(std::ostream* out) { captureNextPlug_ = out; }
    // The physical device object of the plugged device's function whose interface
    // collection holds `interfaceNumber` (the audio function: 1), or null. A caller
    // that installs no driver for that function talks to it here directly.
    PDEVICE_OBJECT UsbFunction(UCHAR interfaceNumber);
    PnpManager& pnp() { return pnp_; }

    // A process for a test or a command to run user-mode code in.
    Process& NewProcess(std::string name, ProcessOptions options = {});

    VirtualTime Now() const { return scheduler_.Now(); }
    Scheduler& scheduler() { return scheduler_; }
    Kernel& kernel() { return kernel_; }
    IoManager& io() { return io_; }
    ObjectManager& objects() { return objects_; }
    ImageTable& images() { return images_; }
    Trace& trace() { return trace_; }
    Registry& registry() { return registry_; }
    // The logged-on user's session: who they are, what the elevation prompt answers, the
    // shutdowns asked for.
    Session& session() { return session_; }
    ServiceManager& services() { return services_; }

    // Makes this machine current on the OS thread for its lifetime, outside a run too
    // (the set-up of a test that makes device objects before it runs anything).
    class Scope {
      public:
        explicit Scope(Machine& machine);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Machine* previous_;
        Kernel::Scope kernel_;
        ObjectManager::Scope objects_;
        IoManager::Scope io_;
        ImageTable::Scope images_;
        Trace::Scope trace_;
        Registry::Scope registry_;
        PnpManager::Scope pnp_;
        Session::Scope session_;
        ServiceManager::Scope services_;
    };

  private:
    RunOutcome RunScheduler(Fiber* target, VirtualTime until);
    RunOutcome RunPnp(std::function<void()> work);
    // Plug and Play work, on a System thread.
    void Attach(UsbBusDevice& device);
    void Detach();
    // Destroys what is left of devices that left the port once it is released; a
    // controller that a stress switch parked a thread in gets the time to leave first.
    void ReleaseLeftPort();
    // The root hub's port change: on the timer fiber, so it only starts the work.
    void PortChanged();
    void FollowPort(UsbBusDevice& device);

    Trace trace_;
    Scheduler scheduler_;
    Kernel kernel_;
    IoManager io_;
    Registry registry_;
    // Declared after the I/O manager: files still open when the machine goes are let go
    // while it exists.
    ObjectManager objects_;
    ImageTable images_;
    PnpManager pnp_;
    Session session_;
    ServiceManager services_;
    DeviceNode* usbController_ = nullptr;
    std::unique_ptr<UsbCompositeDevice> usb_;
    // Devices that left the port (unplugged, or gone by themselves): kept until Plug and
    // Play has removed their nodes (at the last close) and no thread is inside them, or
    // until the machine goes.
    std::vector<std::unique_ptr<UsbCompositeDevice>> leftPort_;
    UsbBusDevice* onPort_ = nullptr;  // what the port follows; null once unplugged
    Timer portTimer_;
    std::uint64_t reattaches_ = 0;
    std::ostream* captureNextPlug_ = nullptr;
};

}  // namespace platform
