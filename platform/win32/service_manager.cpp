/*
 * Implements the service control manager's Win32 calls on top of the registry's Services key.
 * Beside that key, the machine's ServiceManager keeps a Runtime for each service (state, delete
 * mark, open-handle count) and a table of open SC_HANDLEs, which every call reaches through the
 * thread-local pointer a Scope sets. A call resolves its handle through Lookup or ServiceFor,
 * checks the rights granted when the handle was opened, and reads Type and Start from the key. A
 * kernel driver is loaded or unloaded through the Plug and Play manager on a System thread.
 * Deletion takes two steps: DeleteService only marks the service, and DeleteIfDue removes the key
 * and the Runtime once the service is stopped and has no open handles.
 */
#include "platform/win32/service_manager.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/core/utf16.h"
#include "platform/io/pnp_manager.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/registry/registry.h"
#include "platform/win32/last_error.h"

namespace platform {
namespace {

// The manager installed on this thread by the innermost live Scope; it is null outside every
// Scope, and Current aborts in that case.
thread_local ServiceManager* tCurrent = nullptr;

constexpr std::string_view kServices = "SYSTEM\\CurrentControlSet\\Services";
// What a service handle needs for each call.
constexpr DWORD kDelete = 0x00010000;

// Runtime entries are keyed by this form, so "TestSvc" and "testsvc" share one entry. toupper is
// given the char as unsigned char so that bytes above 0x7F are never passed as negative values.
std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// Null when the machine hive has no key for the name under the Services path.
std::shared_ptr<RegistryKey> ServiceKey(const std::string& name) {
    Registry& registry = Registry::Current();
    return registry.Find(registry.machineHive(), std::string(kServices) + "\\" + name);
}

// Registry string data: UTF-16 code units plus one terminating NUL, copied in host byte order;
// "ab" gives 3 units, which is 6 bytes.
std::vector<BYTE> StringBytes(std::string_view text) {
    std::u16string wide = Utf8ToUtf16(text);
    wide.push_back(u'\0');
    std::vector<BYTE> bytes(wide.size() * 2);
    std::memcpy(bytes.data(), wide.data(), bytes.size());
    return bytes;
}

// The four bytes of the value in host byte order; the key test expects 1 stored as 1,0,0,0.
std::vector<BYTE> DwordBytes(DWORD value) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Gives fallback when the value is missing, is not REG_DWORD or is not exactly 4 bytes. So a
// malformed Type reads as 0 and a malformed Start reads as the caller's default.
DWORD ReadDword(const RegistryKey& key, std::string_view name, DWORD fallback) {
    const RegistryValue* value = key.FindValue(name);
    if (value == nullptr || value->type != REG_DWORD || value->data.size() != 4) return fallback;
    DWORD result = 0;
    std::memcpy(&result, value->data.data(), 4);
    return result;
}

// A missing value gives an empty string. The data is read as UTF-16 whatever its registry type, an
// odd last byte is dropped by the halving, and trailing NULs are stripped, so 6 bytes holding "a",
// "b", NUL become "ab".
std::string ReadString(const RegistryKey& key, std::string_view name) {
    const RegistryValue* value = key.FindValue(name);
    if (value == nullptr) return {};
    std::u16string wide(value->data.size() / 2, u'\0');
    std::memcpy(wide.data(), value->data.data(), wide.size() * 2);
    while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
    return Utf16ToUtf8(wide);
}

// Only these two types go through the Plug and Play manager; CreateServiceA accepts no other types
// besides the two Win32 ones.
bool IsDriver(DWORD type) {
    return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER;
}

// The Win32 error a driver's load status maps to.
DWORD LoadError(NTSTATUS status) {
    // A driver image missing from the machine comes back as STATUS_OBJECT_NAME_NOT_FOUND and is
    // reported as ERROR_FILE_NOT_FOUND. A status with no Win32 mapping (ERROR_MR_MID_NOT_FOUND)
    // becomes ERROR_GEN_FAILURE.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    const DWORD error = RtlNtStatusToDosError(status);
    return error == ERROR_MR_MID_NOT_FOUND ? ERROR_GEN_FAILURE : error;
}

}  // namespace

ServiceManager::ServiceManager() = default;
ServiceManager::~ServiceManager() = default;

// Aborts the process instead of returning a reference to no manager when no Scope is live on this
// thread.
ServiceManager& ServiceManager::Current() {
    if (tCurrent == nullptr) {
        std::fprintf(stderr, "service control manager called outside a running machine\n");
        std::abort();
    }
    return *tCurrent;
}

// Scopes nest: each saves the manager it replaces and restores it on destruction, so they must end
// in the reverse order of their creation.
ServiceManager::Scope::Scope(ServiceManager& manager) : previous_(tCurrent) {
    tCurrent = &manager;
}
ServiceManager::Scope::~Scope() {
    tCurrent = previous_;
}

// operator[] creates a default Runtime (stopped, unmarked, no handles) the first time a name is
// asked for, so a query of an unknown name still gets a usable entry.
ServiceManager::Runtime& ServiceManager::RuntimeOf(const std::string& name) {
    return runtime_[Upper(name)];
}

// Drops the entry entirely; a later RuntimeOf for the same name starts again from the defaults.
void ServiceManager::Forget(const std::string& name) {
    runtime_.erase(Upper(name));
}

// Handle values start at 0x1000 and step by 4 (0x1000, 0x1004, ...) and are never reused, so a
// closed value stays invalid. Only service handles count toward their service's openHandles, and
// DeleteIfDue needs that count at zero.
SC_HANDLE ServiceManager::Open(Handle handle) {
    const ULONG_PTR value = nextHandle_;
    nextHandle_ += 4;
    if (!handle.service.empty()) ++RuntimeOf(handle.service).openHandles;
    handles_[value] = std::move(handle);
    return reinterpret_cast<SC_HANDLE>(value);
}

// Null for an unknown or already closed handle, and for a null SC_HANDLE.
ServiceManager::Handle* ServiceManager::Lookup(SC_HANDLE handle) {
    auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
    return it == handles_.end() ? nullptr : &it->second;
}

// Moves the entry out before erasing it so the caller still knows which service the handle named.
// The count drops here, and CloseServiceHandle then decides whether a marked service can go.
bool ServiceManager::Close(SC_HANDLE handle, Handle* closed) {
    auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == handles_.end()) return false;
    *closed = std::move(it->second);
    handles_.erase(it);
    if (!closed->service.empty()) --RuntimeOf(closed->service).openHandles;
    return true;
}

