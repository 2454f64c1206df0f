/*
 * Exercises UsbDevice against a simulated USB audio device reached through the UsbDeviceTest
 * fixture. Each test plugs a device with Plug, runs its body through RunOk or a fiber of its own,
 * and checks three things: what the driver object returns, what crossed the simulated wire as
 * recorded by Wire, and the pool counters per tag, so that every path can be shown to free what it
 * allocated. Helpers build other descriptor sets, such as other strings or arbitrary interface
 * numbers, and SilentBus gives a lower device that completes each IRP untouched. Parameterised
 * suites cover both bus speeds, interface numbering, lower-driver completions, unanswered standard
 * requests and each bring-up allocation failing in turn.
 */
#include "driver/usb/usb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "driver/usb/usb_device_fixture.h"
#include "platform/io/test_stack.h"
#include "platform/usb/usb_audio.h"
#include "platform/usb/usbd_helpers.h"
#include "sim/device/default_device.h"

namespace {

using platform::kMillisecond;
using platform::kSecond;
using platform::Nt;
using platform::UsbSpeed;
namespace dd = sim::default_device;

// Copies `length` bytes into a vector so that descriptors and buffers can be compared with
// EXPECT_EQ against the simulator's byte vectors and against what the wire recorded.
std::vector<std::uint8_t> Bytes(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + length};
}

// A lower device that completes every request at once and fills nothing in: a PnP
// request comes back with the status it went down with, an URB with success.
class SilentBus {
  public:
    // Builds an unnamed device object for a local driver whose whole dispatch table points at
    // Dispatch, so any IRP sent down, whether PnP or internal device control, is completed without
    // being examined.
    SilentBus() {
        RtlInitUnicodeString(&driver_.DriverName, u"silent");
        for (PDRIVER_DISPATCH& entry : driver_.MajorFunction) entry = Dispatch;
        EXPECT_EQ(Nt{IoCreateDevice(&driver_, 0, nullptr, FILE_DEVICE_USB, 0, FALSE, &device_)},
                  Nt{STATUS_SUCCESS});
        // Clearing DO_DEVICE_INITIALIZING marks the object ready, as a driver does at the end of
        // AddDevice, so a UsbDevice can be layered over it and send it requests.
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    // The device object lives exactly as long as this SilentBus, so any UsbDevice created over it
    // has to be released inside that lifetime.
    ~SilentBus() { IoDeleteDevice(device_); }
    DEVICE_OBJECT* device() const { return device_; }

  private:
    // Reads the status before completing, because the IRP may not be touched after
    // IoCompleteRequest; returning that same status means the sender sees whatever status it set
    // before sending, and any URB comes back unfilled.
    static NTSTATUS Dispatch(DEVICE_OBJECT*, IRP* irp) {
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Owned here rather than by a loaded driver; only the name and the dispatch table are filled
    // in by the constructor.
    DRIVER_OBJECT driver_;
    DEVICE_OBJECT* device_ = nullptr;
};

// Counts the device-gone calls and keeps the last arguments.
struct GoneLog {
    // Number of times the driver reported the device gone; tests compare it with how many requests
    // failed with STATUS_DEVICE_NOT_CONNECTED.
    int calls = 0;
    ULONG reason = 0;
    ULONG detail = 0;
    // Kept so a test can check that the driver passes back the exact context given to
    // SetDeviceGoneCallback, which here is the log itself.
    PVOID context = nullptr;
    // Matches the device-gone callback signature; it recovers the log from the context pointer, so
    // one function serves any number of logs.
    static void Record(ULONG reason, ULONG detail, PVOID context) {
        auto* log = static_cast<GoneLog*>(context);
        ++log->calls;
        log->reason = reason;
        log->detail = detail;
        log->context = context;
    }
};

// Creates a UsbDevice over `lower` without starting it, recording a test failure if Create fails;
// the caller then owns Start, Stop and Release itself.
UsbDevice* CreateOver(PDEVICE_OBJECT lower) {
    UsbDevice* device = nullptr;
    EXPECT_EQ(Nt{UsbDevice::Create(lower, &device)}, Nt{STATUS_SUCCESS});
    return device;
}

// A negative interval means relative time to KeDelayExecutionThread, so this sleeps the calling
// fiber for `time` of virtual time while the simulated bus keeps answering and delivering
// requests.
void Delay(platform::VirtualTime time) {
    LARGE_INTEGER interval{.QuadPart = -time};
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Interrupt time in virtual-time units, so the difference of two calls measures exactly how long a
// request kept its caller waiting.
platform::VirtualTime Now() {
    return static_cast<platform::VirtualTime>(KeQueryInterruptTime());
}

// Counts every allocation ever made under the tag rather than the blocks still outstanding, so a
// difference of two calls gives how many IRPs a call allocated even when it freed them again.
std::uint64_t Allocations(ULONG tag) {
    return platform::Kernel::Current().pool().Counters(tag).allocations;
}

// The default device with other string descriptors.
sim::AudioDeviceOptions WithStrings(sim::StringTable strings) {
    // Starts from the high-speed default device so only the string table differs from what other
    // tests plug in.
    sim::DeviceDescriptors descriptors = dd::Descriptors(UsbSpeed::kHigh);
    descriptors.strings = std::move(strings);
    return {.descriptors = std::move(descriptors)};
}

// A device with vendor interfaces of the given numbers, each with one interrupt IN
// endpoint, whose configuration claims `claimed` interfaces.
sim::AudioDeviceOptions WithInterfaces(std::vector<UCHAR> numbers, UCHAR claimed) {
    // Configuration value 1 is what the probe test expects the simulator to report once
    // configured; 0x80 sets bit 7 of bmAttributes, which a configuration descriptor must always
    // have set.
    sim::ConfigurationBuilder config({.bConfigurationValue = 1, .bmAttributes = 0x80});
    // Endpoint addresses count up from 0x81, IN endpoint 1, so numbers {0, 7, 255} get 0x81, 0x82
    // and 0x83, one per interface.
    UCHAR endpoint = 0x81;
    for (UCHAR number : numbers) {
        config.Interface({.bInterfaceNumber = number, .bInterfaceClass = 0xFF})
            .Endpoint({.bEndpointAddress = endpoint++,
                       .bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT,
                       .wMaxPacketSize = 8,
                       .bInterval = 4});
    }
    // Sets bNumInterfaces apart from how many interfaces were added, which lets a case build a
    // configuration that claims more interfaces than it carries.
    config.InterfaceCount(claimed);
    // Keeps the default device descriptor and replaces only the configuration; no string table is
    // given.
    return {.descriptors = sim::DeviceDescriptors{.device = dd::Descriptors(UsbSpeed::kHigh).device,
                                                  .configuration = config.Build()}};
}

// UsbDeviceTest parameterised on the bus speed the simulated device is plugged in at.
class UsbDeviceStart : public UsbDeviceTest, public ::testing::WithParamInterface<UsbSpeed> {};

TEST_P(UsbDeviceStart, CopiesTheDescriptorsAndConfiguresEveryInterface) {
    const UsbSpeed speed = GetParam();
    Plug({.speed = speed});
    // The simulator's descriptors for this speed are the reference for the copies the driver
    // keeps.
    const sim::DeviceDescriptors expected = dd::Descriptors(speed);
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Bytes(&device->DeviceDescriptor(), sizeof(USB_DEVICE_DESCRIPTOR)),
                  expected.device);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        ASSERT_EQ(Nt{device->ConfigurationDescriptor(&configuration)}, Nt{STATUS_SUCCESS});
        // wTotalLength spans the configuration with all its interface and endpoint descriptors, so
        // the driver's copy is compared in full, not just its 9-byte head.
        EXPECT_EQ(Bytes(configuration, configuration->wTotalLength), expected.configuration);
        // The configuration the simulator reports selected is the one named in the descriptor the
        // driver kept.
        EXPECT_EQ(Sim().Configuration(), configuration->bConfigurationValue);
        EXPECT_EQ(device->IsHighSpeed(), speed == UsbSpeed::kHigh);

        // Every interface at alternate setting 0; only the HID interface has a pipe
        // there, and as the first interface it may carry transfers of any size.
        for (UCHAR number = 0; number < dd::kInterfaceCount; ++number) {
            const USBD_INTERFACE_INFORMATION* info = nullptr;
            ASSERT_EQ(Nt{device->FindInterfaceInformation(number, 0, &info)}, Nt{STATUS_SUCCESS})
                << int{number};
            EXPECT_EQ(info->InterfaceNumber, number);
            EXPECT_NE(info->InterfaceHandle, nullptr);
            EXPECT_EQ(info->NumberOfPipes, number == dd::kHidInterface ? 1u : 0u);
            // An entry's Length follows its pipe count, GET_USBD_INTERFACE_SIZE(0) for interfaces
            // without pipes, so table entries are not all the same size.
            EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(info->NumberOfPipes));
        }
        const USBD_INTERFACE_INFORMATION* hid = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kHidInterface, 0, &hid)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(hid->Class, USB_DEVICE_CLASS_HUMAN_INTERFACE);
        EXPECT_EQ(hid->Pipes[0].EndpointAddress, dd::kHidInEndpoint);
        EXPECT_EQ(hid->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
        EXPECT_NE(hid->Pipes[0].PipeHandle, nullptr);
        // 0xFFFFFFFF appears because the HID interface is the first in the configuration; the
        // probe test shows later interfaces keep USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE.
        EXPECT_EQ(hid->Pipes[0].MaximumTransferSize, 0xFFFFFFFFu);
        const USBD_INTERFACE_INFORMATION* none = nullptr;
        // Right after start only alternate setting 0 of each interface is in the table, so setting
        // 1 of playback is not found; kInterfaceCount is one past the last interface number.
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 1, &none)},
                  Nt{STATUS_NOT_FOUND});
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kInterfaceCount, 0, &none)},
                  Nt{STATUS_NOT_FOUND});

        // What bring-up sent: the device descriptor, the configuration's head and then
        // all of it, the configuration, and the language list.
        struct Expected {
            UCHAR bmRequestType, bRequest;
            USHORT wValue, wLength;
        };
        // The configuration is read twice because its 9-byte head is what gives wTotalLength for
        // the full read. wValue holds the descriptor type in the high byte and the index in the
        // low byte, so 0x0300 is string 0, the language list, read into a 254-byte buffer.
        const Expected sent[] = {
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 18},
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 9},
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, configuration->wTotalLength},
            {0x00, USB_REQUEST_SET_CONFIGURATION, configuration->bConfigurationValue, 0},
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0300, 254},
        };
        // Exactly five requests: bring-up sends nothing beyond these, and in this order.
        ASSERT_EQ(Wire().size(), std::size(sent));
        for (std::size_t i = 0; i < std::size(sent); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Wire()[i].setup.bmRequestType, sent[i].bmRequestType);
            EXPECT_EQ(Wire()[i].setup.bRequest, sent[i].bRequest);
            EXPECT_EQ(Wire()[i].setup.wValue, sent[i].wValue);
            EXPECT_EQ(Wire()[i].setup.wIndex, 0);
            EXPECT_EQ(Wire()[i].setup.wLength, sent[i].wLength);
        }

        // The language list read at start holds one language for the default device, stored with
        // its LANGID.
        ASSERT_EQ(device->LanguageCount(), 1u);
        EXPECT_EQ(device->Languages()[0].kind, 2u);
        EXPECT_EQ(device->Languages()[0].langId, USB_LANGID_ENGLISH_US);
    });
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, UsbDeviceStart,
                         ::testing::Values(UsbSpeed::kHigh, UsbSpeed::kFull), [](const auto& info) {
                             return info.param == UsbSpeed::kHigh ? "High" : "Full";
                         });

