/*
 * Models Plug and Play for the running machine, which each thread reaches through
 * PnpManager::Current while a Scope is open. InstallDriver writes a service key and a hardware-id
 * binding, and AddChild adds a DeviceNode to the tree, writes its Enum key and binds it to the
 * first installed id. Start then binds the node, loads the driver image through DriverEntry, calls
 * AddDevice, and sends capability and start requests through SendIrp. Surprise removal marks a
 * subtree gone; Remove sends the remove requests, children first, once no files are open in the
 * subtree, and unloads a driver when its device count reaches zero. Power, shutdown and
 * interface-event subscriptions walk the same tree and device list.
 */
#include "platform/io/pnp_manager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/io/call_driver.h"
#include "platform/io/device_interface.h"
#include "platform/io/io_manager.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/verifier.h"
#include "platform/registry/registry.h"

namespace platform {

// A driver loaded for one or more devices.
struct LoadedDriver {
    // DriverName points into `name`, so a LoadedDriver must not move; drivers_ holds each one
    // through a unique_ptr.
    DRIVER_OBJECT object;
    std::string service;
    std::string imageFile;
    std::u16string name;          // "\Driver\NAME"
    std::u16string registryPath;  // its Services key
    // This counts the nodes that have bound to the driver through Start; Remove unloads the driver
    // when the count drops to zero.
    int devices = 0;
};

namespace {

// Per thread and nestable: each Scope saves the previous manager and restores it when it ends.
thread_local PnpManager* tCurrent = nullptr;

constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr std::string_view kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";

// The character is cast to unsigned char because passing toupper a negative char is undefined.
// Upper-cased keys make service and hardware-id lookups case-insensitive, and Lower does the same
// for image file names.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Little-endian registry encoding, low byte first: u'A' (0x0041) becomes 0x41, 0x00.
std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

void SetString(RegistryKey& key, std::string_view name, std::string_view text) {
    std::u16string wide = Utf8ToUtf16(text);
    wide.push_back(u'\0');
    (void)Registry::Current().SetValue(key, name, REG_SZ, Utf16Bytes(wide));
}

// Each string ends in its own NUL, and one more NUL ends the list: {"a", "b"} becomes a\0b\0\0.
void SetMultiString(RegistryKey& key, std::string_view name,
                    const std::vector<std::string>& strings) {
    std::u16string wide;
    for (const std::string& s : strings) {
        wide += Utf8ToUtf16(s);
        wide.push_back(u'\0');
    }
    wide.push_back(u'\0');
    (void)Registry::Current().SetValue(key, name, REG_MULTI_SZ, Utf16Bytes(wide));
}

void SetDword(RegistryKey& key, std::string_view name, DWORD value) {
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                           static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    (void)Registry::Current().SetValue(key, name, REG_DWORD, bytes);
}

// A REG_SZ value as UTF-8, without its terminator; empty when missing.
std::string GetString(RegistryKey* key, std::string_view name) {
    const RegistryValue* value = key ? key->FindValue(name) : nullptr;
    if (value == nullptr) return {};
    std::u16string wide;
    // Code units are read as byte pairs; a trailing odd byte is ignored, and reading stops at the
    // first NUL.
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
        if (c == 0) break;
        wide.push_back(c);
    }
    return Utf16ToUtf8(wide);
}

std::shared_ptr<RegistryKey> CreateMachineKey(std::string_view path) {
    Registry& registry = Registry::Current();
    std::shared_ptr<RegistryKey> key;
    bool created = false;
    (void)registry.CreatePath(registry.machineHive(), path, &key, &created);
    // This is null when the path cannot be created, which is why every caller checks the key
    // before writing values.
    return key;
}

// Runs `call` as code of `driver`, which is charged for the pool it takes.
template <class Call>
NTSTATUS AsDriver(DRIVER_OBJECT* driver, Call call) {
    ThreadContext& context = Kernel::Current().CurrentThread();
    // The thread's previous driver is restored after the call, so nested calls charge each driver
    // only for its own work.
    DRIVER_OBJECT* const caller = std::exchange(context.driver, driver);
    const NTSTATUS status = call();
    context.driver = caller;
    return status;
}

}  // namespace

