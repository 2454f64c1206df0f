// Kernel-streaming tests: the test filter driver on a device stack over a bus that
// completes PnP requests at once, and requests sent to it as IRPs, the way the I/O
// manager delivers a client's. Test-only.
#pragma once

#include <string>

#include "platform/io/io_fixture.h"
#include "platform/io/test_stack.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_object.h"
#include "platform/ks/test_filter.h"
#include "platform/ks/test_irp.h"

namespace platform::testing {

// Builds a KSP_PIN request in the Pin property set: the property id and flags (a get unless told
// otherwise), then the pin index and a reserved zero.
inline KSP_PIN PinRequest(ULONG id, ULONG pin, ULONG flags = KSPROPERTY_TYPE_GET) {
    return {{KSPROPSETID_Pin, id, flags}, pin, 0};
}
// Adds KSPROPERTY_TYPE_TOPOLOGY to the caller's flags so the request is addressed to the given
// node rather than to the filter; the reserved field is zero.
inline KSP_NODE NodeRequest(const GUID& set, ULONG id, ULONG node, ULONG flags) {
    return {{set, id, flags | KSPROPERTY_TYPE_TOPOLOGY}, node, 0};
}

class KsTest : public IoTest {
  protected:
    // `completeAtOnce` makes the bus complete the PnP IRPs the filter driver passes down without
    // waiting on the scheduler. The driver's log points at `log_` only while the fixture lives;
    // the destructor clears it so no later callback writes into a destroyed log.
    KsTest() : bus_(scheduler_, 0) {
        bus_.completeAtOnce = true;
        TestFilterDriver::Log() = &log_;
    }
    ~KsTest() override { TestFilterDriver::Log() = nullptr; }

    // Runs `body` on a started device, then removes the device and checks that the
    // framework and the driver left no pool behind.
    void RunOnDevice(const std::function<void()>& body) {
        // The order is fixed: KsInitializeDriver installs the dispatch routines and AddDevice,
        // AddDevice attaches the FDO above the bus device, and only then can START reach the
        // driver through `fdo_`.
        RunOk([&] {
            ASSERT_EQ(Nt(KsInitializeDriver(&driver_, nullptr, &TestFilterDriver::kDevice)),
                      Nt(STATUS_SUCCESS));
            ASSERT_EQ(Nt(driver_.DriverExtension->AddDevice(&driver_, bus_.device())),
                      Nt(STATUS_SUCCESS));
            // AddDevice leaves its device as the bus device's AttachedDevice; every request this
            // fixture sends goes there.
            fdo_ = bus_.device()->AttachedDevice;
            device_ = KsGetDeviceForDeviceObject(fdo_);
            ASSERT_NE(device_, nullptr);
            ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
            body();
            // A body that already called Remove has cleared `fdo_`, so the device is removed once
            // only.
            if (fdo_ != nullptr) Remove();
            // The check runs after removal, so any block still outstanding under these tags is one
            // the framework or driver never freed; the tag name identifies the failing case.
            for (ULONG tag :
                 {ks::kObjectTag, ks::kBagTag, ks::kEventTag, ks::kRequestTag, kTestFilterTag}) {
                EXPECT_EQ(kernel_.pool().Counters(tag).blocksOutstanding(), 0u) << TagName(tag);
            }
        });
    }

    // After this, `fdo_` is null and no further request may be sent until a device is started
    // again.
    void Remove() {
        EXPECT_EQ(Nt(Pnp(IRP_MN_REMOVE_DEVICE).status), Nt(STATUS_SUCCESS));
        fdo_ = nullptr;
        device_ = nullptr;
    }

    // The capabilities pointer travels as the input argument; the private Send puts it in
    // DeviceCapabilities only for IRP_MJ_PNP.
    IoResult Pnp(UCHAR minor, DEVICE_CAPABILITIES* capabilities = nullptr) {
        return Send(nullptr, IRP_MJ_PNP, minor, 0, capabilities, 0, nullptr, 0);
    }

    IoResult DevicePower(DEVICE_POWER_STATE state) {
        return Send(IRP_MJ_POWER, [state](IO_STACK_LOCATION& location, IRP&) {
            location.MinorFunction = IRP_MN_SET_POWER;
            location.Parameters.Power.Type = DevicePowerState;
            location.Parameters.Power.State.DeviceState = state;
        });
    }

    // The file object is reset and aimed at `fdo_`, and FileName carries `name`, so the create
    // names what it opens.
    IoResult Open(FILE_OBJECT* file, const char16_t* name) {
        *file = FILE_OBJECT{};
        file->Type = IO_TYPE_FILE;
        file->DeviceObject = fdo_;
        RtlInitUnicodeString(&file->FileName, name);
        return Send(file, IRP_MJ_CREATE, 0, 0, nullptr, 0, nullptr, 0);
    }
    IoResult Close(FILE_OBJECT* file) {
        return Send(file, IRP_MJ_CLOSE, 0, 0, nullptr, 0, nullptr, 0);
    }
    // `input` goes into Type3InputBuffer and `output` into UserBuffer, as for a METHOD_NEITHER
    // request. `mode` sets RequestorMode; the default is KernelMode.
    IoResult Ioctl(FILE_OBJECT* file, ULONG code, const void* input, ULONG inputLength,
                   void* output, ULONG outputLength, KPROCESSOR_MODE mode = KernelMode) {
        return Send(file, IRP_MJ_DEVICE_CONTROL, 0, code, const_cast<void*>(input), inputLength,
                    output, outputLength, mode);
    }
    IoResult Property(FILE_OBJECT* file, const void* request, ULONG requestLength, void* data,
                      ULONG dataLength) {
        return Ioctl(file, IOCTL_KS_PROPERTY, request, requestLength, data, dataLength);
    }

    DRIVER_OBJECT driver_;
    TestBus bus_;
    TestDriverLog log_;
    PDEVICE_OBJECT fdo_ = nullptr;
    PKSDEVICE device_ = nullptr;

  private:
    // For requests other than PnP, the DeviceIoControl parameters are filled even for create and
    // close, with code zero and null buffers.
    IoResult Send(FILE_OBJECT* file, UCHAR major, UCHAR minor, ULONG code, void* input,
                  ULONG inputLength, void* output, ULONG outputLength,
                  KPROCESSOR_MODE mode = KernelMode) {
        return Send(major, [&](IO_STACK_LOCATION& next, IRP& irp) {
            irp.RequestorMode = mode;
            irp.UserBuffer = output;
            next.MinorFunction = minor;
            next.FileObject = file;
            if (major == IRP_MJ_PNP) {
                next.Parameters.DeviceCapabilities.Capabilities =
                    static_cast<DEVICE_CAPABILITIES*>(input);
            } else {
                next.Parameters.DeviceIoControl.IoControlCode = code;
                next.Parameters.DeviceIoControl.Type3InputBuffer = input;
                next.Parameters.DeviceIoControl.InputBufferLength = inputLength;
                next.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
            }
        });
    }

    IoResult Send(UCHAR major, const std::function<void(IO_STACK_LOCATION&, IRP&)>& fill) {
        return SendIrp(fdo_, major, fill);
    }
};

}  // namespace platform::testing
