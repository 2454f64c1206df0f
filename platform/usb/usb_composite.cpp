/*
 * Models a USB device on a root port under Plug and Play. A Link sits between the device and a
 * private UsbHostController. Enumerate reads descriptors through the link, groups interfaces into
 * collections, and adds a composite node plus one node and physical device object per collection.
 * Requests reaching those objects go to the static dispatch routines, which find their owner
 * through the device extension; URBs and interface queries go down to the host controller, except
 * select-configuration, which the functions share. Unplug cuts the link first, then tells the
 * controller and Plug and Play, and each function's removal callback deletes its object.
 */
#include "platform/usb/usb_composite.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/io/io_manager.h"
#include "platform/usb/forwarding_bus_device.h"

namespace platform {

// The wire between the port and the device: cut on unplug. A cut wire reaches the device
// no more (it keeps only its speed), so the device may go once it is unplugged, though
// the controller stays while files hold the device's nodes.
class UsbCompositeDevice::Link final : public ForwardingBusDevice {
  public:
    // The speed is copied now so Speed() can still answer after Cut, when the device may no longer
    // exist.
    explicit Link(UsbBusDevice& device) : ForwardingBusDevice(device), speed_(device.Speed()) {}
    // Touches nothing of the device: a device plugged in when its machine goes may have
    // gone first.
    void Cut() { connected_ = false; }
    // Replaces any earlier watcher; told_ is kept, so a change already reported is not reported
    // again to the new one.
    void Watch(std::function<void(VirtualTime)> watch) { watch_ = std::move(watch); }

    // A device plans to leave or attach only in answer to a request on its control pipe
    // (a speed command), so the port looks at its plans after each one.
    ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                         std::span<const std::uint8_t> outData, VirtualTime now) override {
        // After Cut the device is never reached: control requests get no answer, as from an empty
        // port.
        if (!connected_) return {ControlOutcome::kNoAnswer, {}};
        ControlReply reply = ForwardingBusDevice::Control(setup, outData, now);
        // The device's plan is read only after the request has run, since only a control request
        // can make it plan a change. told_ makes each planned time reported once: a plan at 500 is
        // reported after the first request that shows it, later requests still returning 500 stay
        // silent, and a new plan at 900 is reported again.
        if (watch_) {
            const VirtualTime change = device_.NextConnectionChange(now);
            if (change != kNever && change != told_) {
                told_ = change;
                watch_(change);
            }
        }
        return reply;
    }

    // Once cut, reports the speed saved at construction instead of asking the device.
    UsbSpeed Speed() const override { return connected_ ? device_.Speed() : speed_; }
    bool IsConnected(VirtualTime now) const override {
        return connected_ && device_.IsConnected(now);
    }
    // A cut wire plans no change, so anything waiting on it sees kNever.
    VirtualTime NextConnectionChange(VirtualTime now) const override {
        return connected_ ? device_.NextConnectionChange(now) : kNever;
    }
    IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                      VirtualTime now) override {
        // Isochronous and interrupt traffic on a cut wire fails with an error instead of reaching
        // the device; InterruptIn below does the same.
        if (!connected_) return IsoOutcome::kError;
        return ForwardingBusDevice::IsoOut(endpointAddress, packet, now);
    }
    IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                      VirtualTime now) override {
        if (!connected_) return {IsoOutcome::kError, 0};
        return ForwardingBusDevice::IsoIn(endpointAddress, buffer, now);
    }
    InterruptInResult InterruptIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                                  VirtualTime now) override {
        if (!connected_) return {InterruptOutcome::kError, 0};
        return ForwardingBusDevice::InterruptIn(endpointAddress, buffer, now);
    }
    // kNever tells a poller that no interrupt data will come once the wire is cut.
    VirtualTime InterruptReadyAt(std::uint8_t endpointAddress, VirtualTime now) const override {
        return connected_ ? ForwardingBusDevice::InterruptReadyAt(endpointAddress, now) : kNever;
    }
    // A reset on a cut wire is dropped.
    void PortReset(VirtualTime now) override {
        if (connected_) ForwardingBusDevice::PortReset(now);
    }

  private:
    // Only Cut clears this, and nothing sets it again, so a replugged device needs a new Link.
    bool connected_ = true;
    // The device's speed on this port: a device that changes speed leaves the bus and
    // comes back on a new wire.
    UsbSpeed speed_;
    std::function<void(VirtualTime)> watch_;
    // The last time passed to watch_; kNever before any.
    VirtualTime told_ = kNever;
};

