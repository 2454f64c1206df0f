// The service control manager: a kernel service created, started (its device opens
// from user mode), stopped (unloaded, nothing left in the pool) and deleted; the
// Services key as Windows writes it; what a standard user may not do; the errors of
// each call.
#include "platform/win32/service_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/io/wdm.h"
#include "platform/registry/win_registry.h"
#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// The tag on the single 64-byte block the test driver allocates in DriverEntry and frees in its
// unload routine.
constexpr ULONG kTag = PoolTag("TSvc");

// How the test service's driver behaves: whether its device lets every user in, and
// whether it forgets to free its pool when it unloads.
struct ServiceDriverMode {
    // When true, DriverEntry creates its device with an SDDL that lets every user read and write.
    // When false, the device gets default security, which the standard-user case expects to refuse
    // that user.
    bool openToUsers = false;
    // When true, ServiceUnload skips the free, leaving the block in the pool after a stop.
    bool leaksPool = false;
};
// A global because the driver's entry and unload routines receive no context; the fixture resets
// it before each test.
ServiceDriverMode gMode;
// The block DriverEntry allocates and ServiceUnload frees; each load overwrites it.
void* gBlock = nullptr;

// Create, cleanup and close all complete at once with success and no data, which is all
// CreateFileA and CloseHandle need from the device.
NTSTATUS CompleteOk(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Undoes DriverEntry: the link, then the device, then the pool block, so a stop leaves none of
// them behind.
void ServiceUnload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\TestSvc");
    (void)IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
    if (!gMode.leaksPool) ExFreePoolWithTag(gBlock, kTag);
}

NTSTATUS ServiceEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CompleteOk;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CompleteOk;
    driver->MajorFunction[IRP_MJ_CLOSE] = CompleteOk;
    driver->DriverUnload = ServiceUnload;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\TestSvc");
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING sddl;
    // A protected DACL: full access for LocalSystem and built-in administrators, read and write
    // for everyone.
    RtlInitUnicodeString(&sddl, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;WD)");
    const NTSTATUS status =
        gMode.openToUsers
            ? IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr,
                                   &device)
            : IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    // DO_DEVICE_INITIALIZING has to be cleared on a device created in DriverEntry before anyone
    // can open it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // The \DosDevices link is what lets \\.\TestSvc reach the device from user mode.
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\TestSvc");
    (void)IoCreateSymbolicLink(&link, &name);
    // Allocated after the device and the link exist; ServiceUnload frees it unless leaksPool is
    // set.
    gBlock = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    return STATUS_SUCCESS;
}

class ServiceTest : public testing::UserProcessTest {
  protected:
    // Registers the driver under testsvc.sys, the file name that ends the image path Create gives
    // the service.
    ServiceTest() {
        gMode = {};
        machine_.pnp().AddDriverImage("testsvc.sys", &ServiceEntry);
    }