TEST_F(UsbDeviceTest, ClassRequestsCrossTheWireAsEncoded) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // Clearing the record makes index 0 the first request this test sends, not one from
        // bring-up.
        ClearWire();

        // The clock's rate range: the 14-byte head says how many subranges follow.
        UCHAR range[14] = {};
        ULONG moved = 0;
        // For interface-targeted audio class requests the entity ID goes in wIndex's high byte and
        // the interface number in its low byte.
        const USHORT clockIndex = dd::kClockSourceId << 8 | dd::kControlInterface;
        // wValue carries the control selector, 1, in its high byte and channel 0 in its low byte;
        // moved receives the byte count actually transferred.
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::RANGE, 0x0100, clockIndex, range,
                                                   sizeof range, &moved,
                                                   RequestDirection::kDeviceToHost)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(moved, sizeof range);
        ASSERT_EQ(Wire().size(), 1u);
        const WireRequest& get = Wire()[0];
        // 0xA1 is device-to-host, class, interface recipient; the write below shows 0x21, the same
        // with the direction bit clear.
        EXPECT_EQ(get.setup.bmRequestType, 0xA1);
        EXPECT_EQ(get.setup.bRequest, usb_audio::RANGE);
        EXPECT_EQ(get.setup.wValue, 0x0100);
        EXPECT_EQ(get.setup.wIndex, clockIndex);
        EXPECT_EQ(get.setup.wLength, sizeof range);
        // The bytes the wire carried in are exactly what landed in the caller's buffer.
        EXPECT_EQ(Bytes(range, sizeof range), get.in);
        // The little-endian count in the head equals the number of rates the simulator offers at
        // high speed.
        EXPECT_EQ(range[0] | range[1] << 8, std::size(dd::kHighSpeedRatesHz));

        // The playback volume, written and read back.
        const USHORT volumeValue = usb_audio::FU_VOLUME_CONTROL << 8 | 1;
        const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;
        // Little-endian 0xF600 is -2560 as a signed 16-bit value, and -2560 / 256 = -10, the unit
        // being 1/256 dB; the simulator's stored value is checked against -10 * 256.
        UCHAR volume[2] = {0x00, 0xF6};  // -10 dB
        // A write may pass nullptr for the transferred count.
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::SET_CUR, volumeValue, unitIndex,
                                                   volume, sizeof volume, nullptr,
                                                   RequestDirection::kHostToDevice)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().Controls().FeatureValue(dd::kPlaybackFeatureUnitId,
                                                usb_audio::FU_VOLUME_CONTROL, 1),
                  -10 * 256);
        // The wire keeps one entry per request, so the volume write is the second entry after the
        // range read.
        ASSERT_EQ(Wire().size(), 2u);
        EXPECT_EQ(Wire()[1].setup.bmRequestType, 0x21);
        EXPECT_EQ(Wire()[1].out, Bytes(volume, sizeof volume));
        UCHAR readBack[2] = {};
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::GET_CUR, volumeValue, unitIndex,
                                                   readBack, sizeof readBack, &moved,
                                                   RequestDirection::kDeviceToHost)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Bytes(readBack, 2), Bytes(volume, 2));

        // The endpoint's sampling frequency, 24 bits little-endian.
        UCHAR rate[3] = {0x00, 0x77, 0x01};  // 96000
        // No length argument is passed, yet the request goes out with wLength 3, the size of an
        // endpoint sampling-frequency value.
        EXPECT_EQ(
            Nt{device->ClassEndpointRequest(usb_audio::SET_CUR, 0x0100, dd::kPlaybackDataEndpoint,
                                            rate, RequestDirection::kHostToDevice)},
            Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().SampleRateHz(), 96000u);
        // Range read, volume write, volume read and now the rate write make four entries; index 3
        // is the rate write.
        ASSERT_EQ(Wire().size(), 4u);
        // 0x22 is host-to-device, class, endpoint recipient, with the endpoint address in wIndex.
        EXPECT_EQ(Wire()[3].setup.bmRequestType, 0x22);
        EXPECT_EQ(Wire()[3].setup.wIndex, dd::kPlaybackDataEndpoint);
        EXPECT_EQ(Wire()[3].setup.wLength, 3);
        UCHAR current[3] = {};
        EXPECT_EQ(
            Nt{device->ClassEndpointRequest(usb_audio::GET_CUR, 0x0100, dd::kPlaybackDataEndpoint,
                                            current, RequestDirection::kDeviceToHost)},
            Nt{STATUS_SUCCESS});
        // 0xA2 is the same endpoint request with the device-to-host bit set.
        EXPECT_EQ(Wire()[4].setup.bmRequestType, 0xA2);
        EXPECT_EQ(Bytes(current, 3), Bytes(rate, 3));
    });
}