const char* PnpMinorName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE:
            return "IRP_MN_START_DEVICE";
        case IRP_MN_QUERY_REMOVE_DEVICE:
            return "IRP_MN_QUERY_REMOVE_DEVICE";
        case IRP_MN_REMOVE_DEVICE:
            return "IRP_MN_REMOVE_DEVICE";
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return "IRP_MN_CANCEL_REMOVE_DEVICE";
        case IRP_MN_STOP_DEVICE:
            return "IRP_MN_STOP_DEVICE";
        case IRP_MN_QUERY_STOP_DEVICE:
            return "IRP_MN_QUERY_STOP_DEVICE";
        case IRP_MN_CANCEL_STOP_DEVICE:
            return "IRP_MN_CANCEL_STOP_DEVICE";
        case IRP_MN_QUERY_CAPABILITIES:
            return "IRP_MN_QUERY_CAPABILITIES";
        case IRP_MN_SURPRISE_REMOVAL:
            return "IRP_MN_SURPRISE_REMOVAL";
        default:
            return "IRP_MN_?";
    }
}

const char* PnpStateName(PnpState state) {
    switch (state) {
        case PnpState::kAdded:
            return "added";
        case PnpState::kStarted:
            return "started";
        case PnpState::kStopped:
            return "stopped";
        case PnpState::kSurpriseRemoved:
            return "surprise-removed";
        case PnpState::kRemoved:
            return "removed";
        case PnpState::kStartFailed:
            return "start failed";
    }
    return "?";
}

PnpManager::PnpManager(IoManager& io) : io_(io) {
    // The root stands for the platform itself: it is already started and, being platform-owned, is
    // skipped by removal, rebalance and power requests.
    root_.instancePath_ = "HTREE\\ROOT\\0";
    root_.platformOwned_ = true;
    root_.state_ = PnpState::kStarted;
    // The hook captures `this`, so the destructor removes it before the manager is gone.
    io_.SetFileClosedHook([this](PDEVICE_OBJECT device) { OnFileClosed(device); });
}

PnpManager::~PnpManager() {
    io_.SetFileClosedHook(nullptr);
}

PnpManager& PnpManager::Current() {
    if (tCurrent == nullptr) {
        std::fprintf(stderr, "Plug and Play routine called outside a running machine\n");
        std::abort();
    }
    return *tCurrent;
}
PnpManager::Scope::Scope(PnpManager& pnp) : previous_(tCurrent) {
    tCurrent = &pnp;
}
PnpManager::Scope::~Scope() {
    tCurrent = previous_;
}

void PnpManager::AddDriverImage(std::string fileName, PDRIVER_INITIALIZE entry) {
    // The key is the lower-cased file name, which is what Load matches against the last component
    // of a service's ImagePath.
    images_[Lower(std::move(fileName))] = entry;
}

void PnpManager::InstallDriver(std::string hardwareId, std::string service, std::string imageFile,
                               std::function<void(PDEVICE_OBJECT pdo)> onDevice) {
    std::shared_ptr<RegistryKey> key = CreateMachineKey(std::string(kServices) + service);
    if (key) {
        SetString(*key, "ImagePath", "\\SystemRoot\\System32\\drivers\\" + imageFile);
        SetDword(*key, "Type", 1);   // kernel driver
        SetDword(*key, "Start", 3);  // on demand: Plug and Play loads it
        SetDword(*key, "ErrorControl", 1);
    }
    // A second install of the same hardware id replaces the first.
    installed_[Upper(std::move(hardwareId))] = {std::move(service), std::move(onDevice)};
}

