#include "platform/usb/host_controller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/usb/bus_interface.h"
#include "platform/usb/testing/fake_bus_device.h"
#include "platform/usb/tshark_test_support.h"
#include "platform/usb/usb_bus_test_fixture.h"
#include "platform/usb/usbd_helpers.h"

namespace platform::testing {
namespace {

constexpr USHORT kVendorId = 0x2E4A;
constexpr UCHAR kPlaybackInterface = 2;
constexpr UCHAR kPlaybackDataEndpoint = 0x01;
constexpr UCHAR kFeedbackEndpoint = 0x81;

// A device with one playback interface: alternate setting 0 without endpoints, 1 and 2
// each with an isochronous OUT data endpoint (192 and 288 bytes a packet, every
// (micro)frame) and its feedback IN endpoint (every millisecond).
std::vector<std::uint8_t> DeviceDescriptor() {
    return {18,
            USB_DEVICE_DESCRIPTOR_TYPE,
            0x00,
            0x02,
            0,
            0,
            0,
            64,
            kVendorId & 0xFF,
            kVendorId >> 8,
            0x31,
            0x7A,
            0x00,
            0x01,
            0,
            0,
            0,
            1};
}
std::vector<std::uint8_t> PlaybackConfiguration(UsbSpeed speed) {
    const bool high = speed == UsbSpeed::kHigh;
    std::vector<std::uint8_t> bytes = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80,
                                       50};
    const auto interface = [&](UCHAR alternate, UCHAR endpoints) {
        bytes.insert(bytes.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, kPlaybackInterface, alternate,
                                   endpoints, 0x01, 0x02, 0x20, 0});
    };
    const auto endpoint = [&](UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval) {
        bytes.insert(bytes.end(),
                     {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes,
                      static_cast<UCHAR>(maxPacket), static_cast<UCHAR>(maxPacket >> 8), interval});
    };
    interface(0, 0);
    for (const auto& [alternate, maxPacket] : {std::pair<UCHAR, USHORT>{1, 192}, {2, 288}}) {
        interface(alternate, 2);
        endpoint(kPlaybackDataEndpoint, 0x05, maxPacket, 1);
        endpoint(kFeedbackEndpoint, 0x11, high ? 4 : 3, high ? 4 : 1);
    }
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

void BuildDeviceDescriptorRequest(URB& urb, USB_DEVICE_DESCRIPTOR& device) {
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &device, nullptr, sizeof device,
                                 nullptr);
}

class HostControllerTest : public UsbBusTest {
  protected:
    void Start(UsbSpeed speed) {
        device_ = std::make_unique<FakeBusDevice>(speed, DeviceDescriptor(),
                                                  PlaybackConfiguration(speed));
        hc_ = std::make_unique<UsbHostController>(*device_);
    }