TEST_F(UsbDeviceTest, SelectInterfaceUpdatesTheTable) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // Selecting alternate setting 2 replaces the interface's table entry, so setting 0 can no
        // longer be found while 2 can.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 2)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 2);
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &info)},
                  Nt{STATUS_NOT_FOUND});
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 2, &info)},
                  Nt{STATUS_SUCCESS});
        // Setting 2 opens two pipes: the isochronous data endpoint and the feedback endpoint after
        // it.
        ASSERT_EQ(info->NumberOfPipes, 2u);
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(2));
        EXPECT_EQ(info->Pipes[0].EndpointAddress, dd::kPlaybackDataEndpoint);
        EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(info->Pipes[1].EndpointAddress, dd::kPlaybackFeedbackEndpoint);
        for (ULONG i = 0; i < 2; ++i) {
            EXPECT_NE(info->Pipes[i].PipeHandle, nullptr);
            EXPECT_EQ(info->Pipes[i].MaximumTransferSize, 0xFFFFFFFFu);
        }
        // Reset and abort both accept a pipe handle that came from the selection just made.
        EXPECT_EQ(Nt{device->ResetPipe(info->Pipes[0].PipeHandle)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{device->AbortPipe(info->Pipes[0].PipeHandle)}, Nt{STATUS_SUCCESS});

        // Back to zero bandwidth; an alternate setting the interface lacks sends nothing.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 0)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &info)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(info->NumberOfPipes, 0u);
        const std::size_t sent = Wire().size();
        // Setting 9 does not exist in the descriptor, so the call fails with
        // STATUS_INVALID_PARAMETER before anything is sent and the wire count stays the same.
        EXPECT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 9)},
                  Nt{STATUS_INVALID_PARAMETER});
        EXPECT_EQ(Wire().size(), sent);
    });
}

TEST_F(UsbDeviceTest, AFailedSelectionLeavesTheInterfaceWithoutPipes) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // A stall on SET_INTERFACE makes the bus request itself fail, after the driver has decided
        // to change setting.
        Sim().Faults().StallRequest({.bRequest = USB_REQUEST_SET_INTERFACE});
        EXPECT_EQ(Nt{device->SelectInterface(dd::kCaptureInterface, 3)}, Nt{STATUS_UNSUCCESSFUL});
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        // After the failure the table holds an entry for the asked-for setting 3 with no pipes,
        // instead of the setting the interface had before.
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kCaptureInterface, 3, &info)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(0));
        EXPECT_EQ(info->InterfaceNumber, dd::kCaptureInterface);
        EXPECT_EQ(info->NumberOfPipes, 0u);
        // The other interfaces are as they were.
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &info)},
                  Nt{STATUS_SUCCESS});
    });
}

// Interfaces are found by number, whatever numbers the device uses; a configuration
// that claims more than it has cannot be selected.
struct ProbeCase {
    // Suffix for the test name.
    const char* name;
    // Interface numbers in configuration order; the first one is the interface whose pipes get the
    // unlimited transfer size.
    std::vector<UCHAR> numbers;
    // Value written to bNumInterfaces, which may exceed the interfaces actually present.
    UCHAR claimed;
    // Status Start is expected to return for this configuration.
    NTSTATUS expected;
};

class InterfaceProbe : public UsbDeviceTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(InterfaceProbe, FindsEachInterfaceByNumber) {
    const ProbeCase& c = GetParam();
    Plug(WithInterfaces(c.numbers, c.claimed));
    RunOk([&] {
        // Created but not started through the fixture, so Start's own status can be checked
        // against the case.
        UsbDevice* device = CreateOver(Host().DeviceObject());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Nt{device->Start()}, Nt{c.expected});
        const bool started = NT_SUCCESS(c.expected);
        // 1 is the configuration value WithInterfaces builds; a failed start leaves the device
        // unconfigured at 0.
        EXPECT_EQ(Sim().Configuration(), started ? 1 : 0);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        EXPECT_EQ(Nt{device->ConfigurationDescriptor(&configuration)},
                  Nt{started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL});
        // Only the first interface's pipes are opened up to any transfer size.
        for (UCHAR number : c.numbers) {
            SCOPED_TRACE(int{number});
            const USBD_INTERFACE_INFORMATION* info = nullptr;
            EXPECT_EQ(Nt{device->FindInterfaceInformation(number, 0, &info)},
                      Nt{started ? STATUS_SUCCESS : STATUS_NOT_FOUND});
            // When start failed nothing is found and info stays null, so there is no entry to
            // inspect.
            if (info == nullptr) continue;
            ASSERT_EQ(info->NumberOfPipes, 1u);
            // The first number in the list gets 0xFFFFFFFF and every other one
            // USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE, whatever the numbers are.
            EXPECT_EQ(info->Pipes[0].MaximumTransferSize, number == c.numbers.front()
                                                              ? 0xFFFFFFFFu
                                                              : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        }
        // Stop then Release undo Start and Create for an object the fixture did not start.
        device->Stop();
        device->Release();
    });
}