namespace {

// Lives in each function PDO's device extension so the static dispatch routines can find the
// owning UsbCompositeDevice.
struct PdoExtension {
    UsbCompositeDevice* parent;
};

// Upper-case hexadecimal padded with zeros to at least `digits`: Hex(0x45E, 4) is "045E", while
// Hex(0x12345, 4) keeps all five digits, "12345".
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// A stable number from a text: instance names depend only on where the device sits.
unsigned Hash(const std::string& text) {
    // Each byte is xored into the hash and the result multiplied by a fixed constant, so equal
    // texts always give equal numbers from run to run.
    unsigned hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

std::vector<std::uint8_t> ReadDescriptor(UsbBusDevice& device, UCHAR type, USHORT length) {
    // A standard GET_DESCRIPTOR for descriptor index 0, with the type in wValue's high byte,
    // asking for `length` bytes at time 0. Any reply other than an acknowledgement yields an empty
    // vector, which callers treat as failure by checking its size.
    const USB_DEFAULT_PIPE_SETUP_PACKET setup{0x80, USB_REQUEST_GET_DESCRIPTOR,
                                              static_cast<USHORT>(type << 8), 0, length};
    ControlReply reply = device.Control(setup, {}, 0);
    if (reply.outcome != ControlOutcome::kAck) return {};
    return std::move(reply.data);
}

}  // namespace

// link_ must be built before host_, which runs over it; the members are declared in that order.
UsbCompositeDevice::UsbCompositeDevice(PnpManager& pnp, DeviceNode& controllerNode,
                                       UsbBusDevice& device, int port)
    : pnp_(pnp),
      controllerNode_(controllerNode),
      link_(std::make_unique<Link>(device)),
      host_(std::make_unique<UsbHostController>(*link_)),
      port_(port) {
    // The lengths are in bytes, two per UTF-16 unit, with no terminator counted.
    driver_.DriverName = {static_cast<USHORT>(driverName_.size() * 2),
                          static_cast<USHORT>(driverName_.size() * 2), driverName_.data()};
    // Every major function defaults to DispatchForward; only Plug and Play and power get routines
    // of their own.
    for (auto& entry : driver_.MajorFunction) entry = &DispatchForward;
    driver_.MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
    driver_.MajorFunction[IRP_MJ_POWER] = &DispatchPower;
}

UsbCompositeDevice::~UsbCompositeDevice() {
    // A function whose driver still sits on it (a machine torn down with the device
    // plugged in) keeps its device object; the pool lets it go with the machine.
    for (Function& function : functions_) {
        // A PDO is deleted here only when no driver is attached and the removal callback has not
        // already deleted it and set it to null.
        if (function.pdo != nullptr && function.pdo->AttachedDevice == nullptr) {
            function.pdo->DeviceNode = nullptr;
            IoDeleteDevice(function.pdo);
        }
    }
    host_->DeviceObject()->DeviceNode = nullptr;
}

// Valid only for objects created in Enumerate, whose extension holds a PdoExtension.
UsbCompositeDevice& UsbCompositeDevice::From(PDEVICE_OBJECT device) {
    return *static_cast<PdoExtension*>(device->DeviceExtension)->parent;
}

// Three reads: the device descriptor, the configuration header for wTotalLength, then the whole
// configuration. A short reply to either of the first two fails before anything is reported; a
// failed third read leaves no collections, so the composite node is still added, with no
// functions.
bool UsbCompositeDevice::Enumerate() {
    const std::vector<std::uint8_t> deviceBytes =
        ReadDescriptor(*link_, USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR));
    if (deviceBytes.size() < sizeof(USB_DEVICE_DESCRIPTOR)) return false;
    USB_DEVICE_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, deviceBytes.data(), sizeof descriptor);
    const std::vector<std::uint8_t> head = ReadDescriptor(*link_, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                                          sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (head.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
    USB_CONFIGURATION_DESCRIPTOR configuration;
    std::memcpy(&configuration, head.data(), sizeof configuration);
    const std::vector<std::uint8_t> bytes =
        ReadDescriptor(*link_, USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration.wTotalLength);

    // Interface collections: an association's interfaces, or one interface alone.
    std::vector<std::pair<UCHAR, UCHAR>> collections;  // first interface, count
    // The walk stops on a bLength below 2, which would otherwise loop in place, or when fewer than
    // two bytes remain; the type branches below need four bytes for the fields they read.
    for (std::size_t at = 0; at + 2 <= bytes.size() && bytes[at] >= 2; at += bytes[at]) {
        const UCHAR type = bytes[at + 1];
        // An association gives its first interface in byte 2 and its interface count in byte 3.
        if (type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && at + 4 <= bytes.size()) {
            collections.emplace_back(bytes[at + 2], bytes[at + 3]);
        } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE && at + 4 <= bytes.size() &&
                   bytes[at + 3] == 0) {
            // Only alternate setting 0 (byte 3) counts, so an interface with several alternates
            // gives one collection. An interface inside an association already recorded is
            // skipped; one listed before its association gets a collection of its own. Example:
            // interface 0, association (1, 2), then interfaces 1, 2 and 3 give (0, 1), (1, 2) and
            // (3, 1).
            const UCHAR number = bytes[at + 2];
            bool covered = false;
            for (auto [first, count] : collections) {
                covered = covered || (number >= first && number < first + count);
            }
            if (!covered) collections.emplace_back(number, 1);
        }
    }

    // For example, vendor 0x045E and product 0x0001 give "USB\VID_045E&PID_0001".
    const std::string ids =
        "USB\\VID_" + Hex(descriptor.idVendor, 4) + "&PID_" + Hex(descriptor.idProduct, 4);
    // The instance part hashes the controller's instance path and appends the port number, so the
    // same device on the same port of the same controller always gets the same path.
    const std::string compositePath =
        ids + "\\5&" + Hex(Hash(controllerNode_.InstancePath()), 8) + "&0&" + std::to_string(port_);
    PDEVICE_OBJECT hostDevice = host_->DeviceObject();
    // The composite node's object is the host controller's own, so requests to that node reach the
    // controller directly; its removal callback runs whenRemoved_ if one is set.
    composite_ = &pnp_.AddChild(controllerNode_, hostDevice, compositePath,
                                {ids + "&REV_" + Hex(descriptor.bcdDevice, 4), ids},
                                "USB Composite Device", [this] {
                                    if (whenRemoved_) whenRemoved_();
                                });
    pnp_.MarkPlatformStarted(*composite_, "usbccgp");

    // One PDO per collection, named by the Plug and Play manager's next PDO number; if
    // IoCreateDevice fails, that collection is skipped and has no function and no node.
    for (auto [first, count] : collections) {
        Function function{first, count};
        UNICODE_STRING name;
        std::u16string text =
            u"\\Device\\USBPDO-" + Utf8ToUtf16(std::to_string(pnp_.NextPdoNumber()));
        name = {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                text.data()};
        if (!NT_SUCCESS(IoCreateDevice(&driver_, sizeof(PdoExtension), &name, FILE_DEVICE_USB, 0,
                                       FALSE, &function.pdo))) {
            continue;
        }
        // Set before the object can take any request, since every dispatch routine reads it
        // through From.
        static_cast<PdoExtension*>(function.pdo->DeviceExtension)->parent = this;
        // One location of its own, and the host controller's below it.
        function.pdo->StackSize = static_cast<CHAR>(hostDevice->StackSize + 1);
        // Cleared so the object can take requests once its node is reported.
        function.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        const std::string mi = "&MI_" + Hex(first, 2);
        // For first interface 2 this gives "...&MI_02\6&" plus the composite path's hash, then
        // "&0&0002".
        const std::string path =
            ids + mi + "\\6&" + Hex(Hash(compositePath), 8) + "&0&" + Hex(first, 4);
        // The callback captures the index, not a pointer, because later push_backs may move the
        // vector's elements.
        const std::size_t index = functions_.size();
        functions_.push_back(function);
        functions_[index].node =
            &pnp_.AddChild(*composite_, function.pdo, path,
                           {ids + "&REV_" + Hex(descriptor.bcdDevice, 4) + mi, ids + mi},
                           "USB function", [this, index] {
                               // Removed: the physical device object goes with the device.
                               if (functions_[index].pdo != nullptr) {
                                   // After this, FunctionDevice returns null for the function and
                                   // the destructor skips it.
                                   IoDeleteDevice(std::exchange(functions_[index].pdo, nullptr));
                               }
                           });
    }
    // Functions are started only after every one has been added under the composite node.
    for (Function& function : functions_) {
        if (function.node != nullptr) (void)pnp_.Start(*function.node);
    }
    return true;
}