    // Configures the device and selects `alternate` on the playback interface; gives
    // the data pipe's handle, and keeps both pipes' information in playbackPipes_.
    USBD_PIPE_HANDLE SelectPlayback(UCHAR alternate) {
        configuration_.resize(1024);
        URB descriptor{};
        UsbBuildGetDescriptorRequest(&descriptor, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration_.data(),
                                     nullptr, static_cast<ULONG>(configuration_.size()), nullptr);
        EXPECT_EQ(Nt{SendAndWait(&descriptor)}, Nt{STATUS_SUCCESS});
        auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration_.data());
        USBD_INTERFACE_LIST_ENTRY list[] = {
            {USBD_ParseConfigurationDescriptorEx(
                 config, descriptor.UrbControlDescriptorRequest.TransferBufferLength, config,
                 kPlaybackInterface, 0, -1, -1, -1),
             nullptr},
            {nullptr, nullptr}};
        URB* select = USBD_CreateConfigurationRequestEx(config, list);
        EXPECT_EQ(Nt{SendAndWait(select)}, Nt{STATUS_SUCCESS});
        ExFreePool(select);
        return SelectPlaybackAlternate(alternate);
    }
    // Selects `alternate` on the playback interface of the configured device.
    USBD_PIPE_HANDLE SelectPlaybackAlternate(UCHAR alternate) {
        std::vector<std::uint8_t> bytes(GET_SELECT_INTERFACE_REQUEST_SIZE(2));
        URB* iface = reinterpret_cast<URB*>(bytes.data());
        iface->UrbHeader.Length = static_cast<USHORT>(bytes.size());
        iface->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        iface->UrbSelectInterface.Interface.Length =
            static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(2));
        iface->UrbSelectInterface.Interface.InterfaceNumber = kPlaybackInterface;
        iface->UrbSelectInterface.Interface.AlternateSetting = alternate;
        EXPECT_EQ(Nt{SendAndWait(iface)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(iface->UrbSelectInterface.Interface.NumberOfPipes, 2u);
        EXPECT_EQ(device_->AlternateSetting(kPlaybackInterface), alternate);
        for (ULONG i = 0; i < 2; ++i)
            playbackPipes_[i] = iface->UrbSelectInterface.Interface.Pipes[i];
        return iface->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    }

    // An isochronous OUT transfer of `packets` packets of `bytesPerPacket`.
    struct IsoTransfer {
        std::vector<std::uint8_t> urbBytes;
        std::vector<std::uint8_t> data;
        URB* urb() { return reinterpret_cast<URB*>(urbBytes.data()); }
    };
    static IsoTransfer MakeIso(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG bytesPerPacket,
                               bool in = false) {
        IsoTransfer t;
        t.urbBytes.resize(GET_ISO_URB_SIZE(packets));
        t.data.resize(packets * bytesPerPacket);
        auto& u = t.urb()->UrbIsochronousTransfer;
        u.Hdr.Length = static_cast<USHORT>(t.urbBytes.size());
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.PipeHandle = pipe;
        u.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        u.TransferBuffer = t.data.data();
        u.TransferBufferLength = static_cast<ULONG>(t.data.size());
        u.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) u.IsoPacket[i].Offset = i * bytesPerPacket;
        return t;
    }

    std::unique_ptr<FakeBusDevice> device_;
    std::vector<std::uint8_t> configuration_;
    USBD_PIPE_INFORMATION playbackPipes_[2] = {};  // data, then feedback
};