// The gap case shows numbers need not be contiguous, up to 255, the largest UCHAR; the missing
// case claims 3 interfaces but holds 2, so Start fails with STATUS_INSUFFICIENT_RESOURCES and
// nothing is configured.
INSTANTIATE_TEST_SUITE_P(
    Numbers, InterfaceProbe,
    ::testing::Values(ProbeCase{"OneNumberedFive", {5}, 1, STATUS_SUCCESS},
                      ProbeCase{"GapUpToTheLastNumber", {0, 7, 255}, 3, STATUS_SUCCESS},
                      ProbeCase{"OneMissing", {0, 1}, 3, STATUS_INSUFFICIENT_RESOURCES}),
    [](const auto& info) { return info.param.name; });

// Requests the lower driver completes at once or later, with success or an error:
// the caller sees the lower driver's final word.
struct LowerCase {
    // Suffix for the test name.
    const char* name;
    // Whether the bus pends the IRP and completes it a millisecond later instead of inside the
    // call.
    bool pends;
    // Final status the bus completes the IRP with.
    NTSTATUS status;
    // Times the device-gone callback should run for this one request.
    int goneCalls;
};

class LowerDriver : public UsbDeviceTest, public ::testing::WithParamInterface<LowerCase> {};

TEST_P(LowerDriver, ASynchronousRequestReturnsTheFinalStatus) {
    const LowerCase& c = GetParam();
    // A lower device on the fixture's scheduler that records each IRP it receives and completes it
    // with `status`, either at once or after one millisecond.
    platform::testing::TestBus bus(scheduler_, kMillisecond);
    bus.status = c.status;
    bus.completeAtOnce = !c.pends;
    RunOk([&] {
        UsbDevice* device = CreateOver(bus.device());
        ASSERT_NE(device, nullptr);
        GoneLog gone;
        device->SetDeviceGoneCallback(&GoneLog::Record, &gone);
        PIRP irp = nullptr;
        ASSERT_EQ(Nt{device->AllocateRequestPacket(&irp)}, Nt{STATUS_SUCCESS});
        // The packet has one stack location more than the lower device asks for, and the caller
        // frees it with IoFreeIrp.
        EXPECT_EQ(irp->StackCount, bus.device()->StackSize + 1);
        IoFreeIrp(irp);

        const std::uint64_t irps = Allocations(kIrpPoolTag);
        URB urb{};
        // An abort-pipe URB with no pipe handle; the TestBus does not look inside the URB, it only
        // completes the IRP.
        UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, nullptr);
        const platform::VirtualTime start = Now();
        // SubmitUrbSync waits through a pended completion and returns the bus's final status,
        // taking exactly one millisecond when pended and no virtual time when completed at once.
        EXPECT_EQ(Nt{device->SubmitUrbSync(&urb)}, Nt{c.status});
        EXPECT_EQ(Now() - start, c.pends ? kMillisecond : 0);
        ASSERT_EQ(bus.received.size(), 1u);
        EXPECT_EQ(bus.received[0].MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(bus.received[0].Parameters.DeviceIoControl.IoControlCode,
                  IOCTL_INTERNAL_USB_SUBMIT_URB);
        // The URB travels in Argument1 of the internal device control IRP, as
        // IOCTL_INTERNAL_USB_SUBMIT_URB requires.
        EXPECT_EQ(bus.received[0].Parameters.Others.Argument1, &urb);
        // Exactly one IRP is allocated per synchronous submission and none is left outstanding
        // when it returns.
        EXPECT_EQ(Allocations(kIrpPoolTag), irps + 1);
        EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), 0u);
        // Only STATUS_DEVICE_NOT_CONNECTED calls the device-gone callback, once per request
        // whether it pended or not.
        EXPECT_EQ(gone.calls, c.goneCalls);
        device->Release();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Completions, LowerDriver,
    ::testing::Values(LowerCase{"PendsAndFails", true, STATUS_DEVICE_DATA_ERROR, 0},
                      LowerCase{"PendsAndSucceeds", true, STATUS_SUCCESS, 0},
                      LowerCase{"FailsAtOnce", false, STATUS_DEVICE_DATA_ERROR, 0},
                      LowerCase{"PendsAndFindsTheDeviceGone", true, STATUS_DEVICE_NOT_CONNECTED, 1},
                      LowerCase{"FindsTheDeviceGoneAtOnce", false, STATUS_DEVICE_NOT_CONNECTED, 1}),
    [](const auto& info) { return info.param.name; });

// A class request the device never answers is cancelled when its time is up, and
// says it timed out.
TEST_F(UsbDeviceTest, AnUnansweredClassRequestIsCancelledWhenItsTimeIsUp) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // The simulator drops every GET_CUR without answering, so only the time-out can end the
        // request.
        Sim().Faults().IgnoreRequest({.bRequest = usb_audio::GET_CUR});
        const USHORT muteValue = usb_audio::FU_MUTE_CONTROL << 8;
        const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;
        struct {
            LONGLONG timeout;
            platform::VirtualTime expected;
        } const cases[] = {{0, 5 * kSecond}, {-20 * kMillisecond, 20 * kMillisecond}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.timeout);
            ClearWire();
            const std::uint64_t irps = Allocations(kIrpPoolTag);
            const std::uint64_t buffers = kernel_.pool().Counters(kBufferTag).blocksOutstanding();
            // Sentinels: mute must keep 0x5A because nothing came back, and moved must be reset
            // from 7 to 0.
            UCHAR mute = 0x5A;
            ULONG moved = 7;
            const platform::VirtualTime start = Now();
            const NTSTATUS status =
                c.timeout == 0
                    ? device->ClassInterfaceRequest(usb_audio::GET_CUR, muteValue, unitIndex, &mute,
                                                    1, &moved, RequestDirection::kDeviceToHost)
                    : device->ClassRequest(RequestTarget::kInterface, usb_audio::GET_CUR, muteValue,
                                           unitIndex, &mute, 1, &moved,
                                           RequestDirection::kDeviceToHost, c.timeout);
            EXPECT_EQ(Nt{status}, Nt{STATUS_IO_TIMEOUT});
            EXPECT_EQ(Now() - start, c.expected);
            EXPECT_EQ(mute, 0x5A) << "nothing arrived to copy back";
            EXPECT_EQ(moved, 0u);
            ASSERT_EQ(Wire().size(), 1u);
            // The wire records that the request went out and was never answered.
            EXPECT_EQ(Wire()[0].outcome, platform::ControlOutcome::kNoAnswer);
            // One IRP per attempt, freed even though the request was cancelled.
            EXPECT_EQ(Allocations(kIrpPoolTag), irps + 1);
            EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), 0u);
            // The class request goes through a separate pool buffer under kBufferTag, which is
            // freed after a time-out as well.
            EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), buffers)
                << "the bounce buffer is freed";
        }
    });
}

