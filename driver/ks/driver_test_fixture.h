// Test-only: the driver loaded over the simulated device as PnP loads it (DriverEntry,
// AddDevice on the device's stack, start), an installation's registry, and requests
// sent as IRPs the way the I/O manager delivers a client's.
#pragma once

#include <functional>
#include <memory>

#include "driver/ks/audio_device.h"
#include "driver/ks/driver_entry.h"
#include "driver/ks/pnp_stand_in_test.h"
#include "driver/usb/usb_device_fixture.h"
#include "platform/io/call_driver.h"
#include "platform/io/pnp.h"
#include "platform/io/pnp_routines.h"
#include "platform/ks/ks.h"
#include "platform/registry/registry.h"

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;
};

class DriverTest : public UsbDeviceTest {
  protected:
    DriverTest() : registryScope_(registry_) {
        registry_.AddBaseKeys();
        pnp_.categories = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE,
                           KSCATEGORY_AUDIOCONTROL};
        driver_test::PnpStandIn::Current() = &pnp_;
    }
    ~DriverTest() override { driver_test::PnpStandIn::Current() = nullptr; }

    // Inside a running body: installs the registry, loads the driver and adds the device.
    void Load(bool install = true) {
        if (install) pnp_.Install(registry_);
        pnp_.pdo = Host().DeviceObject();
        // A fresh image each time, as when the driver is loaded again.
        driver_ = std::make_unique<DRIVER_OBJECT>();
        ASSERT_EQ(platform::Nt(DriverEntry(driver_.get(), nullptr)), platform::Nt(STATUS_SUCCESS));
        ASSERT_EQ(platform::Nt(driver_->DriverExtension->AddDevice(driver_.get(), pnp_.pdo)),
                  platform::Nt(STATUS_SUCCESS));
        fdo_ = pnp_.pdo->AttachedDevice;
        ksDevice_ = KsGetDeviceForDeviceObject(fdo_);
    }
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

    platform::Registry registry_;
    platform::Registry::Scope registryScope_;
    driver_test::PnpStandIn pnp_;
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