TEST_F(HostControllerTest, DescriptorsAndTheBusInterface) {
    Start(UsbSpeed::kHigh);
    RunOk([&] {
        USB_DEVICE_DESCRIPTOR device{};
        URB urb{};
        BuildDeviceDescriptorRequest(urb, device);
        Request request;
        Send(request, &urb);
        EXPECT_EQ(Nt{Wait(request)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(device.idVendor, 0x2E4A);
        EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
        EXPECT_EQ(request.completionIrql, DISPATCH_LEVEL);
        EXPECT_EQ(request.completedAt, 125 * kMicrosecond) << "at the next microframe";

        USB_BUS_INTERFACE_USBDI_V1 bus{};
        PIRP irp = IoAllocateIrp(hc_->DeviceObject()->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
        next->Parameters.QueryInterface.Size = sizeof bus;
        next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        Request query;
        KeInitializeEvent(&query.done, NotificationEvent, FALSE);
        query.irp = irp;
        IoSetCompletionRoutine(irp, &OnComplete, &query, TRUE, TRUE, TRUE);
        (void)IoCallDriver(hc_->DeviceObject(), irp);
        EXPECT_EQ(Nt{Wait(query)}, Nt{STATUS_SUCCESS});
        ASSERT_NE(bus.IsDeviceHighSpeed, nullptr);
        EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
        LARGE_INTEGER delay{.QuadPart = -5 * kMillisecond};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        ULONG frame = 0;
        EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
        EXPECT_EQ(frame, 5u);
    });
}

struct TimingCase {
    UsbSpeed speed;
    ULONG packets;  // per 1 ms transfer
    ULONG bytes;    // per packet: 48 kHz, 16-bit stereo
};

class IsochronousTiming : public HostControllerTest,
                          public ::testing::WithParamInterface<TimingCase> {};

TEST_P(IsochronousTiming, TransfersTakeOneMillisecondAndFollowEachOther) {
    const TimingCase c = GetParam();
    Start(c.speed);
    RunOk([&] {
        USBD_PIPE_HANDLE pipe = SelectPlayback(1);
        LARGE_INTEGER delay{.QuadPart = -(3 * kMillisecond + 300 * kMicrosecond)};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);  // mid-frame, idle pipe
        IsoTransfer t[3] = {MakeIso(pipe, c.packets, c.bytes), MakeIso(pipe, c.packets, c.bytes),
                            MakeIso(pipe, c.packets, c.bytes)};
        Request r[3];
        for (int i = 0; i < 3; ++i) Send(r[i], t[i].urb());
        const VirtualTime submitted = static_cast<VirtualTime>(KeQueryInterruptTime());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Nt{Wait(r[i])}, Nt{STATUS_SUCCESS});
        const VirtualTime firstFrame = (submitted / kMillisecond + 1) * kMillisecond;
        for (int i = 0; i < 3; ++i) {
            // The idle pipe starts at the next frame; each transfer ends 1 ms after it
            // starts, and the next begins where it ended.
            EXPECT_EQ(r[i].completedAt, firstFrame + (i + 1) * kMillisecond) << i;
            EXPECT_EQ(t[i].urb()->UrbIsochronousTransfer.StartFrame,
                      static_cast<ULONG>(firstFrame / kMillisecond + i));
            EXPECT_EQ(r[i].completionIrql, DISPATCH_LEVEL);
            for (ULONG p = 0; p < c.packets; ++p) {
                EXPECT_EQ(t[i].urb()->UrbIsochronousTransfer.IsoPacket[p].Status,
                          USBD_STATUS_SUCCESS);
            }
        }
    });
    EXPECT_EQ(device_->IsoOutBytes(kPlaybackDataEndpoint), 3u * c.packets * c.bytes);
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, IsochronousTiming,
                         ::testing::Values(TimingCase{UsbSpeed::kHigh, 8, 24},
                                           TimingCase{UsbSpeed::kFull, 1, 192}));

TEST_F(HostControllerTest, AbortCancelsEveryQueuedTransfer) {
    Start(UsbSpeed::kHigh);
    RunOk([&] {
        USBD_PIPE_HANDLE pipe = SelectPlayback(1);
        IsoTransfer t[4] = {MakeIso(pipe, 8, 24), MakeIso(pipe, 8, 24), MakeIso(pipe, 8, 24),
                            MakeIso(pipe, 8, 24)};
        Request r[4];
        for (int i = 0; i < 4; ++i) Send(r[i], t[i].urb());
        URB abort{};
        UsbBuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, pipe);
        EXPECT_EQ(Nt{SendAndWait(&abort)}, Nt{STATUS_SUCCESS});
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(Nt{Wait(r[i])}, Nt{STATUS_CANCELLED}) << i;
            EXPECT_EQ(t[i].urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
        }
        // The pipe is idle again: a new transfer starts at the next frame.
        IsoTransfer again = MakeIso(pipe, 8, 24);
        EXPECT_EQ(Nt{SendAndWait(again.urb())}, Nt{STATUS_SUCCESS});
    });
}

// Every way a pipe's queue is drained (an abort, a new selection of its interface)
// races a cancel from another processor: whichever of the two takes a transfer
// completes it, once. Under stress scheduling the cancel lands at every point of the
// drain, one seed after another.
enum class Drain { kAbortPipe, kSelectInterface };
constexpr std::uint64_t kDrainSeeds = 40;

class PipeDrains : public HostControllerTest, public ::testing::WithParamInterface<Drain> {};