// Every synchronous request has the class requests' time-out: a device that never
// answers a standard request keeps nobody waiting. The bus's frame clock keeps
// virtual time moving, so a request that hangs shows as a run that reaches its limit.
struct UnansweredCase {
    const char* name;
    // The standard request the simulator is told to leave unanswered.
    UCHAR bRequest;
    // The call under test, sending a request of that kind.
    std::function<NTSTATUS(UsbDevice*)> send;
};

class UnansweredRequest : public UsbDeviceTest,
                          public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredRequest, TimesOutAfterFiveSeconds) {
    const UnansweredCase& c = GetParam();
    Plug();
    // Its own fiber rather than RunOk, so the run can be bounded at 60 seconds and a hang reported
    // as a run that did not finish.
    platform::Fiber& main = scheduler_.Spawn("main", [&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // Alternate setting 1 of playback is selected first so the pipe-reset case has a pipe to
        // reset.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 1)}, Nt{STATUS_SUCCESS});
        // The fault is set only after bring-up, so start itself gets its answers.
        Sim().Faults().IgnoreRequest({.bRequest = c.bRequest});
        const platform::VirtualTime start = Now();
        // Outstanding blocks rather than total allocations, since a timed-out request may allocate
        // but must free what it did.
        const std::uint64_t irps = kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding();
        EXPECT_EQ(Nt{c.send(device)}, Nt{STATUS_IO_TIMEOUT});
        // A start reads descriptors for a few frames before it configures.
        EXPECT_GE(Now() - start, 5 * kSecond);
        // The upper bound allows under a millisecond for whatever the call sends before the
        // ignored request; a second 5-second wait would break it.
        EXPECT_LT(Now() - start, 5 * kSecond + kMillisecond);
        EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), irps);
        // Cleared so teardown's own requests are answered.
        Sim().Faults().ClearRequestFaults();
    });
    // The limit is well past the 5-second time-out, so reaching it means the request never
    // returned.
    const platform::RunOutcome outcome = scheduler_.Run(&main, 60 * kSecond);
    EXPECT_EQ(outcome.end, platform::RunEnd::kFinished) << "the request hung: " << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Standard, UnansweredRequest,
    ::testing::Values(UnansweredCase{"SetInterface", USB_REQUEST_SET_INTERFACE,
                                     [](UsbDevice* device) {
                                         // Setting 2 differs from the current setting 1, so
                                         // SET_INTERFACE really goes out.
                                         return device->SelectInterface(dd::kPlaybackInterface, 2);
                                     }},
                      UnansweredCase{"ResetPipe", USB_REQUEST_CLEAR_FEATURE,
                                     [](UsbDevice* device) {
                                         // Resetting a pipe sends CLEAR_FEATURE, so it needs a
                                         // pipe of setting 1, the setting selected above.
                                         const USBD_INTERFACE_INFORMATION* info = nullptr;
                                         if (!NT_SUCCESS(device->FindInterfaceInformation(
                                                 dd::kPlaybackInterface, 1, &info))) {
                                             return STATUS_NOT_FOUND;
                                         }
                                         return device->ResetPipe(info->Pipes[0].PipeHandle);
                                     }},
                      UnansweredCase{"GetStringDescriptor", USB_REQUEST_GET_DESCRIPTOR,
                                     [](UsbDevice* device) {
                                         // The first byte gives ReadStringDescriptor the buffer's
                                         // size, 64, as the language test below also relies on.
                                         UCHAR buffer[64] = {sizeof buffer};
                                         return device->ReadStringDescriptor(
                                             1, USB_LANGID_ENGLISH_US, buffer);
                                     }},
                      UnansweredCase{"SetConfiguration", USB_REQUEST_SET_CONFIGURATION,
                                     [](UsbDevice* device) { return device->Start(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Above APC_LEVEL nothing that waits is sent, and nothing is allocated for it.
TEST_F(UsbDeviceTest, RequestsThatWaitAreRefusedAtDispatchLevel) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        const USBD_INTERFACE_INFORMATION* hid = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kHidInterface, 0, &hid)},
                  Nt{STATUS_SUCCESS});
        // A real pipe handle, so a refusal can only come from the IRQL, not from a bad handle.
        USBD_PIPE_HANDLE pipe = hid->Pipes[0].PipeHandle;
        UCHAR volume[2] = {};
        UCHAR rate[3] = {};
        const USHORT volumeValue = usb_audio::FU_VOLUME_CONTROL << 8 | 1;
        const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;
        struct {
            const char* name;
            std::function<NTSTATUS()> call;
        } const cases[] = {
            {"feature unit read",
             [&] {
                 return device->ClassInterfaceRequest(usb_audio::GET_CUR, volumeValue, unitIndex,
                                                      volume, sizeof volume, nullptr,
                                                      RequestDirection::kDeviceToHost);
             }},
            {"endpoint rate write",
             [&] {
                 return device->ClassEndpointRequest(usb_audio::SET_CUR, 0x0100,
                                                     dd::kPlaybackDataEndpoint, rate,
                                                     RequestDirection::kHostToDevice);
             }},
            {"pipe reset", [&] { return device->ResetPipe(pipe); }},
            {"pipe abort", [&] { return device->AbortPipe(pipe); }},
        };
        ClearWire();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // TotalAllocations covers every tag, so an allocation under any tag before the refusal
            // would show.
            const std::uint64_t allocations = kernel_.pool().TotalAllocations();
            KIRQL old;
            // The IRQL is raised only around the call and lowered at once, so the checks run at
            // the original level.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            const NTSTATUS status = c.call();
            KeLowerIrql(old);
            // Each refused call returns STATUS_ACCESS_DENIED.
            EXPECT_EQ(Nt{status}, Nt{STATUS_ACCESS_DENIED});
            EXPECT_EQ(kernel_.pool().TotalAllocations(), allocations);
        }
        // A millisecond lets anything that had been queued reach the wire before it is checked
        // empty.
        Delay(kMillisecond);
        EXPECT_TRUE(Wire().empty());
    });
}