// Builds the list fresh from the registry on each call. Subkeys without a Type value are skipped,
// and a service the manager has never touched keeps ServiceInfo's default stopped, unmarked state.
std::vector<ServiceInfo> ServiceManager::Services() const {
    std::vector<ServiceInfo> services;
    Registry& registry = Registry::Current();
    std::shared_ptr<RegistryKey> root = registry.Find(registry.machineHive(), kServices);
    if (root == nullptr) return services;
    for (const RegistryKey* key : root->Children()) {
        if (key->FindValue("Type") == nullptr) continue;
        ServiceInfo info;
        info.name = key->name();
        info.displayName = ReadString(*key, "DisplayName");
        info.type = ReadDword(*key, "Type", 0);
        info.startType = ReadDword(*key, "Start", SERVICE_DEMAND_START);
        info.imagePath = ReadString(*key, "ImagePath");
        auto runtime = runtime_.find(Upper(info.name));
        if (runtime != runtime_.end()) {
            info.state = runtime->second.state;
            info.markedForDelete = runtime->second.markedForDelete;
        }
        // A driver Plug and Play loaded runs though the manager never started it.
        if (IsDriver(info.type) && PnpManager::Current().IsDriverLoaded(info.name)) {
            info.state = SERVICE_RUNNING;
        }
        services.push_back(std::move(info));
    }
    return services;
}

