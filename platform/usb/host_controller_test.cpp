#include "platform/usb/host_controller.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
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

// The hub notices a device gone at most 32 frames after it left.
constexpr VirtualTime kNoticeAllowance = 33 * kMillisecond;

// The statuses a transfer still queued when the hub notices the device gone may get.
bool QueuedRemovalStatus(NTSTATUS status) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED ||
           status == STATUS_CANCELLED;
}

bool NotSent(USBD_STATUS status) {
    return status == USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ||
           status == USBD_STATUS_ISO_NA_LATE_USBPORT || status == USBD_STATUS_ISO_NOT_ACCESSED_LATE;
}

void Delay(VirtualTime duration) {
    LARGE_INTEGER delay{.QuadPart = -duration};
    (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// A transfer submitted as soon as possible follows the pipe's last one even when that
// one ended frames ago: the packets whose (micro)frames have gone by are not sent. The
// first transfer completes at the tick after its last packet, which is served before
// the waiting thread runs, so a transfer submitted then has lost that tick already.
struct LateCase {
    const char* name;
    UsbSpeed speed;
    ULONG packets;    // per transfer, 192 bytes each
    VirtualTime gap;  // from the first transfer's completion to the second's submission
    bool resetBetween;
    ULONG late;  // packets of the second transfer not sent
};

class LateAsap : public HostControllerTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAsap, SendsNoPacketWhoseFrameHasPassed) {
    const LateCase c = GetParam();
    Start(c.speed);
    RunOk([&] {
        USBD_PIPE_HANDLE pipe = SelectPlayback(1);
        IsoTransfer first = MakeIso(pipe, c.packets, 24);
        ASSERT_EQ(Nt{SendAndWait(first.urb())}, Nt{STATUS_SUCCESS});
        const ULONG firstFrame = first.urb()->UrbIsochronousTransfer.StartFrame;
        Delay(c.gap);
        if (c.resetBetween) {
            URB reset{};
            UsbBuildPipeRequest(&reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
            ASSERT_EQ(Nt{SendAndWait(&reset)}, Nt{STATUS_SUCCESS});
        }
        const std::uint64_t bytesBefore = device_->IsoOutBytes(kPlaybackDataEndpoint);
        const ULONG frameNow = hc_->FrameNumber();
        IsoTransfer second = MakeIso(pipe, c.packets, 24);
        const NTSTATUS status = SendAndWait(second.urb());
        const auto& t = second.urb()->UrbIsochronousTransfer;
        const ULONG framesPerTransfer = c.speed == UsbSpeed::kHigh ? c.packets / 8 : c.packets;
        const bool fresh = c.late == 0 && c.gap > 0;
        EXPECT_EQ(t.StartFrame, fresh ? frameNow + 1 : firstFrame + framesPerTransfer);
        EXPECT_EQ(t.ErrorCount, c.late);
        for (ULONG p = 0; p < c.packets; ++p) {
            if (p < c.late) {
                EXPECT_TRUE(NotSent(t.IsoPacket[p].Status)) << p;
            } else {
                EXPECT_EQ(Usbd{t.IsoPacket[p].Status}, Usbd{USBD_STATUS_SUCCESS}) << p;
            }
        }
        // A transfer none of whose packets went out fails whole.
        EXPECT_EQ(Nt{status}, Nt{c.late == c.packets ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS});
        EXPECT_EQ(Usbd{t.Hdr.Status}, Usbd{c.late == c.packets ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                               : USBD_STATUS_SUCCESS});
        EXPECT_EQ(device_->IsoOutBytes(kPlaybackDataEndpoint) - bytesBefore,
                  (c.packets - c.late) * 24u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateAsap,
    ::testing::Values(
        // The tick of the completion and three frames more have gone by.
        LateCase{"FullSpeedPartly", UsbSpeed::kFull, 8, 3 * kMillisecond, false, 4},
        LateCase{"FullSpeedRightAway", UsbSpeed::kFull, 8, 0, false, 1},
        LateCase{"FullSpeedWhole", UsbSpeed::kFull, 8, 20 * kMillisecond, false, 8},
        // 8 microframes a millisecond: 24 gone, and the completion's.
        LateCase{"HighSpeedPartly", UsbSpeed::kHigh, 64, 3 * kMillisecond, false, 25},
        LateCase{"HighSpeedWhole", UsbSpeed::kHigh, 8, 3 * kMillisecond, false, 8},
        // A reset, or an idle pipe for the stack's window of 1024 frames, starts afresh.
        LateCase{"AfterAReset", UsbSpeed::kFull, 8, 3 * kMillisecond, true, 0},
        LateCase{"AfterTheIdleWindow", UsbSpeed::kHigh, 8, 1025 * kMillisecond, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The stack's rules for the shape of an isochronous transfer: at most 255 packets at full
// speed, at most 1024 at high speed and whole frames of them for the endpoint's period.
struct ShapeCase {
    const char* name;
    UsbSpeed speed;
    bool feedbackPipe;  // every 8 microframes at high speed; else every microframe
    ULONG packets;
    bool accepted;
};

class TransferShape : public HostControllerTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TransferShape, IsCheckedAsWindowsChecksIt) {
    const ShapeCase c = GetParam();
    Start(c.speed);
    RunOk([&] {
        SelectPlayback(1);
        const USBD_PIPE_INFORMATION& pipe = playbackPipes_[c.feedbackPipe ? 1 : 0];
        IsoTransfer t = MakeIso(pipe.PipeHandle, c.packets, 1, c.feedbackPipe);
        const NTSTATUS status = SendAndWait(t.urb());
        EXPECT_EQ(Nt{status}, Nt{c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER});
        if (!c.accepted) {
            EXPECT_EQ(Usbd{t.urb()->UrbHeader.Status}, Usbd{USBD_STATUS_INVALID_PARAMETER});
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferShape,
    ::testing::Values(ShapeCase{"FullSpeedMost", UsbSpeed::kFull, false, 255, true},
                      ShapeCase{"FullSpeedTooMany", UsbSpeed::kFull, false, 256, false},
                      ShapeCase{"FullSpeedNone", UsbSpeed::kFull, false, 0, false},
                      ShapeCase{"HighSpeedMost", UsbSpeed::kHigh, false, 1024, true},
                      ShapeCase{"HighSpeedTooMany", UsbSpeed::kHigh, false, 1032, false},
                      ShapeCase{"HighSpeedPartOfAFrame", UsbSpeed::kHigh, false, 12, false},
                      ShapeCase{"HighSpeedOnePerFrame", UsbSpeed::kHigh, true, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An isochronous pipe has no halt to clear: its reset touches only the host's side (no
// request reaches the device, which here stalls CLEAR_FEATURE), and only an idle pipe
// may be reset. An abort completes before the transfers it aborts.
TEST_F(HostControllerTest, AnIsochronousPipeResetsWithoutARequestAndOnlyWhenIdle) {
    Start(UsbSpeed::kHigh);
    device_->StallRequest(USB_REQUEST_CLEAR_FEATURE);
    RunOk([&] {
        USBD_PIPE_HANDLE pipe = SelectPlayback(1);
        URB reset{};
        UsbBuildPipeRequest(&reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
        EXPECT_EQ(Nt{SendAndWait(&reset)}, Nt{STATUS_SUCCESS});

        IsoTransfer queued = MakeIso(pipe, 8, 24);
        Request transfer;
        Send(transfer, queued.urb());
        EXPECT_EQ(Nt{SendAndWait(&reset)}, Nt{STATUS_UNSUCCESSFUL});
        EXPECT_EQ(Usbd{reset.UrbHeader.Status}, Usbd{USBD_STATUS_ERROR_BUSY});

        URB abort{};
        UsbBuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, pipe);
        EXPECT_EQ(Nt{SendAndWait(&abort)}, Nt{STATUS_SUCCESS});
        EXPECT_FALSE(KeReadStateEvent(&transfer.done)) << "the aborted transfer comes back later";
        EXPECT_EQ(Nt{Wait(transfer)}, Nt{STATUS_CANCELLED});
        EXPECT_EQ(Nt{SendAndWait(&reset)}, Nt{STATUS_SUCCESS});
    });
}

// The packets a cancel leaves unsent carry one of the three statuses Windows documents
// for them, and which one is the stack's choice: over a few seeds each shows up.
TEST_F(HostControllerTest, UnsentPacketsCarryAnyOfTheNotSentStatuses) {
    std::set<USBD_STATUS> seen;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        Start(UsbSpeed::kHigh);
        hc_->SeedStatuses(seed);
        RunOk([&] {
            USBD_PIPE_HANDLE pipe = SelectPlayback(1);
            IsoTransfer t = MakeIso(pipe, 8, 24);
            Request r;
            Send(r, t.urb());
            EXPECT_TRUE(IoCancelIrp(r.irp));
            EXPECT_EQ(Nt{Wait(r)}, Nt{STATUS_CANCELLED});
            const USBD_STATUS first = t.urb()->UrbIsochronousTransfer.IsoPacket[0].Status;
            EXPECT_TRUE(NotSent(first));
            for (ULONG p = 0; p < 8; ++p) {
                EXPECT_EQ(Usbd{t.urb()->UrbIsochronousTransfer.IsoPacket[p].Status}, Usbd{first});
            }
            seen.insert(first);
        });
        hc_.reset();
    }
    EXPECT_EQ(seen.size(), 3u);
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
        EXPECT_TRUE(QueuedRemovalStatus(Wait(orphan)));
        EXPECT_LE(orphan.completedAt, gone + kNoticeAllowance);
    });
}

// A class request's data stage that ends short of wLength fails unless the URB allows
// it (USBD_SHORT_TRANSFER_OK), as it does on some host controllers. The device here
// answers class requests with no data at all.
TEST_F(HostControllerTest, AShortClassReplyFailsUnlessTheRequestAllowsIt) {
    Start(UsbSpeed::kHigh);
    RunOk([&] {
        for (const bool shortOk : {false, true}) {
            std::uint8_t reply[4] = {};
            URB urb{};
            UsbBuildVendorRequest(
                &urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                USBD_TRANSFER_DIRECTION_IN | (shortOk ? USBD_SHORT_TRANSFER_OK : 0), 0, 0x81,
                0x0100, kPlaybackInterface, reply, nullptr, sizeof reply, nullptr);
            const NTSTATUS status = SendAndWait(&urb);
            EXPECT_EQ(Nt{status}, Nt{shortOk ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL}) << shortOk;
            EXPECT_EQ(Usbd{urb.UrbHeader.Status},
                      Usbd{shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER});
            EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 0u);
        }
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

// A device that leaves the bus is noticed by its hub some frames later. Until then its
// transfers fail on the wire: one whose packets all came after the unplug fails whole,
// one that straddles it keeps the packets sent before. At the notice what is queued
// fails, and what comes after fails at once, each with a status of the stack's choice:
// over a few seeds every one of them shows up.
TEST_F(HostControllerTest, DisconnectFailsWhatIsPendingAndWhatComesAfter) {
    std::set<NTSTATUS> queued;
    std::set<NTSTATUS> submitted;
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        Start(UsbSpeed::kHigh);
        hc_->SeedStatuses(seed);
        RunOk([&] {
            USBD_PIPE_HANDLE pipe = SelectPlayback(2);
            const VirtualTime now = static_cast<VirtualTime>(KeQueryInterruptTime());
            const VirtualTime gone = now + 2 * kMillisecond + 500 * kMicrosecond;
            device_->Disconnect(gone);
            constexpr int kTransfers = 60;  // 60 ms: past any notice
            std::vector<IsoTransfer> t;
            for (int i = 0; i < kTransfers; ++i) t.push_back(MakeIso(pipe, 8, 36));
            Request r[kTransfers];
            for (int i = 0; i < kTransfers; ++i) Send(r[i], t[i].urb());
            const VirtualTime firstFrame = (now / kMillisecond + 1) * kMillisecond;
            VirtualTime noticed = 0;
            for (int i = 0; i < kTransfers; ++i) {
                const NTSTATUS status = Wait(r[i]);
                const VirtualTime end = firstFrame + (i + 1) * kMillisecond;
                const VirtualTime start = end - kMillisecond;
                if (end <= gone) {
                    EXPECT_EQ(Nt{status}, Nt{STATUS_SUCCESS}) << i;
                } else if (status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL) {
                    // On the wire before the hub noticed: bus errors.
                    EXPECT_EQ(noticed, 0) << i;
                    EXPECT_EQ(r[i].completedAt, end) << i;
                    EXPECT_EQ(Nt{status}, Nt{start < gone ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL})
                        << i;
                    EXPECT_GT(t[i].urb()->UrbIsochronousTransfer.ErrorCount, 0u) << i;
                } else {
                    if (noticed == 0) noticed = r[i].completedAt;
                    EXPECT_EQ(r[i].completedAt, noticed) << i;
                    EXPECT_TRUE(QueuedRemovalStatus(status)) << i;
                    queued.insert(status);
                }
            }
            EXPECT_GT(noticed, 0);
            EXPECT_LE(noticed, gone + kNoticeAllowance);
            IsoTransfer late = MakeIso(pipe, 8, 36);
            const NTSTATUS status = SendAndWait(late.urb());
            EXPECT_TRUE(status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED)
                << Nt{status};
            EXPECT_EQ(Usbd{late.urb()->UrbHeader.Status}, Usbd{USBD_STATUS_DEVICE_GONE});
            submitted.insert(status);
        });
        hc_.reset();
    }
    EXPECT_EQ(queued.size(), 3u);
    EXPECT_EQ(submitted.size(), 2u);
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
        // no more feedback, and once the pipe is reset (the stack's schedule still runs
        // past the cancelled transfer) the next transfer has it to itself.
        LARGE_INTEGER later = Relative(5 * kMillisecond);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &later);
        EXPECT_EQ(device_->IsoPackets(kFeedbackEndpoint), 1u);
        URB reset{};
        UsbBuildPipeRequest(&reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                            playbackPipes_[1].PipeHandle);
        EXPECT_EQ(Nt{SendAndWait(&reset)}, Nt{STATUS_SUCCESS});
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