TEST_F(UsbDeviceTest, TheLanguageTableAnswersIndexZeroAndGuardsTheOthers) {
    sim::StringTable strings;
    // 0x0409 is listed twice; the device keeps three entries in first-seen order and drops the
    // repeat.
    strings.SetLanguages({0x0409, 0x0407, 0x0409, 0x0C0A});
    strings.Set(1, 0x0407, u"Hersteller");
    Plug(WithStrings(strings));
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->LanguageCount(), 3u);
        const USHORT listed[] = {0x0409, 0x0407, 0x0C0A};
        for (ULONG i = 0; i < 3; ++i) {
            EXPECT_EQ(device->Languages()[i].kind, 2u);
            EXPECT_EQ(device->Languages()[i].langId, listed[i]);
        }
        ClearWire();

        // Index 0 from the table, cut to the caller's buffer; nothing past it is written.
        struct {
            UCHAR size;
            std::vector<std::uint8_t> expected;
        } const zeroCases[] = {
            {255, {8, 3, 0x09, 0x04, 0x07, 0x04, 0x0A, 0x0C}},
            {5, {5, 3, 0x09, 0x04, 0x07}},
            {2, {2, 3}},
        };
        for (const auto& c : zeroCases) {
            SCOPED_TRACE(int{c.size});
            // The 0xEE fill shows any write past the expected bytes; buffer[0] tells the call how
            // large the buffer is.
            UCHAR buffer[256];
            std::memset(buffer, 0xEE, sizeof buffer);
            buffer[0] = c.size;
            EXPECT_EQ(Nt{device->ReadStringDescriptor(0, 0, buffer)}, Nt{STATUS_SUCCESS});
            EXPECT_EQ(Bytes(buffer, c.expected.size()), c.expected);
            EXPECT_EQ(buffer[c.expected.size()], 0xEE);
        }

        // A language the device did not list: an empty string, and not asked for.
        UCHAR buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        buffer[0] = sizeof buffer;
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0411, buffer)}, Nt{STATUS_NOT_SUPPORTED});
        EXPECT_EQ(Bytes(buffer, 3), (std::vector<std::uint8_t>{2, 3, 0xEE}));
        // One byte cannot hold even the 2-byte header, so the call refuses before asking the
        // device.
        buffer[0] = 1;
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0407, buffer)}, Nt{STATUS_BUFFER_TOO_SMALL});
        EXPECT_TRUE(Wire().empty());

        // A listed language goes to the device, and the string gets its end.
        const std::vector<std::uint8_t> expected = *strings.Descriptor(1, 0x0407);
        std::memset(buffer, 0xEE, sizeof buffer);
        buffer[0] = sizeof buffer;
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0407, buffer)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Wire().size(), 1u);
        // 0x0301 is string type 3 with index 1; wIndex carries the LANGID and wLength the caller's
        // size of 64.
        EXPECT_EQ(Wire()[0].setup.wValue, 0x0301);
        EXPECT_EQ(Wire()[0].setup.wIndex, 0x0407);
        EXPECT_EQ(Wire()[0].setup.wLength, sizeof buffer);
        EXPECT_EQ(Bytes(buffer, expected.size()), expected);
        // Two zero bytes after the descriptor end the UTF-16 text when the buffer has room for
        // them.
        EXPECT_EQ(buffer[expected.size()], 0);
        EXPECT_EQ(buffer[expected.size() + 1], 0);
        // No room for the end: the buffer is left as the device filled it.
        std::memset(buffer, 0xEE, sizeof buffer);
        // A buffer exactly the descriptor's size leaves no room for the end, so the byte past it
        // stays 0xEE.
        buffer[0] = static_cast<UCHAR>(expected.size());
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0407, buffer)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Bytes(buffer, expected.size()), expected);
        EXPECT_EQ(buffer[expected.size()], 0xEE);
    });
}

TEST_F(UsbDeviceTest, ADeviceWithoutLanguagesKeepsTheDefault) {
    // An empty string table makes string descriptor 0 stall.
    Plug(WithStrings(sim::StringTable{}));
    RunOk([&] {
        UsbDevice* device = CreateOver(Host().DeviceObject());
        ASSERT_NE(device, nullptr);
        // Start succeeds even though the language list cannot be read.
        ASSERT_EQ(Nt{device->Start()}, Nt{STATUS_SUCCESS});
        // Asked directly, the read fails and the one-entry English (US) table is left in place.
        EXPECT_EQ(Nt{device->ReadLanguages()}, Nt{STATUS_UNSUCCESSFUL}) << "string 0 stalls";
        ASSERT_EQ(device->LanguageCount(), 1u);
        EXPECT_EQ(device->Languages()[0].langId, USB_LANGID_ENGLISH_US);
        device->Stop();
        device->Release();
    });
}

// Once removed, nothing that needs a new request packet gets one; packets already
// held still carry their requests.
TEST_F(UsbDeviceTest, ARemovedDeviceSendsNothingNew) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 1)}, Nt{STATUS_SUCCESS});
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 1, &info)},
                  Nt{STATUS_SUCCESS});
        USBD_PIPE_HANDLE pipe = info->Pipes[0].PipeHandle;
        PIRP held = nullptr;
        // Allocated before removal; after SetRemoved it can still carry a request.
        ASSERT_EQ(Nt{device->AllocateRequestPacket(&held)}, Nt{STATUS_SUCCESS});

        EXPECT_FALSE(device->IsRemoved());
        device->SetRemoved();
        EXPECT_TRUE(device->IsRemoved());
        ClearWire();
        const std::uint64_t irps = Allocations(kIrpPoolTag);
        UCHAR mute = 0;
        UCHAR string[32] = {sizeof string};
        struct {
            const char* name;
            std::function<NTSTATUS()> call;
        } const cases[] = {
            {"pipe reset", [&] { return device->ResetPipe(pipe); }},
            {"pipe abort", [&] { return device->AbortPipe(pipe); }},
            {"class request",
             [&] {
                 return device->ClassInterfaceRequest(
                     usb_audio::GET_CUR, usb_audio::FU_MUTE_CONTROL << 8,
                     dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface, &mute, 1, nullptr,
                     RequestDirection::kDeviceToHost);
             }},
            {"select interface",
             [&] { return device->SelectInterface(dd::kPlaybackInterface, 0); }},
            {"string", [&] { return device->ReadStringDescriptor(1, 0x0409, string); }},
            {"bus interface", [&] { return device->QueryBusInterface(0); }},
            {"request packet",
             [&] {
                 // A non-null sentinel shows the refused call sets the output to null.
                 PIRP irp = reinterpret_cast<PIRP>(1);
                 const NTSTATUS status = device->AllocateRequestPacket(&irp);
                 EXPECT_EQ(irp, nullptr);
                 return status;
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Once removed, every listed call returns STATUS_UNSUCCESSFUL.
            EXPECT_EQ(Nt{c.call()}, Nt{STATUS_UNSUCCESSFUL});
        }
        // No call allocated an IRP after removal.
        EXPECT_EQ(Allocations(kIrpPoolTag), irps);
        Delay(kMillisecond);
        EXPECT_TRUE(Wire().empty());

        // The packet held from before still goes down.
        USB_DEVICE_DESCRIPTOR descriptor{};
        URB urb;
        // A device-descriptor read; the URB's length is the size of the descriptor-request part of
        // the URB union.
        UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, nullptr,
                                     sizeof descriptor, nullptr);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Returning STATUS_MORE_PROCESSING_REQUIRED stops I/O completion there, leaving the IRP
        // with the test to inspect and free.
        const auto signal = [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        };
        // SubmitUrbAsync returns STATUS_PENDING and reports completion only through the routine.
        EXPECT_EQ(Nt{device->SubmitUrbAsync(&urb, held, signal, &done)}, Nt{STATUS_PENDING});
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Nt{held->IoStatus.Status}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Bytes(&descriptor, sizeof descriptor), dd::Descriptors(UsbSpeed::kHigh).device);
        IoFreeIrp(held);
    });
}

