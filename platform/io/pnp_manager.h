// The Plug and Play manager of one machine: the device tree, driver binding and
// loading, the PnP and power requests each device's stack gets, shutdown, and the
// device interfaces drivers register.
//
// A bus driver (the platform's USB composite parent) reports each child it finds with
// its physical device object, instance path and hardware IDs. The manager writes the
// child's Enum key, binds a driver the way an INF installation leaves it (the Enum
// key's "Service", Services\NAME\ImagePath naming an image of the driver table),
// loads the driver (DriverEntry) on first use, calls AddDevice and sends
// IRP_MN_START_DEVICE. A device that goes away gets IRP_MN_SURPRISE_REMOVAL at once
// and IRP_MN_REMOVE_DEVICE once the last file open on it has closed; a driver whose
// last device is removed is unloaded, and the verifier checks that it left no pool.
//
// Every request runs at PASSIVE_LEVEL on the calling thread of the System process
// (the machine runs its Plug and Play work on a thread of its own); each one is
// logged, for the command line and for tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/guid.h"
#include "platform/io/device_object.h"
#include "platform/io/power.h"

namespace platform {

// The name of a Plug and Play minor function, for logs and traces.
const char* PnpMinorName(UCHAR minor);

class IoManager;
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

enum class PnpState { kAdded, kStarted, kStopped, kSurpriseRemoved, kRemoved, kStartFailed };
const char* PnpStateName(PnpState state);

class DeviceNode {
  public:
    DeviceNode* Parent() const { return parent_; }
    const std::vector<DeviceNode*>& Children() const { return children_; }
    const std::string& InstancePath() const { return instancePath_; }
    const std::vector<std::string>& HardwareIds() const { return hardwareIds_; }
    const std::string& Service() const { return service_; }
    PnpState State() const { return state_; }
    DEVICE_POWER_STATE Power() const { return power_; }
    PDEVICE_OBJECT Pdo() const { return pdo_; }

  private:
    friend class PnpManager;
    DeviceNode* parent_ = nullptr;
    std::vector<DeviceNode*> children_;
    std::string instancePath_;
    std::vector<std::string> hardwareIds_;
    std::string description_;
    std::string service_;
    PnpState state_ = PnpState::kAdded;
    DEVICE_POWER_STATE power_ = PowerDeviceD0;
    PDEVICE_OBJECT pdo_ = nullptr;
    struct LoadedDriver* driver_ = nullptr;
    bool gone_ = false;  // physically removed: waits for its files to close
    // Its removal has begun. A driver's remove handler may wait, and meanwhile a file's
    // last close may ask for the removal again: the node is removed once.
    bool removing_ = false;
    bool platformOwned_ = false;  // a node the platform drives itself (bus, controller)
    std::function<void()> onRemoved_;
};

// An interface arriving (enabled) or leaving (disabled or its device gone).
struct DeviceInterfaceEvent {
    bool arrival;
    GUID category;
    std::u16string symbolicLink;  // "\??\USB#...#{guid}\GLOBAL"
};

struct DeviceInterface {
    GUID category;
    std::u16string referenceString;
    std::u16string symbolicLink;
    DeviceNode* node;  // null once its device has been removed
    bool enabled = false;
};

class PnpManager {
  public:
    explicit PnpManager(IoManager& io);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    static PnpManager& Current();
    class Scope {
      public:
        explicit Scope(PnpManager& pnp);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        PnpManager* previous_;
    };

    // --- drivers: the table of driver images, and what an INF installation leaves ---
    void AddDriverImage(std::string fileName, PDRIVER_INITIALIZE entry);
    // PASSIVE_LEVEL. Writes Services\NAME (ImagePath under \SystemRoot\System32\drivers,
    // Type, Start) and remembers that devices with `hardwareId` take the
    // service, as installing a driver package does. `onDevice` runs once for each
    // device the package is first bound to, before its driver is loaded: the
    // package's per-device part (its interfaces, its keys' values).
    void InstallDriver(std::string hardwareId, std::string service, std::string imageFile,
                       std::function<void(PDEVICE_OBJECT pdo)> onDevice = {});

