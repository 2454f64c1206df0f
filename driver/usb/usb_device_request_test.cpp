// Requests through the device: class requests as they cross the wire, the lower
// driver's final word, time-outs, IRQL and allocation rules, reused packets for
// asynchronous transfers, and the frame number.
#include "driver/usb/usb_device.h"

#include <gtest/gtest.h>

#include "driver/usb/testing/usb_device_test_util.h"

namespace {

using namespace usb_device_test;

// Every setup packet is checked byte for byte against what the request asked for, and each reply
// or effect is checked on the simulated device.
TEST_F(UsbDeviceTest, ClassRequestsCrossTheWireAsEncoded) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ClearWire();

        // The clock's rate range: the 14-byte head says how many subranges follow.
        UCHAR range[14] = {};
        ULONG moved = 0;
        // wIndex carries the entity ID in its high byte and the interface number in its low byte.
        const USHORT clockIndex = dd::kClockSourceId << 8 | dd::kControlInterface;
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::RANGE, 0x0100, clockIndex, range,
                                                   sizeof range, &moved,
                                                   RequestDirection::kDeviceToHost)},
                  Nt{STATUS_SUCCESS});
        // The device fills all 14 bytes, and transferred reports them.
        EXPECT_EQ(moved, sizeof range);
        ASSERT_EQ(Wire().size(), 1u);
        const WireRequest& get = Wire()[0];
        // 0xA1 is 0x80 (device to host), 0x20 (class) and 0x01 (interface) combined.
        EXPECT_EQ(get.setup.bmRequestType, 0xA1);
        EXPECT_EQ(get.setup.bRequest, usb_audio::RANGE);
        EXPECT_EQ(get.setup.wValue, 0x0100);
        EXPECT_EQ(get.setup.wIndex, clockIndex);
        EXPECT_EQ(get.setup.wLength, sizeof range);
        EXPECT_EQ(Bytes(range, sizeof range), get.in);
        // The count is little-endian: bytes 0 and 1 together must equal the number of rates the
        // device lists.
        EXPECT_EQ(range[0] | range[1] << 8, std::size(dd::kHighSpeedRatesHz));

        // The playback volume, written and read back.
        const USHORT volumeValue = usb_audio::FU_VOLUME_CONTROL << 8 | 1;
        const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;
        // Little-endian 0xF600 is -2560, which is -10 × 256. The simulated control stores it in
        // those 1/256 dB units.
        UCHAR volume[2] = {0x00, 0xF6};  // -10 dB
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::SET_CUR, volumeValue, unitIndex,
                                                   volume, sizeof volume, nullptr,
                                                   RequestDirection::kHostToDevice)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().Controls().FeatureValue(dd::kPlaybackFeatureUnitId,
                                                usb_audio::FU_VOLUME_CONTROL, 1),
                  -10 * 256);
        // A null transferred pointer is allowed; the write still goes out as the second request on
        // the wire.
        ASSERT_EQ(Wire().size(), 2u);
        // 0x21 is the host-to-device form of 0xA1: class request, interface recipient.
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
        EXPECT_EQ(
            Nt{device->ClassEndpointRequest(usb_audio::SET_CUR, 0x0100, dd::kPlaybackDataEndpoint,
                                            rate, RequestDirection::kHostToDevice)},
            Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().SampleRateHz(), 96000u);
        // The endpoint write is the fourth request on the wire. The first three are the range
        // read, the volume write and the volume read.
        ASSERT_EQ(Wire().size(), 4u);
        // 0x22 is host to device, class, endpoint recipient.
        EXPECT_EQ(Wire()[3].setup.bmRequestType, 0x22);
        // For an endpoint target, wIndex is the endpoint address itself.
        EXPECT_EQ(Wire()[3].setup.wIndex, dd::kPlaybackDataEndpoint);
        EXPECT_EQ(Wire()[3].setup.wLength, 3);
        UCHAR current[3] = {};
        EXPECT_EQ(
            Nt{device->ClassEndpointRequest(usb_audio::GET_CUR, 0x0100, dd::kPlaybackDataEndpoint,
                                            current, RequestDirection::kDeviceToHost)},
            Nt{STATUS_SUCCESS});
        // 0xA2 is the device-to-host form of the endpoint request.
        EXPECT_EQ(Wire()[4].setup.bmRequestType, 0xA2);
        EXPECT_EQ(Bytes(current, 3), Bytes(rate, 3));
    });
}

