// A USB device plugged into a root port, as Plug and Play sees it: the host controller
// over the device, the composite device node ("USB\VID_v&PID_p"), and one function
// node per interface collection ("USB\VID_v&PID_p&MI_nn": an interface association's
// interfaces, or a single interface outside any), each with a physical device object
// that takes the function driver's URBs and bus-interface queries to the host
// controller, as the composite parent driver does.
//
// Life cycle: constructed and Enumerate()d on plug, PASSIVE_LEVEL in a thread; Unplug()
// disconnects the device and tells Plug and Play, which removes the nodes once no file
// is open on them. Destroyed by the machine only once every node is removed and no
// thread is inside its code or its controller's (Released()), or with the machine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/io/pnp_manager.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/threads_inside.h"

namespace platform {

class UsbCompositeDevice {
  public:
    UsbCompositeDevice(PnpManager& pnp, DeviceNode& controllerNode, UsbBusDevice& device, int port);
    ~UsbCompositeDevice();
    UsbCompositeDevice(const UsbCompositeDevice&) = delete;
    UsbCompositeDevice& operator=(const UsbCompositeDevice&) = delete;

    // PASSIVE_LEVEL. Reads the device's descriptors, reports the composite device and
    // its functions, and starts each function that has a driver. False when the
    // device does not answer its descriptors.
    bool Enumerate();
    // PASSIVE_LEVEL. The device leaves the bus.
    void Unplug();
    // `watch` is told the time of the device's next connection change whenever a request
    // on its control pipe has made it plan one (a command that sends it off the bus to
    // come back as another), as a hub's port would report the change. It runs where the
    // request completes (DISPATCH_LEVEL) and must only take note.
    void WatchPort(std::function<void(VirtualTime change)> watch);
    // Every node of the device has been removed.
    bool Removed() const;
    // `removed` runs when the composite node has been removed (after its functions),
    // on the thread that removed it, in the middle of Plug and Play's work: it must only
    // take note.
    void WhenRemoved(std::function<void()> removed) { whenRemoved_ = std::move(removed); }
    // No thread is inside the functions' dispatch routines or the controller.
    bool Quiet() const { return inside_.None() && host_->Quiet(); }
    // Removed and quiet: what is left may be destroyed.
    bool Released() const { return Removed() && Quiet(); }

    UsbHostController& Host() { return *host_; }
    // The physical device object of the function whose collection holds interface
    // `interfaceNumber`, or null (no such function, or it has been removed).
    PDEVICE_OBJECT FunctionDevice(UCHAR interfaceNumber) const;
    DeviceNode* CompositeNode() const { return composite_; }

  private:
    class Link;
    struct Function {
        UCHAR firstInterface;
        UCHAR interfaceCount;
        PDEVICE_OBJECT pdo = nullptr;
        DeviceNode* node = nullptr;
        bool configured = false;  // its driver has selected the configuration
    };
    // A function driver's select-configuration: the first one configures the device;
    // later ones, while another function uses the configuration, only open or close the
    // function's own interfaces, so one function's start or stop leaves the others'
    // pipes alone.
    NTSTATUS SelectConfiguration(PDEVICE_OBJECT pdo, PIRP irp, URB* urb);
    static NTSTATUS DispatchForward(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static UsbCompositeDevice& From(PDEVICE_OBJECT device);

    PnpManager& pnp_;
    DeviceNode& controllerNode_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<UsbHostController> host_;
    int port_;
    DRIVER_OBJECT driver_;
    std::u16string driverName_ = u"\\Driver\\usbccgp";
    DeviceNode* composite_ = nullptr;
    std::vector<Function> functions_;
    std::function<void()> whenRemoved_;
    ThreadsInside inside_;  // threads inside a dispatch routine of the functions' devices
};

}  // namespace platform
