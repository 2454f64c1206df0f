// The I/O manager of one machine: the cancel spin lock, the IRPs and device objects
// alive (so that a request on freed memory is reported instead of followed), device
// names, open files per device and the shutdown registrations.
// Io* routines find it as the running machine's, as Kernel routines find the kernel;
// whoever owns the kernel owns one beside it and makes it current with a Scope.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/pointer_set.h"
#include "platform/io/device_object.h"
#include "platform/io/irp.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/spin_lock.h"
#include "platform/object/object.h"

namespace platform {

class IoManager {
  public:
    explicit IoManager(Kernel& kernel);
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    // The I/O manager of the running machine; an I/O call outside any is a
    // programming error and aborts with a message.
    static IoManager& Current() {
        if (tCurrent_ == nullptr) OutsideMachine();
        return *tCurrent_;
    }
    static IoManager* CurrentOrNull() { return tCurrent_; }
    // Makes `io` current until the scope ends.
    class Scope {
      public:
        explicit Scope(IoManager& io);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        IoManager* previous_;
    };

    Kernel& kernel() { return kernel_; }
    KSPIN_LOCK& CancelLock() { return cancelLock_; }

    void AddIrp(IRP* irp) { irps_.Insert(irp); }
    void RemoveIrp(IRP* irp) { irps_.Erase(irp); }
    bool IsLiveIrp(const IRP* irp) const { return irps_.Contains(irp); }
    std::size_t LiveIrps() const { return irps_.Size(); }

    void AddDevice(DEVICE_OBJECT* device) { devices_.Insert(device); }
    void RemoveDevice(DEVICE_OBJECT* device) {
        devices_.Erase(device);
        administratorsOnly_.Erase(device);
        openToUsers_.Erase(device);
    }
    bool IsLiveDevice(const DEVICE_OBJECT* device) const { return devices_.Contains(device); }
    void SetDeviceName(DEVICE_OBJECT* device, std::u16string name) {
        deviceNames_[device] = std::move(name);
    }
    // The device's name in the namespace, empty for an unnamed one.
    std::u16string DeviceName(DEVICE_OBJECT* device) const {
        auto it = deviceNames_.find(device);
        return it == deviceNames_.end() ? std::u16string() : it->second;
    }

    // Devices only administrators may open from user mode.
    void SetAdministratorsOnly(DEVICE_OBJECT* device, bool only) {
        if (only) {
            administratorsOnly_.Insert(device);
        } else {
            administratorsOnly_.Erase(device);
        }
    }
    bool AdministratorsOnly(const DEVICE_OBJECT* device) const {
        return administratorsOnly_.Contains(device);
    }
    // Devices whose security lets every user open them (IoCreateDeviceSecure).
    void SetOpenToUsers(DEVICE_OBJECT* device) { openToUsers_.Insert(device); }
    bool OpenToUsers(const DEVICE_OBJECT* device) const { return openToUsers_.Contains(device); }

    // Open files: the device (the bottom of a stack a file was opened on) gains one at
    // create and loses it when the file closes; Plug and Play waits for none to remain
    // before it removes a device that went away.
    void FileOpened(DEVICE_OBJECT* device) { ++device->ReferenceCount; }
    void FileClosed(DEVICE_OBJECT* device);
    void SetFileClosedHook(std::function<void(DEVICE_OBJECT*)> hook) {
        fileClosedHook_ = std::move(hook);
    }

    // Devices registered for IRP_MJ_SHUTDOWN, in registration order.
    std::vector<DEVICE_OBJECT*>& ShutdownDevices() { return shutdownDevices_; }

  private:
    [[noreturn]] static void OutsideMachine();

    // The I/O manager of the machine running on this OS thread, set by Scope.
    static inline thread_local IoManager* tCurrent_ = nullptr;

    Kernel& kernel_;
    KSPIN_LOCK cancelLock_;
    // Looked up on every IRP and device object a driver hands in; the address is the
    // key, since a stale one may point at freed memory.
    PointerSet irps_;
    PointerSet devices_;
    std::map<DEVICE_OBJECT*, std::u16string> deviceNames_;
    PointerSet administratorsOnly_;
    PointerSet openToUsers_;
    std::function<void(DEVICE_OBJECT*)> fileClosedHook_;
    std::vector<DEVICE_OBJECT*> shutdownDevices_;
};

// The device a namespace object stands for, or null when it is no device.
PDEVICE_OBJECT DeviceOf(Object* object);

// Ends the run: `what` was handed `irp`, which is no IRP alive in the running machine.
[[noreturn, gnu::cold]] void NoLiveIrp(const IRP* irp, const char* what);

// Faults the run unless `irp` is an IRP alive in the running machine; `what` names
// the call for the report.
inline void CheckLiveIrp(const IRP* irp, const char* what) {
    if (IoManager::Current().IsLiveIrp(irp) && irp->Bookkeeping.magic == kIrpMagic) [[likely]] {
        return;
    }
    NoLiveIrp(irp, what);
}

}  // namespace platform

namespace platform {
// Frees an IRP without the checks IoFreeIrp makes of a driver's call.
void ReleaseIrp(IRP* irp);
}  // namespace platform