// Requests the lower driver completes at once or later, with success or an error:
// the caller sees the lower driver's final word.
struct LowerCase {
    const char* name;
    bool pends;
    NTSTATUS status;
    // This is how many times the device-gone callback must run for the case.
    int goneCalls;
};

class LowerDriver : public UsbDeviceTest, public ::testing::WithParamInterface<LowerCase> {};

TEST_P(LowerDriver, ASynchronousRequestReturnsTheFinalStatus) {
    const LowerCase& c = GetParam();
    // The bus completes each request with `status`, either at once or after one millisecond of
    // virtual time.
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
        // AllocateRequestPacket adds one stack location above what the lower device needs.
        EXPECT_EQ(irp->StackCount, bus.device()->StackSize + 1);
        // This packet only checks the stack count. It is freed so that the allocation count below
        // starts clean.
        IoFreeIrp(irp);

        const std::uint64_t irps = Allocations(kIrpPoolTag);
        URB urb{};
        UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, nullptr);
        const platform::VirtualTime start = Now();
        // Whether the bus completed at once or pended, the caller gets the bus's final status.
        EXPECT_EQ(Nt{device->SubmitUrbSync(&urb)}, Nt{c.status});
        // A pended request costs exactly the bus's millisecond, and one completed at once costs no
        // virtual time, so nothing extra is waited.
        EXPECT_EQ(Now() - start, c.pends ? kMillisecond : 0);
        ASSERT_EQ(bus.received.size(), 1u);
        // The URB goes down as Argument1 of an internal device control IRP that carries the
        // submit-URB code.
        EXPECT_EQ(bus.received[0].MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(bus.received[0].Parameters.DeviceIoControl.IoControlCode,
                  IOCTL_INTERNAL_USB_SUBMIT_URB);
        EXPECT_EQ(bus.received[0].Parameters.Others.Argument1, &urb);
        // One packet is allocated per synchronous request, and it is freed before the call
        // returns.
        EXPECT_EQ(Allocations(kIrpPoolTag), irps + 1);
        EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), 0u);
        // Only the STATUS_DEVICE_NOT_CONNECTED cases count as the device gone, with one callback
        // each; a data error gives none.
        EXPECT_EQ(gone.calls, c.goneCalls);
        // Release drops the reference CreateOver gave.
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
        // Only GET_CUR is ignored, so the start and its descriptor reads still succeed.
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
            // The sentinel values show that nothing was copied back on time-out, and that
            // transferred is reset to 0 anyway.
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
            // The request reached the wire once and got no answer, so the time-out, not an error,
            // ended it.
            EXPECT_EQ(Wire()[0].outcome, platform::ControlOutcome::kNoAnswer);
            // One packet per request, and it is no longer outstanding after the cancelled request
            // came back.
            EXPECT_EQ(Allocations(kIrpPoolTag), irps + 1);
            EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), 0u);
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
    UCHAR bRequest;
    std::function<NTSTATUS(UsbDevice*)> send;
};