// Only handed to the Link, whose Control calls it.
void UsbCompositeDevice::WatchPort(std::function<void(VirtualTime change)> watch) {
    link_->Watch(std::move(watch));
}

void UsbCompositeDevice::Unplug() {
    // Cut comes first, so neither the controller's disconnect handling nor later requests reach
    // the device; DeviceGone is skipped when Enumerate never added the composite node.
    link_->Cut();
    host_->PortDisconnected();
    if (composite_ != nullptr) pnp_.DeviceGone(*composite_);
}

// A linear search over the collections; a removed function's PDO is already null and is returned
// as null.
PDEVICE_OBJECT UsbCompositeDevice::FunctionDevice(UCHAR interfaceNumber) const {
    for (const Function& function : functions_) {
        if (interfaceNumber >= function.firstInterface &&
            interfaceNumber < function.firstInterface + function.interfaceCount) {
            return function.pdo;
        }
    }
    return nullptr;
}

bool UsbCompositeDevice::Removed() const {
    // Also true before Enumerate, or after it failed, since there is no composite node then.
    return composite_ == nullptr || composite_->State() == PnpState::kRemoved;
}

NTSTATUS UsbCompositeDevice::DispatchForward(PDEVICE_OBJECT device, PIRP irp) {
    UsbCompositeDevice& self = From(device);
    // The scope counts this thread as inside until it returns, which Quiet and Released read.
    const ThreadsInside::Scope inside(self.inside_);
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
        auto* urb = static_cast<URB*>(location->Parameters.Others.Argument1);
        // Only a select-configuration URB is handled here; every other internal request, other
        // URBs included, goes down with the current location skipped, so the controller sees the
        // same parameters.
        if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
            urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
            return self.SelectConfiguration(device, irp, urb);
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(self.host_->DeviceObject(), irp);
    }
    // Nothing else reaches a bus's physical device object without a function driver.
    const NTSTATUS status = major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE ||
                                    major == IRP_MJ_CLEANUP || major == IRP_MJ_SHUTDOWN
                                ? STATUS_SUCCESS
                                : STATUS_INVALID_DEVICE_REQUEST;
    // Create, close, cleanup and shutdown succeed with no work; anything else is refused.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Decides by whether another function is configured. With functions A and B: A's select goes to