namespace {

// The service a handle names with `access`, or null with the last error set.
std::pair<ServiceManager::Handle*, std::shared_ptr<RegistryKey>> ServiceFor(SC_HANDLE handle,
                                                                            DWORD access) {
    // Checks run in this order: an unknown handle or a manager handle gives ERROR_INVALID_HANDLE,
    // missing rights give ERROR_ACCESS_DENIED, and a key gone from the registry gives
    // ERROR_SERVICE_DOES_NOT_EXIST. On any of them both halves of the pair are null.
    ServiceManager::Handle* open = ServiceManager::Current().Lookup(handle);
    if (open == nullptr || open->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    // Every requested bit must have been granted at open time; a handle opened for
    // SERVICE_QUERY_STATUS alone fails a SERVICE_START check.
    if ((open->access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    std::shared_ptr<RegistryKey> key = ServiceKey(open->service);
    if (key == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return {};
    }
    return {open, std::move(key)};
}

// Rights a caller may be granted: a standard user only reads.
DWORD Granted(DWORD desired) {
    // The mask mixes manager and service rights in one bit set, and SC_MANAGER_ENUMERATE_SERVICE
    // and SERVICE_QUERY_STATUS are the same bit. A standard caller gets everything it asked for or
    // nothing: SERVICE_QUERY_STATUS (0x4) comes back as is, while SERVICE_STOP or
    // SC_MANAGER_ALL_ACCESS sets bits outside the mask and yields 0.
    constexpr DWORD kRead = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                            SERVICE_QUERY_STATUS | 0x00020000 /*READ_CONTROL*/ |
                            0x0001 /*SERVICE_QUERY_CONFIG*/ | 0x0008 /*ENUMERATE_DEPENDENTS*/;
    if (CurrentProcess().Elevated()) return desired;
    return (desired & ~kRead) == 0 ? desired : 0;
}

void FillStatus(const std::string& name, DWORD type, SERVICE_STATUS* status) {
    const ServiceManager::Runtime& runtime = ServiceManager::Current().RuntimeOf(name);
    *status = {};
    status->dwServiceType = type;
    status->dwCurrentState = runtime.state;
    // Only a running service reports that it accepts a stop; every other status field stays zero.
    status->dwControlsAccepted = runtime.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

// Runs `work` on a thread of the System process, as the I/O manager runs a driver's
// load and unload, and waits for it.
void OnSystemThread(const std::string& name, std::function<void()> work, const char* what) {
    // The work runs on its own fiber named after the service, and the caller waits without timeout
    // until that fiber ends. Because of that wait, work may capture the caller's locals by
    // reference. The fiber is then passed to DropHold once it has finished.
    Scheduler& scheduler = Kernel::Current().scheduler();
    Fiber& thread = scheduler.Spawn("service " + name, std::move(work));
    Waitable* objects[] = {&thread};
    scheduler.Wait(objects, WaitType::kAny, kNever, what);
    thread.DropHold();
}

// A service marked for delete goes once it has stopped and its last handle closed.
void DeleteIfDue(const std::string& name) {
    // Runs after a stop control and after each close of a service handle. If any of the three
    // conditions is unmet, the key and the Runtime stay in place.
    ServiceManager& manager = ServiceManager::Current();
    const ServiceManager::Runtime& runtime = manager.RuntimeOf(name);
    if (!runtime.markedForDelete || runtime.state != SERVICE_STOPPED || runtime.openHandles > 0) {
        return;
    }
    // The key may already be gone; either way the Runtime is forgotten, so the name can be created
    // again.
    if (std::shared_ptr<RegistryKey> key = ServiceKey(name)) {
        (void)Registry::Current().DeleteTree(*key);
    }
    manager.Forget(name);
}

}  // namespace
}  // namespace platform

using platform::ServiceManager;

// A non-empty machine name is refused with ERROR_BAD_NETPATH. SC_MANAGER_CONNECT is always added
// to the request, so asking for 0 still yields a connect handle, while a standard user asking for
// SC_MANAGER_ALL_ACCESS gets nothing.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR, DWORD desiredAccess) {
    if (machineName != nullptr && *machineName != '\0') {
        SetLastError(ERROR_BAD_NETPATH);
        return nullptr;
    }
    const DWORD granted = platform::Granted(desiredAccess | SC_MANAGER_CONNECT);
    if (granted == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // An empty service name makes this a manager handle. Service calls reject such a handle, and
    // CreateServiceA and OpenServiceA require one.
    return ServiceManager::Current().Open({"", granted});
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCSTR binaryPathName, LPCSTR, LPDWORD, LPCSTR,
                         LPCSTR serviceStartName, LPCSTR) {
    ServiceManager& services = ServiceManager::Current();
    ServiceManager::Handle* open = services.Lookup(manager);
    // A service handle passed here fails as an invalid handle, not as one lacking rights.
    if (open == nullptr || !open->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((open->access & SC_MANAGER_CREATE_SERVICE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const bool driver = platform::IsDriver(serviceType);
    const bool win32 =
        serviceType == SERVICE_WIN32_OWN_PROCESS || serviceType == SERVICE_WIN32_SHARE_PROCESS;
    // Rejects an empty name, a name with a backslash (which would name a nested key) and an empty
    // image path. It also rejects a type other than the four offered, a start type above
    // SERVICE_DISABLED, and a boot or system start for a Win32 service.
    if (serviceName == nullptr || *serviceName == '\0' || std::strchr(serviceName, '\\') ||
        binaryPathName == nullptr || *binaryPathName == '\0' || (!driver && !win32) ||
        startType > SERVICE_DISABLED || (!driver && startType < SERVICE_AUTO_START)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // An existing key blocks the create. Which error is returned depends on the Runtime's delete
    // mark, so a name still waiting for its deletion gives ERROR_SERVICE_MARKED_FOR_DELETE.
    if (platform::ServiceKey(serviceName) != nullptr) {
        SetLastError(services.RuntimeOf(serviceName).markedForDelete
                         ? ERROR_SERVICE_MARKED_FOR_DELETE
                         : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    platform::Registry& registry = platform::Registry::Current();
    std::shared_ptr<platform::RegistryKey> key;
    bool created = false;
    // Any failure to create the key path is reported as ERROR_INVALID_PARAMETER.
    if (!NT_SUCCESS(registry.CreatePath(registry.machineHive(),
                                        std::string(platform::kServices) + "\\" + serviceName, &key,
                                        &created))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // As the manager writes a new service's key: a driver's full path in the NT
    // namespace, a Win32 service's account.
    std::string imagePath = binaryPathName;
    if (driver && imagePath.size() > 2 && imagePath[1] == ':') imagePath = "\\??\\" + imagePath;
    (void)registry.SetValue(*key, "Type", REG_DWORD, platform::DwordBytes(serviceType));
    (void)registry.SetValue(*key, "Start", REG_DWORD, platform::DwordBytes(startType));
    (void)registry.SetValue(*key, "ErrorControl", REG_DWORD, platform::DwordBytes(errorControl));
    (void)registry.SetValue(*key, "ImagePath", REG_EXPAND_SZ, platform::StringBytes(imagePath));
    // DisplayName is written only when one is given; otherwise ReadString returns an empty name
    // for it.
    if (displayName != nullptr && *displayName != '\0') {
        (void)registry.SetValue(*key, "DisplayName", REG_SZ, platform::StringBytes(displayName));
    }
    if (win32) {
        (void)registry.SetValue(
            *key, "ObjectName", REG_SZ,
            platform::StringBytes(serviceStartName != nullptr ? serviceStartName : "LocalSystem"));
    }
    // Resets any entry left behind by the lookup in the existence check. The new service thus
    // starts stopped, unmarked and with no handles, before Open counts the handle it returns.
    services.RuntimeOf(serviceName) = {};
    // The returned handle carries desiredAccess exactly as it was passed.
    return services.Open({serviceName, desiredAccess});
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
    ServiceManager& services = ServiceManager::Current();
    ServiceManager::Handle* open = services.Lookup(manager);
    if (open == nullptr || !open->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A null or empty name skips the registry and fails as a service that does not exist.
    std::shared_ptr<platform::RegistryKey> key = serviceName != nullptr && *serviceName != '\0'
                                                     ? platform::ServiceKey(serviceName)
                                                     : nullptr;
    // A key without a Type value is not treated as a service, matching what Services lists.
    if (key == nullptr || key->FindValue("Type") == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    const DWORD granted = platform::Granted(desiredAccess);
    // A request for no rights passes with an empty grant, and a handle opened that way fails every
    // call that checks a right.
    if (granted == 0 && desiredAccess != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Stores the key's own name, so the handle names the service as its key spells it, whatever
    // case the caller used.
    return services.Open({key->name(), granted});
}

BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
    // Refusals come in this order: marked for delete, already running, disabled, Win32 service.
    // Only a stopped, enabled kernel driver reaches the load.
    auto [open, key] = platform::ServiceFor(service, SERVICE_START);
    if (open == nullptr) return FALSE;
    ServiceManager::Runtime& runtime = ServiceManager::Current().RuntimeOf(open->service);
    const DWORD type = platform::ReadDword(*key, "Type", 0);
    if (runtime.markedForDelete) return platform::FailWithError(ERROR_SERVICE_MARKED_FOR_DELETE);
    // A driver that Plug and Play has loaded counts as running even while this manager's state
    // still says stopped.
    if (runtime.state != SERVICE_STOPPED ||
        (platform::IsDriver(type) &&
         platform::PnpManager::Current().IsDriverLoaded(open->service))) {
        return platform::FailWithError(ERROR_SERVICE_ALREADY_RUNNING);
    }
    if (platform::ReadDword(*key, "Start", SERVICE_DEMAND_START) == SERVICE_DISABLED) {
        return platform::FailWithError(ERROR_SERVICE_DISABLED);
    }
    if (!platform::IsDriver(type)) {
        // No program of the machine is a Win32 service: none would answer the manager.
        return platform::FailWithError(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    // The lambda reads name and writes status by reference. Both stay valid because OnSystemThread
    // returns only after the System thread has ended.
    const std::string name = open->service;
    NTSTATUS status = STATUS_SUCCESS;
    platform::OnSystemThread(
        name, [&] { status = platform::PnpManager::Current().LoadLegacyDriver(name); },
        "StartService");
    // After a failed load the state stays stopped, so the service can be started again.
    if (!NT_SUCCESS(status)) return platform::FailWithError(platform::LoadError(status));
    ServiceManager::Current().RuntimeOf(name).state = SERVICE_RUNNING;
    return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    // Unsupported controls fail before the handle is even looked up.
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
        return platform::FailWithError(ERROR_INVALID_SERVICE_CONTROL);
    }
    auto [open, key] = platform::ServiceFor(
        service, control == SERVICE_CONTROL_STOP ? SERVICE_STOP : 0x0080 /*INTERROGATE*/);
    if (open == nullptr) return FALSE;
    const std::string name = open->service;
    const DWORD type = platform::ReadDword(*key, "Type", 0);
    ServiceManager::Runtime& runtime = ServiceManager::Current().RuntimeOf(name);
    // Both controls fail on a service that is not running, interrogation included.
    if (runtime.state != SERVICE_RUNNING) return platform::FailWithError(ERROR_SERVICE_NOT_ACTIVE);
    if (control == SERVICE_CONTROL_STOP) {
        // The unload's status is discarded, and the state becomes stopped whatever it returned.
        platform::OnSystemThread(
            name, [&] { (void)platform::PnpManager::Current().UnloadLegacyDriver(name); },
            "ControlService");
        ServiceManager::Current().RuntimeOf(name).state = SERVICE_STOPPED;
    }
    // The status is filled after the stop, so a successful stop reports SERVICE_STOPPED with no
    // accepted controls.
    if (status != nullptr) platform::FillStatus(name, type, status);
    platform::DeleteIfDue(name);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    // The handle must have been granted DELETE.
    auto [open, key] = platform::ServiceFor(service, platform::kDelete);
    if (open == nullptr) return FALSE;
    ServiceManager::Runtime& runtime = ServiceManager::Current().RuntimeOf(open->service);
    if (runtime.markedForDelete) return platform::FailWithError(ERROR_SERVICE_MARKED_FOR_DELETE);
    // Only marks the service. The key and the Runtime go in DeleteIfDue, so until then the service
    // stays openable and Services reports it with markedForDelete.
    runtime.markedForDelete = true;
    // The key says so until the service goes, as Windows marks it.
    (void)platform::Registry::Current().SetValue(*key, "DeleteFlag", REG_DWORD,
                                                 platform::DwordBytes(1));
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    // A null status buffer fails before the handle is checked.
    if (status == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    auto [open, key] = platform::ServiceFor(service, SERVICE_QUERY_STATUS);
    if (open == nullptr) return FALSE;
    platform::FillStatus(open->service, platform::ReadDword(*key, "Type", 0), status);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    ServiceManager::Handle closed;
    // Null, unknown and already closed handles all fail here with ERROR_INVALID_HANDLE.
    if (!ServiceManager::Current().Close(handle, &closed)) {
        return platform::FailWithError(ERROR_INVALID_HANDLE);
    }
    // Closing the last handle of a stopped, marked service is what finally removes it.
    if (!closed.service.empty()) platform::DeleteIfDue(closed.service);
    return TRUE;
}