class UnansweredRequest : public UsbDeviceTest,
                          public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredRequest, TimesOutAfterFiveSeconds) {
    const UnansweredCase& c = GetParam();
    Plug();
    // The run has a 60-second limit, so a request that never returns shows as a run that does not
    // finish, rather than as a hung test.
    const platform::RunOutcome outcome = Run(
        [&] {
            UsbDevice* device = StartDevice();
            ASSERT_NE(device, nullptr);
            ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 1)}, Nt{STATUS_SUCCESS});
            Sim().Faults().IgnoreRequest({.bRequest = c.bRequest});
            const platform::VirtualTime start = Now();
            // The outstanding count is taken after the start, so any packet the timed-out request
            // leaves behind shows as a difference.
            const std::uint64_t irps = kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding();
            EXPECT_EQ(Nt{c.send(device)}, Nt{STATUS_IO_TIMEOUT});
            // A start reads descriptors for a few frames before it configures.
            EXPECT_GE(Now() - start, 5 * kSecond);
            // The upper bound allows the start's descriptor reads before the ignored request, and
            // nothing more.
            EXPECT_LT(Now() - start, 5 * kSecond + kMillisecond);
            EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), irps);
            // The fault is cleared so that requests after the case are answered again.
            Sim().Faults().ClearRequestFaults();
        },
        60 * kSecond);
    EXPECT_EQ(outcome.end, platform::RunEnd::kFinished) << "the request hung: " << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Standard, UnansweredRequest,
    ::testing::Values(UnansweredCase{"SetInterface", USB_REQUEST_SET_INTERFACE,
                                     [](UsbDevice* device) {
                                         // The test starts from setting 1, so setting 2 is a real
                                         // change that must be sent to the device.
                                         return device->SelectInterface(dd::kPlaybackInterface, 2);
                                     }},
                      // An interrupt pipe's reset clears its halt on the device (an
                      // isochronous one's stays on the host's side).
                      UnansweredCase{"ResetPipe", USB_REQUEST_CLEAR_FEATURE,
                                     [](UsbDevice* device) {
                                         const USBD_INTERFACE_INFORMATION* info = nullptr;
                                         if (!NT_SUCCESS(device->FindInterfaceInformation(
                                                 dd::kHidInterface, 0, &info))) {
                                             // A failed lookup gives STATUS_NOT_FOUND instead of
                                             // dereferencing a null pointer, and that fails the
                                             // time-out check.
                                             return STATUS_NOT_FOUND;
                                         }
                                         return device->ResetPipe(info->Pipes[0].PipeHandle);
                                     }},
                      UnansweredCase{"GetStringDescriptor", USB_REQUEST_GET_DESCRIPTOR,
                                     [](UsbDevice* device) {
                                         // The first byte gives the buffer's size, 64 here.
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
            // TotalAllocations counts every tag, so one check covers bounce buffers, URBs and
            // packets alike.
            const std::uint64_t allocations = kernel_.pool().TotalAllocations();
            KIRQL old;
            // At DISPATCH_LEVEL each of these calls would have to wait, so each must refuse before
            // allocating or sending anything.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            const NTSTATUS status = c.call();
            // The IRQL is lowered before the checks, because gtest's expectations themselves are
            // not meant to run at dispatch level.
            KeLowerIrql(old);
            EXPECT_EQ(Nt{status}, Nt{STATUS_ACCESS_DENIED});
            EXPECT_EQ(kernel_.pool().TotalAllocations(), allocations);
        }
        // The millisecond lets anything that was sent reach the wire before the wire is checked.
        Delay(kMillisecond);
        EXPECT_TRUE(Wire().empty());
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
        // The routine records its IRQL and signals the event. Returning
        // STATUS_MORE_PROCESSING_REQUIRED keeps the packet with the test, free for the next
        // submission.
        const auto routine = [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            auto* c = static_cast<Completion*>(context);
            ++c->calls;
            c->irql = KeGetCurrentIrql();
            KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        };
        URB urb;
        // The abort names a pipe handle no interface handed out, which makes this the failed
        // transfer.
        UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, reinterpret_cast<PVOID>(0x1234));
        USB_DEVICE_DESCRIPTOR descriptor{};
        URB good;
        UsbBuildGetDescriptorRequest(&good, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, nullptr,
                                     sizeof descriptor, nullptr);
        // A failed transfer, then a good one in the same packet.
        for (URB* u : {&urb, &good}) {
            // A notification event stays signalled until it is reset, so it is set up anew for
            // each round.
            KeInitializeEvent(&completion.done, NotificationEvent, FALSE);
            (void)device->SubmitUrbAsync(u, irp, routine, &completion);
            (void)KeWaitForSingleObject(&completion.done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(completion.irql, DISPATCH_LEVEL);
        }
        EXPECT_EQ(completion.calls, 2);
        // After reuse, the packet carries the good transfer's status, not the earlier failure's.
        EXPECT_EQ(Nt{irp->IoStatus.Status}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(descriptor.idVendor, dd::kVendorId);

        // Each missing URB, packet or routine is refused at once. The unchanged count of 2 shows
        // the routine never ran for them.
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

TEST_F(UsbDeviceTest, AllocationFailuresGiveInsufficientResourcesAndSendNothing) {
    Plug();
    RunOk([&] {
        // The first kObjectTag block fails, so the allocation that Create makes for the object
        // itself is the one refused.
        kernel_.pool().FailTag(kObjectTag, 0, 1);
        // The pointer is preset to a non-null value, so the check proves Create writes null on
        // failure.
        UsbDevice* none = reinterpret_cast<UsbDevice*>(1);
        EXPECT_EQ(Nt{UsbDevice::Create(Lower(), &none)}, Nt{STATUS_INSUFFICIENT_RESOURCES});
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
            // Each case fails the way it should, with STATUS_INSUFFICIENT_RESOURCES.
            EXPECT_EQ(Nt{c.call()}, Nt{STATUS_INSUFFICIENT_RESOURCES});
            kernel_.pool().ClearFailures();
            EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), buffers);
            EXPECT_EQ(kernel_.pool().Counters(kIrpPoolTag).blocksOutstanding(), irps);
        }
        Delay(kMillisecond);
        // No case got as far as the wire.
        EXPECT_TRUE(Wire().empty());
        const USBD_INTERFACE_INFORMATION* after = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &after)},
                  Nt{STATUS_SUCCESS});
        // The same pointer shows that a failed SelectInterface left setting 0's cached information
        // in place.
        EXPECT_EQ(after, before);
        EXPECT_TRUE(device->IsHighSpeed()) << "a failed query keeps the interface held";
    });
}