DeviceNode& PnpManager::AddChild(DeviceNode& parent, PDEVICE_OBJECT pdo, std::string instancePath,
                                 std::vector<std::string> hardwareIds, std::string description,
                                 std::function<void()> onRemoved) {
    // Nodes are owned by nodes_ through unique_ptr, so the parent links, children_ entries and
    // pdo->DeviceNode pointers stay valid.
    nodes_.push_back(std::make_unique<DeviceNode>());
    DeviceNode& node = *nodes_.back();
    node.parent_ = &parent;
    node.pdo_ = pdo;
    node.instancePath_ = std::move(instancePath);
    node.hardwareIds_ = std::move(hardwareIds);
    node.description_ = std::move(description);
    node.onRemoved_ = std::move(onRemoved);
    parent.children_.push_back(&node);
    if (pdo != nullptr) pdo->DeviceNode = &node;
    std::shared_ptr<RegistryKey> key = CreateMachineKey(std::string(kEnum) + node.instancePath_);
    if (key) {
        SetMultiString(*key, "HardwareID", node.hardwareIds_);
        SetString(*key, "DeviceDesc", node.description_);
        // The first plug of a device whose driver is installed binds it, as the
        // installation of its package would on Windows.
        if (key->FindValue("Service") == nullptr) {
            // Ids are tried in the node's own order, and the first installed one wins; its
            // onDevice callback runs only when a PDO exists.
            for (const std::string& id : node.hardwareIds_) {
                auto it = installed_.find(Upper(id));
                if (it == installed_.end()) continue;
                SetString(*key, "Service", it->second.service);
                if (it->second.onDevice && pdo != nullptr) it->second.onDevice(pdo);
                break;
            }
        }
    }
    Note("add " + node.instancePath_);
    return node;
}

void PnpManager::MarkPlatformStarted(DeviceNode& node, std::string service) {
    // A platform-owned node is never sent Plug and Play, removal or power requests by this
    // manager.
    node.platformOwned_ = true;
    node.service_ = std::move(service);
    node.state_ = PnpState::kStarted;
}

DeviceNode* PnpManager::NodeOf(PDEVICE_OBJECT pdo) const {
    return pdo == nullptr ? nullptr : pdo->DeviceNode;
}