    // Creates the kernel service "TestSvc" as an installer does.
    static void Create(SC_HANDLE* service) {
        // Needs an elevated process, because a standard user asking for SC_MANAGER_ALL_ACCESS gets
        // no handle at all.
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        *service = CreateServiceA(manager, "TestSvc", "Test Service", SERVICE_ALL_ACCESS,
                                  SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  "C:\\Program Files\\Test\\testsvc.sys", nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(*service, nullptr);
        // The same name in another case counts as taken, so this second create fails with
        // ERROR_SERVICE_EXISTS and creates nothing.
        EXPECT_EQ(CreateServiceA(manager, "testsvc", nullptr, SERVICE_ALL_ACCESS,
                                 SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 "x.sys", nullptr, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
        CloseServiceHandle(manager);
    }
    // If the query is refused, the test fails and the zeroed state 0 is returned.
    static DWORD State(SC_HANDLE service) {
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        return status.dwCurrentState;
    }
    // Opens \\.\TestSvc as a user program would and returns the error, or ERROR_SUCCESS when the
    // open worked.
    static DWORD OpenDevice() {
        const HANDLE device = CreateFileA("\\\\.\\TestSvc", GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(device);
        return ERROR_SUCCESS;
    }
};

TEST_F(ServiceTest, AKernelServiceIsCreatedStartedStoppedAndDeleted) {
    In([&] {
        SC_HANDLE service = nullptr;
        Create(&service);
        EXPECT_EQ(State(service), SERVICE_STOPPED);
        EXPECT_EQ(OpenDevice(), ERROR_FILE_NOT_FOUND);  // not loaded yet

        ASSERT_TRUE(StartServiceA(service, 0, nullptr));
        EXPECT_EQ(State(service), SERVICE_RUNNING);
        // A second start is refused while the driver from the first is still loaded.
        EXPECT_FALSE(StartServiceA(service, 0, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
        EXPECT_EQ(OpenDevice(), ERROR_SUCCESS);  // \\.\TestSvc through its \DosDevices link

        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(OpenDevice(), ERROR_FILE_NOT_FOUND);  // unloaded: device and link gone
        // Stopping twice fails, because the state is already stopped.
        EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

        // Deleted while running, it is marked and goes once stopped and closed.
        ASSERT_TRUE(StartServiceA(service, 0, nullptr));
        // This only marks the service; it stays running and can still be opened.
        ASSERT_TRUE(DeleteService(service));
        EXPECT_FALSE(DeleteService(service));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // A second handle keeps the service in place after the first handle closes.
        SC_HANDLE other = OpenServiceA(manager, "TestSvc", SERVICE_QUERY_STATUS);
        ASSERT_NE(other, nullptr);
        ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        CloseServiceHandle(service);
        EXPECT_EQ(State(other), SERVICE_STOPPED);  // still there: a handle holds it
        CloseServiceHandle(other);
        // Now stopped, marked and without handles, the service's key and Runtime have gone.
        EXPECT_EQ(OpenServiceA(manager, "TestSvc", SERVICE_QUERY_STATUS), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
        CloseServiceHandle(manager);
    });
    // The unload freed the driver's block, so nothing remains outstanding in the pool after the
    // run.
    EXPECT_EQ(machine_.kernel().pool().BlocksOutstanding(), 0u);
    // Checks only that the last service listed is not TestSvc.
    EXPECT_TRUE(machine_.services().Services().empty() ||
                machine_.services().Services().back().name != "TestSvc");
}

TEST_F(ServiceTest, TheServicesKeyIsWrittenAsWindowsWritesIt) {
    In([&] {
        SC_HANDLE service = nullptr;
        Create(&service);
        // Each DWORD is compared byte for byte: Type 1 (kernel driver), Start 3 (demand start),
        // ErrorControl 1 (normal), low byte first.
        const struct {
            const char* value;
            DWORD type;
            std::vector<BYTE> data;
        } values[] = {
            {"Type", REG_DWORD, {1, 0, 0, 0}},
            {"Start", REG_DWORD, {3, 0, 0, 0}},
            {"ErrorControl", REG_DWORD, {1, 0, 0, 0}},
        };
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TestSvc",
                                0, KEY_READ, &key),
                  ERROR_SUCCESS);
        for (const auto& v : values) {
            DWORD type = 0;
            BYTE data[16] = {};
            DWORD size = sizeof data;
            ASSERT_EQ(RegQueryValueExA(key, v.value, nullptr, &type, data, &size), ERROR_SUCCESS)
                << v.value;
            EXPECT_EQ(type, v.type) << v.value;
            EXPECT_EQ(std::vector<BYTE>(data, data + size), v.data) << v.value;
        }
        char text[260] = {};
        DWORD size = sizeof text;
        DWORD type = 0;
        ASSERT_EQ(RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(text),
                                   &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, REG_EXPAND_SZ);
        // The drive-letter path Create passed has gained the NT namespace prefix.
        EXPECT_STREQ(text, "\\??\\C:\\Program Files\\Test\\testsvc.sys");
        // Reset because the ImagePath query changed size to the length of that value.
        size = sizeof text;
        ASSERT_EQ(RegQueryValueExA(key, "DisplayName", nullptr, &type,
                                   reinterpret_cast<BYTE*>(text), &size),
                  ERROR_SUCCESS);
        EXPECT_STREQ(text, "Test Service");
        RegCloseKey(key);
        // A stopped service that is deleted and then loses its only handle is removed at once,
        // which the check after the run confirms.
        DeleteService(service);
        CloseServiceHandle(service);
    });
    const std::vector<ServiceInfo> services = machine_.services().Services();
    EXPECT_TRUE(std::none_of(services.begin(), services.end(),
                             [](const ServiceInfo& s) { return s.name == "TestSvc"; }));
}

TEST_F(ServiceTest, AStandardUserCannotCreateOrStartAServiceNorOpenItsDevice) {
    // A second process of the same machine without elevation; Granted decides by the calling
    // process's elevation.
    Process& standard = machine_.NewProcess("standard.exe", ProcessOptions{.elevated = false});
    const struct {
        bool openToUsers;
        DWORD deviceError;  // for the standard user
    } cases[] = {{false, ERROR_ACCESS_DENIED}, {true, ERROR_SUCCESS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openToUsers ? "device open to users" : "device for administrators");
        gMode.openToUsers = c.openToUsers;
        // The administrator creates and starts the service; it keeps running after its handle
        // closes.
        In([&] {
            SC_HANDLE service = nullptr;
            Create(&service);
            ASSERT_TRUE(StartServiceA(service, 0, nullptr));
            CloseServiceHandle(service);
        });
        InProcess(standard, [&] {
            // Asking for more than the read rights yields nothing at all, not a reduced grant.
            EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
            ASSERT_NE(manager, nullptr);
            // The connect-only handle lacks SC_MANAGER_CREATE_SERVICE, so the create fails before
            // its arguments are checked.
            EXPECT_EQ(
                CreateServiceA(manager, "Mine", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "testsvc.sys", nullptr,
                               nullptr, nullptr, nullptr, nullptr),
                nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            // SERVICE_STOP lies outside the read rights, so the open is refused outright.
            EXPECT_EQ(OpenServiceA(manager, "TestSvc", SERVICE_STOP), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            // Query status is within the read rights, so this open succeeds and shows the running
            // state the administrator left.
            SC_HANDLE query = OpenServiceA(manager, "TestSvc", SERVICE_QUERY_STATUS);
            ASSERT_NE(query, nullptr);
            EXPECT_EQ(State(query), SERVICE_RUNNING);
            // Only this result depends on the pass: the device's DACL, not the service rights,
            // decides it.
            EXPECT_EQ(OpenDevice(), c.deviceError);
            CloseServiceHandle(query);
            CloseServiceHandle(manager);
        });
        // The administrator stops and deletes the service and closes its last handle, so the next
        // pass can create TestSvc again.
        In([&] {
            EXPECT_EQ(OpenDevice(), ERROR_SUCCESS);  // an administrator always may
            SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            SC_HANDLE service = OpenServiceA(manager, "TestSvc", SERVICE_ALL_ACCESS);
            SERVICE_STATUS status{};
            ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
            ASSERT_TRUE(DeleteService(service));
            CloseServiceHandle(service);
            CloseServiceHandle(manager);
        });
    }
}

TEST_F(ServiceTest, WhatStartingAndCreatingRefuse) {
    In([&] {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        const struct {
            const char* name;
            DWORD type;
            DWORD start;
            const char* image;
            DWORD createError;  // ERROR_SUCCESS: created, then started
            DWORD startError;
        } cases[] = {
            {"NoImage", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, "C:\\nowhere\\gone.sys",
             ERROR_SUCCESS, ERROR_FILE_NOT_FOUND},
            {"Off", SERVICE_KERNEL_DRIVER, SERVICE_DISABLED, "testsvc.sys", ERROR_SUCCESS,
             ERROR_SERVICE_DISABLED},
            {"Win32", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "C:\\svc.exe", ERROR_SUCCESS,
             ERROR_SERVICE_REQUEST_TIMEOUT},
            {"BadType", 0x100, SERVICE_DEMAND_START, "x.sys", ERROR_INVALID_PARAMETER, 0},
            {"Bad\\Name", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, "x.sys",
             ERROR_INVALID_PARAMETER, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Cleared so that a successful create is not judged by an error left over from the
            // previous case.
            SetLastError(ERROR_SUCCESS);
            SC_HANDLE service = CreateServiceA(manager, c.name, nullptr, SERVICE_ALL_ACCESS, c.type,
                                               c.start, SERVICE_ERROR_NORMAL, c.image, nullptr,
                                               nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(service == nullptr ? GetLastError() : DWORD{ERROR_SUCCESS}, c.createError);
            // Rejected cases end here: nothing was created, so there is nothing to start or
            // delete.
            if (service == nullptr) continue;
            // Each created case fails to start: a missing image, a disabled start type, or a Win32
            // service that nothing runs.
            EXPECT_FALSE(StartServiceA(service, 0, nullptr));
            EXPECT_EQ(GetLastError(), c.startError);
            // A refused start leaves the state stopped.
            EXPECT_EQ(State(service), SERVICE_STOPPED);
            // The service is stopped, so deleting it and closing its only handle removes it before
            // the next case.
            DeleteService(service);
            CloseServiceHandle(service);
        }
        EXPECT_EQ(OpenServiceA(manager, "NoSuch", SERVICE_ALL_ACCESS), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
        // A null handle was never opened, so closing it fails with ERROR_INVALID_HANDLE.
        EXPECT_FALSE(CloseServiceHandle(nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        CloseServiceHandle(manager);
    });
}

TEST_F(ServiceTest, AServiceThatLeavesPoolBehindFailsTheRunWhenStopped) {
    gMode.leaksPool = true;
    // RunIn returns how the whole run ended, so a problem caught at the stop shows up in the
    // outcome rather than inside the lambda.
    const RunOutcome outcome = machine_.RunIn(process_, [&] {
        SC_HANDLE service = nullptr;
        Create(&service);
        ASSERT_TRUE(StartServiceA(service, 0, nullptr));
        SERVICE_STATUS status{};
        // The stop's result is not checked; the test is about the run's outcome.
        ControlService(service, SERVICE_CONTROL_STOP, &status);
    });
    // The block left in the pool after the unload ends the run as a fault.
    EXPECT_EQ(outcome.end, RunEnd::kFault);
    // The report has to name the image of the driver that left the block; streaming the outcome
    // prints it if the check fails.
    EXPECT_NE(outcome.report.find("testsvc.sys"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace platform