TEST_P(PipeDrains, RaceACancelAndCompleteEveryTransferOnce) {
    for (std::uint64_t seed = 1; seed <= kDrainSeeds && !HasFailure(); ++seed) {
        scheduler_.SetStressSeed(std::nullopt);
        Start(UsbSpeed::kHigh);
        USBD_PIPE_HANDLE pipe = nullptr;
        RunOk([&] { pipe = SelectPlayback(1); });
        scheduler_.SetStressSeed(seed);
        RunOk([&] {
            IsoTransfer t[3] = {MakeIso(pipe, 8, 24), MakeIso(pipe, 8, 24), MakeIso(pipe, 8, 24)};
            Request r[3];
            for (int i = 0; i < 3; ++i) Send(r[i], t[i].urb());
            bool cancelled = false;
            scheduler_.Spawn("canceller", [&] {
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                IoCancelIrp(r[1].irp);
                KeLowerIrql(irql);
                cancelled = true;
            });
            if (GetParam() == Drain::kAbortPipe) {
                URB abort{};
                UsbBuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, pipe);
                EXPECT_EQ(Nt{SendAndWait(&abort)}, Nt{STATUS_SUCCESS});
            } else {
                SelectPlaybackAlternate(2);
            }
            // The canceller holds a pointer to the IRP until it is done with it.
            while (!cancelled) scheduler_.Yield();
            for (int i = 0; i < 3; ++i) EXPECT_EQ(Nt{Wait(r[i])}, Nt{STATUS_CANCELLED}) << i;
        });
        if (HasFailure()) ADD_FAILURE() << "stress seed " << seed;
        scheduler_.SetStressSeed(std::nullopt);
        // Stress scheduling may have parked the frame clock's fiber inside the controller's
        // tick; let it finish there before the controller goes, however many turns that
        // takes.
        RunOk([&] {
            while (!hc_->Quiet()) scheduler_.Yield();
        });
        hc_.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Both, PipeDrains,
                         ::testing::Values(Drain::kAbortPipe, Drain::kSelectInterface),
                         [](const auto& info) {
                             return info.param == Drain::kAbortPipe ? "AbortPipe"
                                                                    : "SelectInterface";
                         });

TEST_F(HostControllerTest, ARequestTheDeviceNeverAnswersStaysPendingUntilCancelled) {
    Start(UsbSpeed::kHigh);
    device_->IgnoreRequest(USB_REQUEST_GET_DESCRIPTOR);
    RunOk([&] {
        USB_DEVICE_DESCRIPTOR device{};
        URB urb{};
        BuildDeviceDescriptorRequest(urb, device);
        Request request;
        Send(request, &urb);
        LARGE_INTEGER timeout{.QuadPart = -10 * kSecond};
        EXPECT_EQ(Nt{KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, &timeout)},
                  Nt{STATUS_TIMEOUT});
        EXPECT_TRUE(IoCancelIrp(request.irp));
        EXPECT_EQ(Nt{Wait(request)}, Nt{STATUS_CANCELLED});
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);

        // One left hanging when the device goes fails then.
        Request orphan;
        Send(orphan, &urb);
        const VirtualTime gone =
            static_cast<VirtualTime>(KeQueryInterruptTime()) + 3 * kMillisecond;
        device_->Disconnect(gone);
        EXPECT_EQ(Nt{Wait(orphan)}, Nt{STATUS_DEVICE_NOT_CONNECTED});
        EXPECT_LE(orphan.completedAt, gone + kMillisecond);
    });
}

TEST_F(HostControllerTest, AStalledRequestFails) {
    Start(UsbSpeed::kFull);
    device_->StallRequest(USB_REQUEST_GET_DESCRIPTOR);
    RunOk([&] {
        USB_DEVICE_DESCRIPTOR device{};
        URB urb{};
        BuildDeviceDescriptorRequest(urb, device);
        EXPECT_EQ(Nt{SendAndWait(&urb)}, Nt{STATUS_UNSUCCESSFUL});
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    });
}