// The frame number comes from the bus interface when there is one, from an URB
// otherwise; a stack that answers the URB without filling it in gives no real frame.
TEST_F(UsbDeviceTest, TheFrameNumberComesFromTheBusInterfaceOrAnUrb) {
    Plug();
    // SilentBus answers requests without filling anything in, so an URB sent to it comes back
    // unchanged.
    SilentBus silent;
    RunOk([&] {
        UsbDevice* withBus = StartDevice();
        ASSERT_NE(withBus, nullptr);
        // No bus interface is queried on this device, so its frame number must come through an
        // URB.
        UsbDevice* withoutBus = CreateOver(Lower());
        UsbDevice* overSilent = CreateOver(silent.device());
        ASSERT_NE(withoutBus, nullptr);
        ASSERT_NE(overSilent, nullptr);
        // At one frame per millisecond, 7.3 ms brings the host to frame 7, which is checked after
        // the loop.
        Delay(7 * kMillisecond + 300 * platform::kMicrosecond);
        struct {
            const char* name;
            UsbDevice* device;
            ULONG expected;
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
            // The bus interface path allocates no packet, while each URB path allocates exactly
            // one.
            EXPECT_EQ(Allocations(kIrpPoolTag) - irps, c.packets);
        }
        EXPECT_EQ(Host().FrameNumber(), 7u);

        // A bus that knows no interface: the query comes back as it went down.
        EXPECT_EQ(Nt{overSilent->QueryBusInterface(0)}, Nt{STATUS_NOT_SUPPORTED});
        EXPECT_EQ(Nt{overSilent->QueryBusInterface(1)}, Nt{STATUS_NOT_SUPPORTED});
        // Both queries failed, so the device holds no bus interface to report high speed with.
        EXPECT_FALSE(overSilent->IsHighSpeed());
        // Version 0 alone does not tell the speed.
        EXPECT_EQ(Nt{withoutBus->QueryBusInterface(0)}, Nt{STATUS_SUCCESS});
        EXPECT_FALSE(withoutBus->IsHighSpeed());
        // The two devices created here are released here. withBus came from StartDevice.
        withoutBus->Release();
        overSilent->Release();
    });
}

}  // namespace