// One packet serves transfer after transfer; each completion runs at DISPATCH_LEVEL.
TEST_F(UsbDeviceTest, AnAsynchronousPacketIsReusedForEachSubmission) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        PIRP irp = nullptr;
        ASSERT_EQ(Nt{device->AllocateRequestPacket(&irp)}, Nt{STATUS_SUCCESS});
        struct Completion {
            KEVENT done;
            int calls = 0;
            KIRQL irql = PASSIVE_LEVEL;
        } completion;
        const auto routine = [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            auto* c = static_cast<Completion*>(context);
            ++c->calls;
            c->irql = KeGetCurrentIrql();
            KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        };
        URB urb;
        // A pipe handle the device never gave, so this transfer is the one that fails.
        UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, reinterpret_cast<PVOID>(0x1234));
        USB_DEVICE_DESCRIPTOR descriptor{};
        URB good;
        UsbBuildGetDescriptorRequest(&good, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, nullptr,
                                     sizeof descriptor, nullptr);
        // A failed transfer, then a good one in the same packet.
        for (URB* u : {&urb, &good}) {
            // A notification event stays signalled once set, so it is reset before each round.
            KeInitializeEvent(&completion.done, NotificationEvent, FALSE);
            (void)device->SubmitUrbAsync(u, irp, routine, &completion);
            (void)KeWaitForSingleObject(&completion.done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(completion.irql, DISPATCH_LEVEL);
        }
        EXPECT_EQ(completion.calls, 2);
        // The packet's status is that of the last transfer, the good one, not the failure before
        // it.
        EXPECT_EQ(Nt{irp->IoStatus.Status}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(descriptor.idVendor, dd::kVendorId);

        // A null URB, packet or routine is each rejected with STATUS_INVALID_PARAMETER, and the
        // routine is never called, as calls stays 2.
        EXPECT_EQ(Nt{device->SubmitUrbAsync(nullptr, irp, routine, &completion)},
                  Nt{STATUS_INVALID_PARAMETER});
        EXPECT_EQ(Nt{device->SubmitUrbAsync(&good, nullptr, routine, &completion)},
                  Nt{STATUS_INVALID_PARAMETER});
        EXPECT_EQ(Nt{device->SubmitUrbAsync(&good, irp, nullptr, &completion)},
                  Nt{STATUS_INVALID_PARAMETER});
        EXPECT_EQ(completion.calls, 2);
        IoFreeIrp(irp);
    });
}

// Every synchronous request that finds the device gone says so once, whether the
// device was gone when it was sent or went while the request waited.
TEST_F(UsbDeviceTest, TheDeviceGoneCallbackRunsOncePerFailedRequest) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        GoneLog gone;
        device->SetDeviceGoneCallback(&GoneLog::Record, &gone);
        const USBD_INTERFACE_INFORMATION* hid = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kHidInterface, 0, &hid)},
                  Nt{STATUS_SUCCESS});
        UCHAR mute = 0;
        const USHORT muteValue = usb_audio::FU_MUTE_CONTROL << 8;
        const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;

        Sim().Faults().IgnoreRequest({.bRequest = usb_audio::GET_CUR});
        // The request is left unanswered and the unplug comes 10 ms later, so the unplug, not the
        // time-out, must end the wait.
        Sim().Disconnect(Now() + 10 * kMillisecond);
        const platform::VirtualTime start = Now();
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::GET_CUR, muteValue, unitIndex, &mute,
                                                   1, nullptr, RequestDirection::kDeviceToHost)},
                  Nt{STATUS_DEVICE_NOT_CONNECTED});
        EXPECT_LT(Now() - start, 5 * kSecond) << "the unplug ends the wait, not the time-out";
        EXPECT_EQ(gone.calls, 1);

        // Requests sent after the unplug fail too, and each one calls the callback again, giving
        // three calls in all.
        EXPECT_EQ(Nt{device->ResetPipe(hid->Pipes[0].PipeHandle)}, Nt{STATUS_DEVICE_NOT_CONNECTED});
        EXPECT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 1)},
                  Nt{STATUS_DEVICE_NOT_CONNECTED});
        EXPECT_EQ(gone.calls, 3);
        EXPECT_EQ(gone.reason, 1u);
        EXPECT_EQ(gone.detail, 0u);
        // The context passed back is the one registered with SetDeviceGoneCallback.
        EXPECT_EQ(gone.context, &gone);
    });
}

TEST_F(UsbDeviceTest, AllocationFailuresGiveInsufficientResourcesAndSendNothing) {
    Plug();
    RunOk([&] {
        // FailTag(tag, skip, count) lets `skip` allocations of the tag succeed and then fails
        // `count`; here the first object allocation fails.
        kernel_.pool().FailTag(kObjectTag, 0, 1);
        // A non-null sentinel shows Create sets the output to null on failure.
        UsbDevice* none = reinterpret_cast<UsbDevice*>(1);
        EXPECT_EQ(Nt{UsbDevice::Create(Host().DeviceObject(), &none)},
                  Nt{STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_EQ(none, nullptr);
        kernel_.pool().ClearFailures();

        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        const USBD_INTERFACE_INFORMATION* before = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &before)},
                  Nt{STATUS_SUCCESS});
        UCHAR volume[2] = {};
        const USHORT volumeValue = usb_audio::FU_VOLUME_CONTROL << 8 | 1;
        const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;
        struct {
            const char* name;
            ULONG tag;
            std::uint64_t skip;  // blocks of the tag that are given first
            std::function<NTSTATUS()> call;
        } const cases[] = {
            {"bounce buffer", kBufferTag, 0,
             [&] {
                 return device->ClassInterfaceRequest(usb_audio::GET_CUR, volumeValue, unitIndex,
                                                      volume, sizeof volume, nullptr,
                                                      RequestDirection::kDeviceToHost);
             }},
            {"class request packet", kIrpPoolTag, 0,
             [&] {
                 return device->ClassInterfaceRequest(usb_audio::GET_CUR, volumeValue, unitIndex,
                                                      volume, sizeof volume, nullptr,
                                                      RequestDirection::kDeviceToHost);
             }},
            {"select interface request", kBufferTag, 0,
             [&] { return device->SelectInterface(dd::kPlaybackInterface, 1); }},
            {"select interface copy", kBufferTag, 1,
             [&] { return device->SelectInterface(dd::kPlaybackInterface, 1); }},
            {"bus interface packet", kIrpPoolTag, 0, [&] { return device->QueryBusInterface(1); }},
        };
        ClearWire();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // What the call allocated before the failing block goes back too.
            const std::uint64_t buffers = kernel_.pool().Counters(kBufferTag).blocksOutstanding();
            const std::uint64_t irps = kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding();
            kernel_.pool().FailTag(c.tag, c.skip, 1);
            EXPECT_EQ(Nt{c.call()}, Nt{STATUS_INSUFFICIENT_RESOURCES});
            kernel_.pool().ClearFailures();
            EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), buffers);
            EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), irps);
        }
        Delay(kMillisecond);
        EXPECT_TRUE(Wire().empty());
        const USBD_INTERFACE_INFORMATION* after = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &after)},
                  Nt{STATUS_SUCCESS});
        // The failed selections leave the playback entry at the same address, so the table was not
        // rebuilt.
        EXPECT_EQ(after, before);
        // The failed version-1 query leaves IsHighSpeed as start set it.
        EXPECT_TRUE(device->IsHighSpeed()) << "a failed query keeps the interface held";
    });
}

