// The service control manager: the services of a machine as Windows keeps them, each a
// key under HKLM\SYSTEM\CurrentControlSet\Services written as Windows writes it (Type,
// Start, ErrorControl, ImagePath, DisplayName), with the running state the manager keeps
// beside. A kernel driver service starts by loading its image through the I/O manager's
// path for drivers outside Plug and Play (DriverEntry; its named devices and their
// \DosDevices links appear) and stops by unloading it (its devices and links must be
// gone, its pool given back, as the verifier checks). A Win32 service is kept and
// reported but not run: no program of the machine is one.
//
// Creating, deleting, starting and stopping services needs administrator rights: a
// standard user may open the manager to look (SC_MANAGER_CONNECT, ENUMERATE) and
// nothing more (ERROR_ACCESS_DENIED). A service deleted while it runs is marked for
// delete and goes when it has stopped and its last handle has closed.
//
// The machine owns one; Win32 calls find it as the running machine's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// Manager and service rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD SERVICE_DELETE = 0x00010000;  // DELETE

// Types, start types and error controls, as the Services key stores them.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States and controls.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

// The manager of the local machine (a null or empty name, and the active database).
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_EXISTS for a name taken, ERROR_SERVICE_MARKED_FOR_DELETE for one whose
// deletion waits, ERROR_INVALID_PARAMETER for a type or start type not offered,
// ERROR_ACCESS_DENIED without SC_MANAGER_CREATE_SERVICE.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                         LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST for a name the machine has no service of.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
// ERROR_SERVICE_ALREADY_RUNNING; ERROR_SERVICE_DISABLED; for a kernel driver
// ERROR_FILE_NOT_FOUND when its image is not on the machine, or the error its
// DriverEntry's status maps to.
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, LPCSTR* arguments);
// SERVICE_CONTROL_STOP: a kernel driver is unloaded. ERROR_SERVICE_NOT_ACTIVE when it
// is not running.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL DeleteService(SC_HANDLE service);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace platform {

// One service as the manager reports it.
struct ServiceInfo {
    std::string name;
    std::string displayName;
    DWORD type = 0;
    DWORD startType = 0;
    DWORD state = SERVICE_STOPPED;
    std::string imagePath;
    bool markedForDelete = false;
};

class ServiceManager {
  public:
    ServiceManager();
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    static ServiceManager& Current();
    class Scope {
      public:
        explicit Scope(ServiceManager& manager);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ServiceManager* previous_;
    };

    // Every service of the Services key that has a Type, by name in the key's order,
    // with its state.
    std::vector<ServiceInfo> Services() const;

    // --- for the calls above ---
    // What the manager keeps of a service beside its key.
    struct Runtime {
        DWORD state = SERVICE_STOPPED;
        bool markedForDelete = false;
        int openHandles = 0;
    };
    Runtime& RuntimeOf(const std::string& name);
    void Forget(const std::string& name);
    // An open handle: of the manager (empty service name) or of a service.
    struct Handle {
        std::string service;
        DWORD access = 0;
    };
    SC_HANDLE Open(Handle handle);
    Handle* Lookup(SC_HANDLE handle);
    // The handle's entry is gone; false when it was not open.
    bool Close(SC_HANDLE handle, Handle* closed);

  private:
    std::map<std::string, Runtime> runtime_;  // by upper-cased name
    std::map<ULONG_PTR, Handle> handles_;
    ULONG_PTR nextHandle_ = 0x1000;
};

}  // namespace platform
