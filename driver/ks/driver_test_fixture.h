// Test-only: the driver loaded over the simulated device's audio function by hand, step
// by step as Plug and Play loads it (DriverEntry, AddDevice on the function's stack,
// then each PnP request a test sends), on a machine whose Plug and Play manager knows
// the function (its node, Enum key and interfaces) but binds no driver to it; requests
// are sent as IRPs the way the I/O manager delivers a client's.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/ks/audio_device.h"
#include "driver/ks/driver_entry.h"
#include "driver/ks/installation.h"
#include "driver/usb/testing/usb_device_fixture.h"
#include "platform/io/call_driver.h"
#include "platform/io/device_interface.h"
#include "platform/io/pnp_manager.h"
#include "platform/ks/ks.h"
#include "platform/registry/registry.h"

namespace driver_test {

// The audio function's hardware IDs as the machine reports them, most specific first.
inline constexpr char16_t kRevisionHardwareId[] = u"USB\\VID_2E4A&PID_7A31&REV_0100&MI_01";
inline constexpr char16_t kHardwareId[] = u"USB\\VID_2E4A&PID_7A31&MI_01";

inline std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

}  // namespace driver_test

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;
};

class DriverTest : public UsbDeviceTest {
  protected:
    // Inside a running body: installs the package's part for the plugged device's audio
    // function (the interfaces of `categories_`), loads the driver and adds the device.
    void Load(bool install = true) {
        PDEVICE_OBJECT pdo = Lower();
        ASSERT_NE(pdo, nullptr);
        if (install) kaldrit_setup::InstallOnDevice(pdo, categories_);
        // A fresh image each time, as when the driver is loaded again.
        driver_ = std::make_unique<DRIVER_OBJECT>();
        ASSERT_EQ(platform::Nt(DriverEntry(driver_.get(), nullptr)), platform::Nt(STATUS_SUCCESS));
        ASSERT_EQ(platform::Nt(driver_->DriverExtension->AddDevice(driver_.get(), pdo)),
                  platform::Nt(STATUS_SUCCESS));
        fdo_ = pdo->AttachedDevice;
        ksDevice_ = KsGetDeviceForDeviceObject(fdo_);
    }
    std::vector<PDEVICE_OBJECT>& ShutdownRegistered() { return io_.ShutdownDevices(); }
    AudioDevice* Device() const { return AudioDeviceOf(ksDevice_); }

    // Removes the device and checks that nothing of the driver is left in pool.
    void RemoveAndCheckPool() {
        EXPECT_EQ(platform::Nt(Pnp(IRP_MN_REMOVE_DEVICE).status), platform::Nt(STATUS_SUCCESS));
        fdo_ = nullptr;
        ksDevice_ = nullptr;
        for (ULONG tag : {kObjectTag, kBufferTag}) {
            EXPECT_EQ(kernel_.pool().Counters(tag).blocksOutstanding(), 0u)
                << kernel_.pool().LeakReport();
        }
    }

    IoResult Pnp(UCHAR minor, DEVICE_CAPABILITIES* capabilities = nullptr) {
        return Send(IRP_MJ_PNP, [&](IO_STACK_LOCATION& location, IRP& irp) {
            irp.IoStatus.Status = STATUS_SUCCESS;  // what the bus below answers
            location.MinorFunction = minor;
            location.Parameters.Others.Argument1 = capabilities;
        });
    }
    IoResult Shutdown() {
        return Send(IRP_MJ_SHUTDOWN, [](IO_STACK_LOCATION&, IRP&) {});
    }
    IoResult Open(FILE_OBJECT* file, const char16_t* name = u"\\GLOBAL") {
        *file = FILE_OBJECT{};
        file->Type = IO_TYPE_FILE;
        file->DeviceObject = fdo_;
        RtlInitUnicodeString(&file->FileName, name);
        return Send(IRP_MJ_CREATE,
                    [&](IO_STACK_LOCATION& location, IRP&) { location.FileObject = file; });
    }
    IoResult Close(FILE_OBJECT* file) {
        return Send(IRP_MJ_CLOSE,
                    [&](IO_STACK_LOCATION& location, IRP&) { location.FileObject = file; });
    }
    IoResult Property(FILE_OBJECT* file, const void* request, ULONG requestLength, void* data,
                      ULONG dataLength) {
        return Send(IRP_MJ_DEVICE_CONTROL, [&](IO_STACK_LOCATION& location, IRP& irp) {
            irp.RequestorMode = KernelMode;
            irp.UserBuffer = data;
            location.FileObject = file;
            location.Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
            location.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(request);
            location.Parameters.DeviceIoControl.InputBufferLength = requestLength;
            location.Parameters.DeviceIoControl.OutputBufferLength = dataLength;
        });
    }

    // The audio function's instance name, as its Enum key names it ("6&...&0&0001").
    std::string Instance() {
        const std::string& path = machine_.pnp().NodeOf(Lower())->InstancePath();
        return path.substr(path.rfind('\\') + 1);
    }
    std::string DeviceId() { return "USB#VID_2E4A&PID_7A31&MI_01#" + Instance(); }
    // The interface key of `category`'s "GLOBAL" interface, under DeviceClasses.
    std::string InterfaceKeyPath(const GUID& category) {
        return "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
               platform::GuidToRegistryString(category) + "\\##?#" + DeviceId() + "#" +
               driver_test::Lower(platform::GuidToRegistryString(category)) + "\\#GLOBAL";
    }
    std::string EnumKeyPath(const std::u16string& hardwareId) {
        return "SYSTEM\\CurrentControlSet\\Enum\\" + platform::Utf16ToUtf8(hardwareId) + "\\" +
               Instance();
    }
    std::string DriverKey() {
        return "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}"
               "\\" +
               DeviceId();
    }
    std::u16string Link(const GUID& category) {
        return platform::Utf8ToUtf16("\\??\\" + DeviceId() + "#" +
                                     driver_test::Lower(platform::GuidToRegistryString(category)) +
                                     "\\GLOBAL");
    }

    platform::Registry& registry_ = machine_.registry();
    // The categories whose interfaces the installation registers.
    std::vector<GUID> categories_ = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE,
                                     KSCATEGORY_AUDIOCONTROL};
    std::unique_ptr<DRIVER_OBJECT> driver_;
    PDEVICE_OBJECT fdo_ = nullptr;
    PKSDEVICE ksDevice_ = nullptr;

  private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
        KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Sends an IRP whose next stack location `fill` sets up, and waits for it.
    IoResult Send(UCHAR major, const std::function<void(IO_STACK_LOCATION&, IRP&)>& fill) {
        IRP* irp = IoAllocateIrp(fdo_->StackSize, FALSE);
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        fill(*next, *irp);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, Done, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(fdo_, irp) == STATUS_PENDING) {
            (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        const IoResult result = {irp->IoStatus.Status, irp->IoStatus.Information};
        IoFreeIrp(irp);
        return result;
    }
};
