// Test-only: what the UsbDevice tests share: a lower device that answers nothing, a
// log of device-gone calls, virtual-time helpers and simulated devices with other
// strings or interfaces.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "driver/usb/testing/usb_device_fixture.h"
#include "driver/usb/usb_device.h"
#include "platform/io/test_stack.h"
#include "platform/usb/usb_audio.h"
#include "platform/usb/usbd_helpers.h"
#include "sim/device/default_device.h"

namespace usb_device_test {

using platform::kMillisecond;
using platform::kSecond;
using platform::Nt;
using platform::UsbSpeed;
namespace dd = sim::default_device;

inline std::vector<std::uint8_t> Bytes(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + length};
}

// A lower device that completes every request at once and fills nothing in: a PnP
// request comes back with the status it went down with, an URB with success.
class SilentBus {
  public:
    SilentBus() {
        RtlInitUnicodeString(&driver_.DriverName, u"silent");
        for (PDRIVER_DISPATCH& entry : driver_.MajorFunction) entry = Dispatch;
        EXPECT_EQ(Nt{IoCreateDevice(&driver_, 0, nullptr, FILE_DEVICE_USB, 0, FALSE, &device_)},
                  Nt{STATUS_SUCCESS});
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~SilentBus() { IoDeleteDevice(device_); }
    DEVICE_OBJECT* device() const { return device_; }

  private:
    static NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    DRIVER_OBJECT driver_;
    DEVICE_OBJECT* device_ = nullptr;
};

// Counts the device-gone calls and keeps the last arguments.
struct GoneLog {
    int calls = 0;
    ULONG reason = 0;
    ULONG detail = 0;
    PVOID context = nullptr;
    static void Record(ULONG reason, ULONG detail, PVOID context) {
        auto* log = static_cast<GoneLog*>(context);
        ++log->calls;
        log->reason = reason;
        log->detail = detail;
        log->context = context;
    }
};

inline UsbDevice* CreateOver(PDEVICE_OBJECT lower) {
    UsbDevice* device = nullptr;
    EXPECT_EQ(Nt{UsbDevice::Create(lower, &device)}, Nt{STATUS_SUCCESS});
    return device;
}

inline void Delay(platform::VirtualTime time) {
    LARGE_INTEGER interval{.QuadPart = -time};
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

inline platform::VirtualTime Now() {
    return static_cast<platform::VirtualTime>(KeQueryInterruptTime());
}

inline std::uint64_t Allocations(ULONG tag) {
    return platform::Kernel::Current().pool().Counters(tag).allocations;
}

// The default device with other string descriptors.
inline sim::AudioDeviceOptions WithStrings(sim::StringTable strings) {
    sim::DeviceDescriptors descriptors = dd::Descriptors(UsbSpeed::kHigh);
    descriptors.strings = std::move(strings);
    return {.descriptors = std::move(descriptors)};
}

// A device with vendor interfaces of the given numbers, each with one interrupt IN
// endpoint, whose configuration claims `claimed` interfaces.
inline sim::AudioDeviceOptions WithInterfaces(std::vector<UCHAR> numbers, UCHAR claimed) {
    sim::ConfigurationBuilder config({.bConfigurationValue = 1, .bmAttributes = 0x80});
    UCHAR endpoint = 0x81;
    for (UCHAR number : numbers) {
        config.Interface({.bInterfaceNumber = number, .bInterfaceClass = 0xFF})
            .Endpoint({.bEndpointAddress = endpoint++,
                       .bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT,
                       .wMaxPacketSize = 8,
                       .bInterval = 4});
    }
    config.InterfaceCount(claimed);
    return {.descriptors = sim::DeviceDescriptors{.device = dd::Descriptors(UsbSpeed::kHigh).device,
                                                  .configuration = config.Build()}};
}

}  // namespace usb_device_test