TEST_F(HostControllerTest, DisconnectFailsWhatIsPendingAndWhatComesAfter) {
    Start(UsbSpeed::kHigh);
    RunOk([&] {
        USBD_PIPE_HANDLE pipe = SelectPlayback(2);
        const VirtualTime now = static_cast<VirtualTime>(KeQueryInterruptTime());
        const VirtualTime gone = now + 2 * kMillisecond + 500 * kMicrosecond;
        device_->Disconnect(gone);
        IsoTransfer t[5] = {MakeIso(pipe, 8, 36), MakeIso(pipe, 8, 36), MakeIso(pipe, 8, 36),
                            MakeIso(pipe, 8, 36), MakeIso(pipe, 8, 36)};
        Request r[5];
        for (int i = 0; i < 5; ++i) Send(r[i], t[i].urb());
        // The idle pipe starts at the next frame. A transfer whose millisecond ended before
        // the unplug completed as usual; the others, the one on the bus among them, fail
        // at the unplug and no later.
        const VirtualTime firstFrame = (now / kMillisecond + 1) * kMillisecond;
        for (int i = 0; i < 5; ++i) {
            const VirtualTime end = firstFrame + (i + 1) * kMillisecond;
            const bool before = end < gone;
            EXPECT_EQ(Nt{Wait(r[i])}, Nt{before ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED})
                << i;
            EXPECT_EQ(r[i].completedAt, before ? end : gone) << i;
        }
        IsoTransfer late = MakeIso(pipe, 8, 36);
        EXPECT_EQ(Nt{SendAndWait(late.urb())}, Nt{STATUS_DEVICE_NOT_CONNECTED});
    });
}

// The bus completes at DISPATCH_LEVEL as the kernel counts it, not merely as a routine
// would read it: a completion routine that waits is the verifier's to stop.
TEST_F(HostControllerTest, TheVerifierStopsACompletionRoutineThatWaits) {
    Start(UsbSpeed::kFull);
    ExpectViolation(Violation::kWaitAtDispatch, "with a non-zero time-out at DISPATCH_LEVEL", [&] {
        USB_DEVICE_DESCRIPTOR device{};
        URB urb{};
        BuildDeviceDescriptorRequest(urb, device);
        const auto waits = [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            LARGE_INTEGER timeout{.QuadPart = -kMillisecond};
            (void)KeWaitForSingleObject(&static_cast<Request*>(context)->done, Executive,
                                        KernelMode, FALSE, &timeout);
            return STATUS_MORE_PROCESSING_REQUIRED;
        };
        Request request;
        Send(request, &urb, waits);
        (void)Wait(request);
    });
}