// the controller and configures the device; B's select then opens only B's interfaces; A's
// deselect closes only A's interfaces and completes here; B's later deselect, with no one else
// configured, goes to the controller and unconfigures the device.
NTSTATUS UsbCompositeDevice::SelectConfiguration(PDEVICE_OBJECT pdo, PIRP irp, URB* urb) {
    Function* function = nullptr;
    bool othersConfigured = false;
    for (Function& candidate : functions_) {
        if (candidate.pdo == pdo) {
            function = &candidate;
        } else {
            othersConfigured = othersConfigured || candidate.configured;
        }
    }
    // A null configuration descriptor means deselect.
    const bool select = urb->UrbSelectConfiguration.ConfigurationDescriptor != nullptr;
    if (function != nullptr) {
        // Recorded before acting, whatever the controller then returns.
        function->configured = select;
        if (othersConfigured && select) {
            return host_->SelectFunctionInterfaces(irp, urb, function->firstInterface,
                                                   function->interfaceCount);
        }
        if (othersConfigured) {
            host_->CloseFunctionInterfaces(function->firstInterface, function->interfaceCount);
            urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
    }
    // Also reached for an object that is not one of the functions.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(host_->DeviceObject(), irp);
}

NTSTATUS UsbCompositeDevice::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    UsbCompositeDevice& self = From(device);
    const ThreadsInside::Scope inside(self.inside_);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    // Minor functions not listed below keep the status already in the IRP.
    NTSTATUS status = irp->IoStatus.Status;
    switch (location->MinorFunction) {
        // Interface queries go down to the controller with the current location skipped, so the
        // controller answers them.
        case IRP_MN_QUERY_INTERFACE:
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(self.host_->DeviceObject(), irp);
        case IRP_MN_QUERY_CAPABILITIES: {
            DEVICE_CAPABILITIES* capabilities =
                location->Parameters.DeviceCapabilities.Capabilities;
            capabilities->Removable = TRUE;
            capabilities->SurpriseRemovalOK = TRUE;
            capabilities->UniqueID = FALSE;
            // The port number is reported as the device's address.
            capabilities->Address = static_cast<ULONG>(self.port_);
            capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Every sleeping state and below maps to D3; only the working state is D0.
            for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; ++state) {
                capabilities->DeviceState[state] = PowerDeviceD3;
            }
            capabilities->DeviceWake = PowerDeviceUnspecified;
            status = STATUS_SUCCESS;
            break;
        }
        // These state changes succeed with no work on the device.
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Every power request succeeds at once and goes no further.
NTSTATUS UsbCompositeDevice::DispatchPower(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace platform