// Bring-up allocates the configuration copy, the interface list, the select request,
// the table and one copy per interface; whichever fails, start fails and keeps nothing.
struct StartFailure {
    // Suffix for the test name.
    const char* name;
    // Pool tag whose allocation is made to fail.
    ULONG tag;
    std::uint64_t skip;  // allocations of the tag that succeed first
};

class StartAllocation : public UsbDeviceTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartAllocation, FailsStartAndKeepsNothing) {
    const StartFailure& c = GetParam();
    Plug();
    RunOk([&] {
        UsbDevice* device = CreateOver(Host().DeviceObject());
        ASSERT_NE(device, nullptr);
        kernel_.pool().FailTag(c.tag, c.skip, 1);
        // Whichever allocation fails, Start reports STATUS_INSUFFICIENT_RESOURCES.
        EXPECT_EQ(Nt{device->Start()}, Nt{STATUS_INSUFFICIENT_RESOURCES});
        kernel_.pool().ClearFailures();
        EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), 0u)
            << kernel_.pool().LeakReport();
        // Nothing remains under the buffer or USBD tags, so each partial bring-up is undone.
        EXPECT_EQ(kernel_.pool().Counters(USBD_POOL_TAG).blocksOutstanding(), 0u);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        // No configuration copy and no interface table survive the failure.
        EXPECT_EQ(Nt{device->ConfigurationDescriptor(&configuration)}, Nt{STATUS_UNSUCCESSFUL});
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        EXPECT_EQ(Nt{device->FindInterfaceInformation(0, 0, &info)}, Nt{STATUS_NOT_FOUND});
        // With the pool back, the same object starts.
        EXPECT_EQ(Nt{device->Start()}, Nt{STATUS_SUCCESS});
        device->Stop();
        device->Release();
    });
}

// The skips follow bring-up's buffer allocations in order: configuration copy 0, interface list 1,
// table 2, then one copy per interface from 3, the last at 3 + kInterfaceCount - 1; the select
// request uses USBD_POOL_TAG.
INSTANTIATE_TEST_SUITE_P(Allocations, StartAllocation,
                         ::testing::Values(StartFailure{"RequestPacket", kIrpPoolTag, 0},
                                           StartFailure{"ConfigurationCopy", kBufferTag, 0},
                                           StartFailure{"InterfaceList", kBufferTag, 1},
                                           StartFailure{"SelectRequest", USBD_POOL_TAG, 0},
                                           StartFailure{"InterfaceTable", kBufferTag, 2},
                                           StartFailure{"FirstInterfaceCopy", kBufferTag, 3},
                                           StartFailure{"LastInterfaceCopy", kBufferTag,
                                                        3 + dd::kInterfaceCount - 1}),
                         [](const auto& info) { return info.param.name; });

// The frame number comes from the bus interface when there is one, from an URB
// otherwise; a stack that answers the URB without filling it in gives no real frame.
TEST_F(UsbDeviceTest, TheFrameNumberComesFromTheBusInterfaceOrAnUrb) {
    Plug();
    // Declared outside RunOk so the silent device outlives the body that layers a UsbDevice on it.
    SilentBus silent;
    RunOk([&] {
        UsbDevice* withBus = StartDevice();
        ASSERT_NE(withBus, nullptr);
        // Created but not started, so it has no bus interface and must ask with an URB.
        UsbDevice* withoutBus = CreateOver(Host().DeviceObject());
        UsbDevice* overSilent = CreateOver(silent.device());
        ASSERT_NE(withoutBus, nullptr);
        ASSERT_NE(overSilent, nullptr);
        // 7.3 ms puts the host at frame 7, with 1 ms frames, away from a frame boundary.
        Delay(7 * kMillisecond + 300 * platform::kMicrosecond);
        struct {
            const char* name;
            UsbDevice* device;
            ULONG expected;
            // IRPs the query allocates: none through the bus interface, one for the URB.
            std::uint64_t packets;
        } const cases[] = {
            {"bus interface", withBus, Host().FrameNumber(), 0},
            {"URB", withoutBus, Host().FrameNumber(), 1},
            {"URB left alone", overSilent, 0xFFFFFFFF, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::uint64_t irps = Allocations(kIrpPoolTag);
            ULONG frame = 0;
            EXPECT_EQ(Nt{c.device->CurrentFrameNumber(&frame)}, Nt{STATUS_SUCCESS});
            EXPECT_EQ(frame, c.expected);
            EXPECT_EQ(Allocations(kIrpPoolTag) - irps, c.packets);
        }
        EXPECT_EQ(Host().FrameNumber(), 7u);

        // A bus that knows no interface: the query comes back as it went down.
        EXPECT_EQ(Nt{overSilent->QueryBusInterface(0)}, Nt{STATUS_NOT_SUPPORTED});
        EXPECT_EQ(Nt{overSilent->QueryBusInterface(1)}, Nt{STATUS_NOT_SUPPORTED});
        // With no bus interface the speed stays unknown, so IsHighSpeed is false.
        EXPECT_FALSE(overSilent->IsHighSpeed());
        // Version 0 alone does not tell the speed.
        EXPECT_EQ(Nt{withoutBus->QueryBusInterface(0)}, Nt{STATUS_SUCCESS});
        // A version-0 query succeeds but leaves IsHighSpeed false even on a high-speed device.
        EXPECT_FALSE(withoutBus->IsHighSpeed());
        withoutBus->Release();
        overSilent->Release();
    });
}

TEST_F(UsbDeviceTest, StopDeconfiguresAndLeavesNoPool) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // Setting 3 is selected so Stop has an active streaming setting to undo.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 3)}, Nt{STATUS_SUCCESS});
        ClearWire();
        // Stop sends a single request, SET_CONFIGURATION with value 0, and no per-interface reset.
        device->Stop();
        EXPECT_EQ(Sim().Configuration(), 0);
        ASSERT_EQ(Wire().size(), 1u);
        EXPECT_EQ(Wire()[0].setup.bRequest, USB_REQUEST_SET_CONFIGURATION);
        EXPECT_EQ(Wire()[0].setup.wValue, 0);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        EXPECT_EQ(Nt{device->ConfigurationDescriptor(&configuration)}, Nt{STATUS_UNSUCCESSFUL});
        // Stop frees the configuration copy and the interface table.
        EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), 0u);
        // After the fixture's own teardown, none of the four tags has a block outstanding.
        StopDevice();
        for (ULONG tag : {kBufferTag, kObjectTag, USBD_POOL_TAG, kIrpPoolTag}) {
            EXPECT_EQ(kernel_.pool().Counters(tag).blocksOutstanding(), 0u)
                << platform::TagName(tag);
        }
    });
}

}  // namespace