TEST_F(HostControllerTest, ACancelFromACompletionRoutineSparesARequestDueInTheSameFrame) {
    Start(UsbSpeed::kHigh);
    RunOk([&] {
        USB_DEVICE_DESCRIPTOR devices[2] = {};
        URB urbs[2] = {};
        Request r[2];
        for (int i = 0; i < 2; ++i) BuildDeviceDescriptorRequest(urbs[i], devices[i]);
        for (int i = 0; i < 2; ++i) Send(r[i], &urbs[i]);
        // Both are answered in the next microframe, in order; the second one is the
        // bus's by the time the first one's completion routine cancels it.
        r[0].cancelAtCompletion = {r[1].irp};
        EXPECT_EQ(Nt{Wait(r[0])}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{Wait(r[1])}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(devices[1].idVendor, kVendorId);
    });
}

TEST_F(HostControllerTest, ACancelFromACompletionRoutineSparesATransferTheBusHasFinished) {
    Start(UsbSpeed::kFull);
    RunOk([&] {
        USBD_PIPE_HANDLE data = SelectPlayback(1);
        IsoTransfer feedback[2] = {MakeIso(playbackPipes_[1].PipeHandle, 1, 3, /*in=*/true),
                                   MakeIso(playbackPipes_[1].PipeHandle, 1, 3, /*in=*/true)};
        Request f[2];
        for (int i = 0; i < 2; ++i) Send(f[i], feedback[i].urb());
        // The OUT transfer ends in the same frame as the first feedback transfer, and its
        // completion routine runs first: it cancels both feedback transfers, the queued
        // one first, while the bus holds the first one finished and ready to complete.
        IsoTransfer out = MakeIso(data, 1, 192);
        Request d;
        d.cancelAtCompletion = {f[1].irp, f[0].irp};
        Send(d, out.urb());
        EXPECT_EQ(Nt{Wait(d)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{Wait(f[0])}, Nt{STATUS_SUCCESS}) << "its packet had crossed the bus";
        EXPECT_EQ(f[0].completedAt, d.completedAt);
        EXPECT_EQ(Nt{Wait(f[1])}, Nt{STATUS_CANCELLED});
        EXPECT_EQ(device_->IsoPackets(kFeedbackEndpoint), 1u);

        // Nothing of the cancelled transfer is left on the pipe: the device is asked for
        // no more feedback, and the next transfer has the pipe to itself.
        LARGE_INTEGER later = Relative(5 * kMillisecond);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &later);
        EXPECT_EQ(device_->IsoPackets(kFeedbackEndpoint), 1u);
        IsoTransfer next = MakeIso(playbackPipes_[1].PipeHandle, 1, 3, /*in=*/true);
        EXPECT_EQ(Nt{SendAndWait(next.urb())}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(next.urb()->UrbIsochronousTransfer.IsoPacket[0].Length, 3u);
        EXPECT_EQ(device_->IsoPackets(kFeedbackEndpoint), 2u);
    });
}

// A request submitted at the very instant a microframe falls due, before the bus has
// served that microframe: the isochronous packet due then still crosses the bus.
TEST_F(HostControllerTest, ARequestSubmittedAsAMicroframeFallsDueLosesNoPacketOfAStream) {
    Start(UsbSpeed::kHigh);
    RunOk([&] {
        USBD_PIPE_HANDLE data = SelectPlayback(1);
        constexpr ULONG kPackets = 16;
        const std::uint64_t before = device_->IsoPackets(kPlaybackDataEndpoint);
        IsoTransfer out = MakeIso(data, kPackets, 192);
        Request d;
        Send(d, out.urb());
        // Wake on a microframe boundary inside the transfer, then ask for a descriptor.
        const VirtualTime microframe = kMillisecond / 8;
        const auto now = static_cast<VirtualTime>(KeQueryInterruptTime());
        LARGE_INTEGER until =
            Relative((now / kMillisecond + 1) * kMillisecond + 3 * microframe - now);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &until);
        USB_DEVICE_DESCRIPTOR device = {};
        URB descriptor{};
        BuildDeviceDescriptorRequest(descriptor, device);
        EXPECT_EQ(Nt{SendAndWait(&descriptor)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{Wait(d)}, Nt{STATUS_SUCCESS});
        const auto& t = out.urb()->UrbIsochronousTransfer;
        EXPECT_EQ(t.ErrorCount, 0u);
        for (ULONG i = 0; i < kPackets; ++i) {
            EXPECT_EQ(t.IsoPacket[i].Status, USBD_STATUS_SUCCESS) << "packet " << i;
        }
        EXPECT_EQ(device_->IsoPackets(kPlaybackDataEndpoint) - before, kPackets);
    });
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
        pclose(pipe);
    }
    return out;
}

TEST_F(HostControllerTest, ACaptureStartsWithTheDescriptorsAndTsharkDecodesIt) {
    if (Shell("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";
    const std::string path = CapturePath(::testing::TempDir(), "host_controller");
    Start(UsbSpeed::kHigh);
    {
        std::ofstream file(path, std::ios::binary);
        RunOk([&] {
            USBD_PIPE_HANDLE pipe = SelectPlayback(1);
            hc_->StartCapture(&file);  // after enumeration: the descriptors come first anyway
            IsoTransfer t = MakeIso(pipe, 8, 24);
            for (std::size_t k = 0; k < t.data.size(); ++k)
                t.data[k] = static_cast<std::uint8_t>(k);
            EXPECT_EQ(Nt{SendAndWait(t.urb())}, Nt{STATUS_SUCCESS});
            hc_->StartCapture(nullptr);
        });
    }
    EXPECT_EQ(Shell("tshark -r " + path + " -Y _ws.malformed"), "") << "malformed frames";
    const std::string vendors = Shell("tshark -r " + path + " -T fields -e usb.idVendor");
    EXPECT_NE(vendors.find("0x2e4a"), std::string::npos) << vendors;
    const std::string iso =
        Shell("tshark -r " + path +
              " -Y 'usb.transfer_type == 0' -T fields -e usb.iso.numdesc -e usb.iso.iso_len");
    EXPECT_NE(iso.find("8\t24,24,24,24,24,24,24,24"), std::string::npos) << iso;
    std::remove(path.c_str());
}

}  // namespace
}  // namespace platform::testing