NTSTATUS PnpManager::SendIrp(DeviceNode& node, UCHAR major, UCHAR minor,
                             const std::function<void(IO_STACK_LOCATION&)>& fill,
                             const char* name) {
    // The request enters at the top of the device stack attached to the PDO and is sized by that
    // device's stack size.
    PDEVICE_OBJECT top = IoGetAttachedDevice(node.pdo_);
    IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // A threaded IRP is freed by the I/O manager at completion, which also fills iosb and signals
    // done; the result is therefore read from iosb, never from the IRP.
    irp->Bookkeeping.threaded = true;
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    // A PnP request nobody handles ends with STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = major;
    location->MinorFunction = minor;
    if (fill) fill(*location);
    // The wait happens only on STATUS_PENDING; otherwise completion has already filled iosb.
    if (IoCallDriver(top, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    Note(std::string(name) + " " + node.instancePath_ + ": " + NtStatusName(iosb.Status));
    return iosb.Status;
}

NTSTATUS PnpManager::SendPnp(DeviceNode& node, UCHAR minor) {
    return SendIrp(node, IRP_MJ_PNP, minor, nullptr, PnpMinorName(minor));
}

bool PnpManager::Bind(DeviceNode& node) {
    Registry& registry = Registry::Current();
    std::shared_ptr<RegistryKey> enumKey =
        registry.Find(registry.machineHive(), std::string(kEnum) + node.instancePath_);
    const std::string service = GetString(enumKey.get(), "Service");
    if (service.empty()) return false;
    node.service_ = service;
    return true;
}

LoadedDriver* PnpManager::Load(const std::string& service, NTSTATUS* result) {
    NTSTATUS ignored = STATUS_SUCCESS;
    NTSTATUS& outcome = result != nullptr ? *result : ignored;
    outcome = STATUS_SUCCESS;
    // A driver that is already loaded is returned with STATUS_SUCCESS, so DriverEntry runs once
    // per load.
    auto found = drivers_.find(Upper(service));
    if (found != drivers_.end()) return found->second.get();
    Registry& registry = Registry::Current();
    std::shared_ptr<RegistryKey> key =
        registry.Find(registry.machineHive(), std::string(kServices) + service);
    const std::string imagePath = GetString(key.get(), "ImagePath");
    const std::size_t slash = imagePath.find_last_of('\\');
    // Only the file part of the ImagePath is matched: "\SystemRoot\System32\drivers\x.sys" gives
    // "x.sys".
    const std::string file = slash == std::string::npos ? imagePath : imagePath.substr(slash + 1);
    auto image = images_.find(Lower(file));
    if (image == images_.end()) {
        Note("load " + service + ": no image '" + imagePath + "'");
        outcome = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    auto driver = std::make_unique<LoadedDriver>();
    driver->service = service;
    driver->imageFile = file;
    driver->name = u"\\Driver\\" + Utf8ToUtf16(service);
    driver->registryPath = u"\\Registry\\Machine\\" + Utf8ToUtf16(std::string(kServices) + service);
    // UNICODE_STRING lengths are in bytes and exclude any terminator: a 10-character name gives
    // Length 20.
    driver->object.DriverName = {static_cast<USHORT>(driver->name.size() * 2),
                                 static_cast<USHORT>(driver->name.size() * 2), driver->name.data()};
    UNICODE_STRING registryPath{static_cast<USHORT>(driver->registryPath.size() * 2),
                                static_cast<USHORT>(driver->registryPath.size() * 2),
                                driver->registryPath.data()};
    const NTSTATUS status =
        AsDriver(&driver->object, [&] { return image->second(&driver->object, &registryPath); });
    Note("DriverEntry " + file + ": " + NtStatusName(status));
    outcome = status;
    // On failure the unique_ptr destroys the driver object, so a failed DriverEntry leaves nothing
    // in drivers_.
    if (!NT_SUCCESS(status)) return nullptr;
    LoadedDriver* loaded = driver.get();
    drivers_[Upper(service)] = std::move(driver);
    return loaded;
}

bool PnpManager::Start(DeviceNode& node) {
    if (!Bind(node)) {
        Note("no driver for " + node.instancePath_);
        return false;
    }
    // A failure in Load ends the start here; Load has already noted why.
    LoadedDriver* driver = Load(node.service_);
    if (driver == nullptr) return false;
    PDRIVER_ADD_DEVICE addDevice = driver->object.DriverExtension->AddDevice;
    const NTSTATUS added =
        addDevice ? AsDriver(&driver->object, [&] { return addDevice(&driver->object, node.pdo_); })
                  : STATUS_INVALID_DEVICE_REQUEST;
    Note("AddDevice " + node.instancePath_ + ": " + NtStatusName(added));
    if (!NT_SUCCESS(added)) return false;
    // The node counts as bound from here on, even if the requests below fail, so Remove later
    // sends it IRP_MN_REMOVE_DEVICE and releases the driver.
    node.driver_ = driver;
    ++driver->devices;
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    (void)SendIrp(
        node, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
        [&](IO_STACK_LOCATION& location) {
            location.Parameters.DeviceCapabilities.Capabilities = &capabilities;
        },
        "IRP_MN_QUERY_CAPABILITIES");
    // The capabilities result is ignored; only the start request's status decides the node's
    // state.
    const NTSTATUS started = SendPnp(node, IRP_MN_START_DEVICE);
    node.state_ = NT_SUCCESS(started) ? PnpState::kStarted : PnpState::kStartFailed;
    return NT_SUCCESS(started);
}

void PnpManager::Rebalance(DeviceNode& node) {
    if (node.state_ != PnpState::kStarted || node.platformOwned_) return;
    // A refused query stop is cancelled and the node stays started.
    if (!NT_SUCCESS(SendPnp(node, IRP_MN_QUERY_STOP_DEVICE))) {
        (void)SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE);
        return;
    }
    (void)SendPnp(node, IRP_MN_STOP_DEVICE);
    node.state_ = PnpState::kStopped;
    // If the restart fails, the node stays in kStopped.
    if (NT_SUCCESS(SendPnp(node, IRP_MN_START_DEVICE))) node.state_ = PnpState::kStarted;
}

void PnpManager::QueryRemoveCancelled(DeviceNode& node) {
    if (node.state_ != PnpState::kStarted || node.platformOwned_) return;
    (void)SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
    (void)SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
}

void PnpManager::DisableInterfaces(DeviceNode& node) {
    for (DeviceInterface& entry : interfaces_) {
        // Only interfaces of this node that are still enabled are switched off, so a repeat call
        // does nothing.
        if (entry.node != &node || !entry.enabled) continue;
        UNICODE_STRING link{static_cast<USHORT>(entry.symbolicLink.size() * 2),
                            static_cast<USHORT>(entry.symbolicLink.size() * 2),
                            entry.symbolicLink.data()};
        (void)IoSetDeviceInterfaceState(&link, FALSE);
    }
}

void PnpManager::SurpriseRemove(DeviceNode& node) {
    // Children are handled first, so every device below has been told before its parent.
    for (DeviceNode* child : node.children_) SurpriseRemove(*child);
    if (node.state_ != PnpState::kRemoved) {
        if (!node.platformOwned_ && node.driver_ != nullptr) {
            DisableInterfaces(node);
            (void)SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
        }
        node.state_ = PnpState::kSurpriseRemoved;
    }
    // Gone only once its driver has been told: a file's last close meanwhile (its driver
    // may wait in the surprise removal) must not start the removal under it.
    node.gone_ = true;
}

void PnpManager::DeviceGone(DeviceNode& node) {
    SurpriseRemove(node);
    RemoveIfClosed(node);
}

LONG PnpManager::OpenFiles(const DeviceNode& node) {
    LONG files = node.pdo_ != nullptr ? node.pdo_->ReferenceCount : 0;
    // Open files of the whole subtree count: a node is removed only when no file is open on it or
    // on anything below it.
    for (const DeviceNode* child : node.children_) files += OpenFiles(*child);
    return files;
}

void PnpManager::RemoveIfClosed(DeviceNode& node) {
    // All three conditions must hold: the node is gone, not yet removed, and has no open file in
    // its subtree.
    if (!node.gone_ || node.state_ == PnpState::kRemoved || OpenFiles(node) != 0) return;
    Remove(node);
}

void PnpManager::OnFileClosed(PDEVICE_OBJECT device) {
    DeviceNode* node = device->DeviceNode;
    // Only the last close on a device whose node is gone goes on to removal.
    if (node == nullptr || !node->gone_ || device->ReferenceCount != 0) return;
    // The last file of a device that went away: its removal may go on, from a thread
    // of its own, as the close may come from anywhere.
    DeviceNode* top = node;
    while (top->parent_ != nullptr && top->parent_->gone_) top = top->parent_;
    Kernel::Current().scheduler().SpawnDetached("PnP remove",
                                                [this, top] { RemoveIfClosed(*top); });
}

void PnpManager::Remove(DeviceNode& node) {
    // `removing_` keeps a second call, for example from a detached removal thread, from starting
    // the same removal again.
    if (node.removing_ || node.state_ == PnpState::kRemoved) return;
    node.removing_ = true;
    // Children are removed before their parent, so no driver loses its device while a device below
    // it is still present.
    for (DeviceNode* child : node.children_) Remove(*child);
    if (!node.platformOwned_ && node.driver_ != nullptr) {
        DisableInterfaces(node);
        (void)SendPnp(node, IRP_MN_REMOVE_DEVICE);
        for (DeviceInterface& entry : interfaces_) {
            // Interface entries are unlinked from the node so later lookups cannot reach a removed
            // node.
            if (entry.node == &node) entry.node = nullptr;
        }
        LoadedDriver* driver = std::exchange(node.driver_, nullptr);
        // The last device of a driver unloads it, and the unload destroys the LoadedDriver, so
        // `driver` is not used after this line.
        if (--driver->devices == 0) Unload(*driver);
    }
    node.state_ = PnpState::kRemoved;
    // The back link is cleared before onRemoved runs, and the exchange makes the callback run at
    // most once.
    if (node.pdo_ != nullptr) node.pdo_->DeviceNode = nullptr;
    if (node.onRemoved_) std::exchange(node.onRemoved_, nullptr)();
    node.pdo_ = nullptr;
}

void PnpManager::Unload(LoadedDriver& driver) {
    if (driver.object.DriverUnload != nullptr) {
        (void)AsDriver(&driver.object, [&] {
            driver.object.DriverUnload(&driver.object);
            return STATUS_SUCCESS;
        });
    }
    Note("unload " + driver.imageFile);
    // Any device object left after DriverUnload is a fault of the driver.
    if (driver.object.DeviceObject != nullptr) {
        VerifierViolation(Violation::kIoMisuse,
                          driver.imageFile + " unloaded with a device object it never deleted");
    }
    Kernel::Current().pool().CheckUnload(driver.imageFile, &driver.object);
    // Erasing the entry destroys the LoadedDriver, so `driver` must not be touched after this.
    drivers_.erase(Upper(driver.service));
}

NTSTATUS PnpManager::LoadLegacyDriver(const std::string& service) {
    if (IsDriverLoaded(service)) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    LoadedDriver* driver = Load(service, &status);
    if (driver == nullptr) return status;
    // Named devices of a driver outside Plug and Play are the administrators' unless
    // their security says otherwise.
    for (PDEVICE_OBJECT device = driver->object.DeviceObject; device != nullptr;
         device = device->NextDevice) {
        // Only named devices are considered, and only those not already opened up to users.
        if (!io_.DeviceName(device).empty() && !io_.OpenToUsers(device)) {
            io_.SetAdministratorsOnly(device, true);
        }
    }
    return STATUS_SUCCESS;
}

bool PnpManager::UnloadLegacyDriver(const std::string& service) {
    // The device count is not checked here, so the driver unloads even if nodes still use it.
    auto found = drivers_.find(Upper(service));
    if (found == drivers_.end()) return false;
    Unload(*found->second);
    return true;
}

bool PnpManager::IsDriverLoaded(const std::string& service) const {
    return drivers_.count(Upper(service)) != 0;
}

void PnpManager::SetDevicePower(DEVICE_POWER_STATE state, POWER_ACTION action) {
    std::vector<DeviceNode*> order;
    std::function<void(DeviceNode&)> walk = [&](DeviceNode& node) {
        order.push_back(&node);
        for (DeviceNode* child : node.children_) walk(*child);
    };
    walk(root_);
    // The pre-order walk lists parents before children: D0 powers parents up first, and any other
    // state is sent in reverse, children first.
    if (state != PowerDeviceD0) std::reverse(order.begin(), order.end());
    for (DeviceNode* node : order) {
        if (node->platformOwned_ || node->driver_ == nullptr ||
            node->state_ != PnpState::kStarted) {
            continue;
        }
        (void)SendIrp(
            *node, IRP_MJ_POWER, IRP_MN_SET_POWER,
            [&](IO_STACK_LOCATION& location) {
                location.Parameters.Power.Type = DevicePowerState;
                location.Parameters.Power.State.DeviceState = state;
                location.Parameters.Power.ShutdownType = action;
            },
            state == PowerDeviceD0 ? "IRP_MN_SET_POWER D0" : "IRP_MN_SET_POWER D3");
        // The state is recorded whatever the request returned.
        node->power_ = state;
    }
}

void PnpManager::SendShutdown() {
    const std::vector<PDEVICE_OBJECT> devices = io_.ShutdownDevices();
    for (PDEVICE_OBJECT device : devices) {
        // Unlike SendIrp, the request goes to each listed device itself, not to the top of its
        // stack, and a failed allocation skips that device.
        IRP* irp = IoAllocateIrp(device->StackSize, FALSE);
        if (irp == nullptr) continue;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        irp->Bookkeeping.threaded = true;
        irp->UserEvent = &done;
        irp->UserIosb = &iosb;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
        if (IoCallDriver(device, irp) == STATUS_PENDING) {
            (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        const std::string driver = Utf16ToUtf8(View(device->DriverObject->DriverName));
        Note("IRP_MJ_SHUTDOWN " + driver + ": " + NtStatusName(iosb.Status));
    }
}

int PnpManager::Subscribe(std::function<void(const DeviceInterfaceEvent&)> callback) {
    subscribers_[nextSubscriber_] = std::move(callback);
    // Ids are handed out from nextSubscriber_ upward, so no id is given out twice.
    return nextSubscriber_++;
}

void PnpManager::Unsubscribe(int id) {
    subscribers_.erase(id);
}

void PnpManager::Notify(const DeviceInterfaceEvent& event) {
    const auto subscribers = subscribers_;  // a callback may unsubscribe
    for (const auto& [id, callback] : subscribers) callback(event);
}

}  // namespace platform