    // --- drivers outside Plug and Play (kernel services the service control manager
    // starts) ---
    // PASSIVE_LEVEL. Loads the image Services\NAME\ImagePath names (DriverEntry), unless
    // loaded: STATUS_OBJECT_NAME_NOT_FOUND for an image the table has not, else
    // DriverEntry's status. The named devices it created open for administrators only,
    // unless created with a security that lets others in.
    [[nodiscard]] NTSTATUS LoadLegacyDriver(const std::string& service);
    // PASSIVE_LEVEL. DriverUnload, then the checks of an unload: no device object left,
    // no pool. False when the service has no driver loaded.
    bool UnloadLegacyDriver(const std::string& service);
    bool IsDriverLoaded(const std::string& service) const;

    // --- the tree ---
    DeviceNode& Root() { return root_; }
    // PASSIVE_LEVEL. A bus driver's new child, with its Enum key written; `onRemoved`
    // runs after its remove request (the bus driver deletes the PDO there).
    DeviceNode& AddChild(DeviceNode& parent, PDEVICE_OBJECT pdo, std::string instancePath,
                         std::vector<std::string> hardwareIds, std::string description,
                         std::function<void()> onRemoved);
    // A node the platform itself drives: started without a driver of the table.
    void MarkPlatformStarted(DeviceNode& node, std::string service);
    // PASSIVE_LEVEL. Binds, loads, adds and starts the node; false when no driver is
    // bound or a step fails (the node stays, as Windows leaves a device without a
    // driver).
    bool Start(DeviceNode& node);
    // PASSIVE_LEVEL. The node and everything below it went away: surprise removal now,
    // remove once no file is open on a device's stack.
    void DeviceGone(DeviceNode& node);
    // PASSIVE_LEVEL. Query-stop then stop, and a start again; query-remove then
    // cancel-remove: what a resource rebalance and a vetoed removal send.
    void Rebalance(DeviceNode& node);
    void QueryRemoveCancelled(DeviceNode& node);

    // --- power and shutdown ---
    // PASSIVE_LEVEL. Every started device gets IRP_MN_SET_POWER for `state` (D3 before
    // the system sleeps, D0 when it resumes), children before parents for D3.
    void SetDevicePower(DEVICE_POWER_STATE state, POWER_ACTION action);
    // PASSIVE_LEVEL. IRP_MJ_SHUTDOWN to every device registered for it.
    void SendShutdown();

    // --- device interfaces ---
    std::vector<DeviceInterface>& Interfaces() { return interfaces_; }
    DeviceNode* NodeOf(PDEVICE_OBJECT pdo) const;
    // Called on every interface arrival and removal, on the thread that caused it.
    int Subscribe(std::function<void(const DeviceInterfaceEvent&)> callback);
    void Unsubscribe(int id);
    void Notify(const DeviceInterfaceEvent& event);

    // What was sent, one line per request: "IRP_MN_START_DEVICE USB\...: STATUS_SUCCESS".
    const std::vector<std::string>& Log() const { return log_; }
    void Note(std::string line) { log_.push_back(std::move(line)); }
    // Numbers for the names of physical device objects ("\Device\USBPDO-3").
    int NextPdoNumber() { return nextPdo_++; }

  private:
    struct Installed {
        std::string service;
        std::function<void(PDEVICE_OBJECT pdo)> onDevice;
    };
    NTSTATUS SendPnp(DeviceNode& node, UCHAR minor);
    NTSTATUS SendIrp(DeviceNode& node, UCHAR major, UCHAR minor,
                     const std::function<void(IO_STACK_LOCATION&)>& fill, const char* name);
    bool Bind(DeviceNode& node);
    // The service's driver, loaded on first use; null with the reason in `status`.
    LoadedDriver* Load(const std::string& service, NTSTATUS* status = nullptr);
    // DriverUnload and the verifier's checks; the driver is forgotten.
    void Unload(LoadedDriver& driver);
    void SurpriseRemove(DeviceNode& node);
    void RemoveIfClosed(DeviceNode& node);
    void Remove(DeviceNode& node);
    void DisableInterfaces(DeviceNode& node);
    static LONG OpenFiles(const DeviceNode& node);
    void OnFileClosed(PDEVICE_OBJECT device);

    IoManager& io_;
    DeviceNode root_;
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    std::map<std::string, PDRIVER_INITIALIZE> images_;              // by lower-cased file name
    std::map<std::string, Installed> installed_;                    // by upper-cased hardware ID
    std::map<std::string, std::unique_ptr<LoadedDriver>> drivers_;  // by service
    std::vector<DeviceInterface> interfaces_;
    std::map<int, std::function<void(const DeviceInterfaceEvent&)>> subscribers_;
    int nextSubscriber_ = 1;
    std::vector<std::string> log_;
    int nextPdo_ = 0;
};

}  // namespace platform
