#include "platform/usb/host_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/usb/bus_interface.h"
#include "platform/usb/usb_bus_test_fixture.h"
#include "platform/usb/usbd_helpers.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"
#include "sim/device/feedback_format.h"
#include "sim/device/frame_digest.h"
#include "sim/device/signal_source.h"

namespace platform::testing {
namespace {

namespace dd = sim::default_device;

void BuildDeviceDescriptorRequest(URB& urb, USB_DEVICE_DESCRIPTOR& device) {
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &device, nullptr, sizeof device,
                                 nullptr);
}

class HostControllerTest : public UsbBusTest {
  protected:
    void Start(UsbSpeed speed, std::int32_t driftPpm = 0) {
        device_ = std::make_unique<sim::AudioDevice>(
            sim::AudioDeviceOptions{.speed = speed, .driftPpm = driftPpm, .keptPlayedFrames = 0});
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
                 dd::kPlaybackInterface, 0, -1, -1, -1),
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
        iface->UrbSelectInterface.Interface.InterfaceNumber = dd::kPlaybackInterface;
        iface->UrbSelectInterface.Interface.AlternateSetting = alternate;
        EXPECT_EQ(Nt{SendAndWait(iface)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(iface->UrbSelectInterface.Interface.NumberOfPipes, 2u);
        EXPECT_EQ(device_->AlternateSetting(dd::kPlaybackInterface), alternate);
        for (ULONG i = 0; i < 2; ++i)
            playbackPipes_[i] = iface->UrbSelectInterface.Interface.Pipes[i];
        return iface->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    }

    // Sets the sampling frequency of the playback data endpoint.
    NTSTATUS SetPlaybackRate(ULONG rateHz) {
        std::uint8_t rate[3] = {static_cast<std::uint8_t>(rateHz),
                                static_cast<std::uint8_t>(rateHz >> 8),
                                static_cast<std::uint8_t>(rateHz >> 16)};
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT,
                              sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_OUT, 0, usb_audio::SET_CUR,
                              usb_audio::EP_SAMPLING_FREQ_CONTROL << 8, dd::kPlaybackDataEndpoint,
                              rate, nullptr, sizeof rate, nullptr);
        return SendAndWait(&urb);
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

    std::unique_ptr<sim::AudioDevice> device_;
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
    EXPECT_EQ(device_->Dac().Counters().framesReceived, 3u * c.packets * c.bytes / 4);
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
        // tick; let it finish there before the controller goes.
        RunOk([&] { scheduler_.Yield(); });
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
    device_->Faults().IgnoreRequest({.bRequest = USB_REQUEST_GET_DESCRIPTOR});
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
    device_->Faults().StallRequest({.bRequest = USB_REQUEST_GET_DESCRIPTOR});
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
        EXPECT_EQ(devices[1].idVendor, dd::kVendorId);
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
        EXPECT_EQ(device_->Dac().Counters().feedbackSent, 1u);

        // Nothing of the cancelled transfer is left on the pipe: the device is asked for
        // no more feedback, and the next transfer has the pipe to itself.
        LARGE_INTEGER later = Relative(5 * kMillisecond);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &later);
        EXPECT_EQ(device_->Dac().Counters().feedbackSent, 1u);
        IsoTransfer next = MakeIso(playbackPipes_[1].PipeHandle, 1, 3, /*in=*/true);
        EXPECT_EQ(Nt{SendAndWait(next.urb())}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(next.urb()->UrbIsochronousTransfer.IsoPacket[0].Length, 3u);
        EXPECT_EQ(device_->Dac().Counters().feedbackSent, 2u);
    });
}

// A playback host on the bus, as a driver with explicit feedback streams: it keeps a
// few 1 ms OUT transfers and a few feedback IN transfers in flight through the host
// controller, each resubmitted from its completion routine, and sizes every packet from
// the latest feedback with an accumulator of the fraction. Its frames are the counting
// pattern, so what the DAC played can be held against what was sent.
class FeedbackHost {
  public:
    FeedbackHost(PDEVICE_OBJECT bus, UsbSpeed speed, const USBD_PIPE_INFORMATION& data,
                 const USBD_PIPE_INFORMATION& feedback, ULONG rateHz, unsigned bytesPerFrame)
        : bus_(bus),
          speed_(speed),
          bytesPerFrame_(bytesPerFrame),
          dataMaxPacket_(data.MaximumPacketSize),
          framesPerPacketQ16_((std::uint64_t{rateHz} << 16) / PacketsPerSecond(speed)) {
        KeInitializeSpinLock(&lock_);
        KeInitializeEvent(&dataIdle_, NotificationEvent, FALSE);
        KeInitializeEvent(&feedbackIdle_, NotificationEvent, FALSE);
        const ULONG packetsPerTransfer = speed == UsbSpeed::kHigh ? 8 : 1;
        for (Transfer& t : data_) Prepare(t, data, packetsPerTransfer, false);
        for (Transfer& t : feedback_) Prepare(t, feedback, packetsPerTransfer, true);
    }
    ~FeedbackHost() {
        for (Transfer& t : data_) IoFreeIrp(t.irp);
        for (Transfer& t : feedback_) IoFreeIrp(t.irp);
    }
    FeedbackHost(const FeedbackHost&) = delete;
    FeedbackHost& operator=(const FeedbackHost&) = delete;

    void Start() {
        dataInFlight_ = kDataTransfers;
        feedbackInFlight_ = kFeedbackTransfers;
        for (Transfer& t : feedback_) Submit(t);
        for (Transfer& t : data_) {
            Fill(t);
            Submit(t);
        }
    }
    // Resubmits nothing more, and returns when the last OUT transfer has come back: the
    // device has then had every frame. PASSIVE_LEVEL.
    void Stop() {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        stopping_ = true;
        KeReleaseSpinLock(&lock_, old);
        (void)KeWaitForSingleObject(&dataIdle_, Executive, KernelMode, FALSE, nullptr);
    }
    // After Stop(): returns when the feedback transfers have come back too.
    void WaitForFeedback() {
        (void)KeWaitForSingleObject(&feedbackIdle_, Executive, KernelMode, FALSE, nullptr);
    }

    const sim::FrameDigest& Sent() const { return sent_; }
    std::uint64_t FeedbackValues() const { return feedbackValues_; }
    std::uint64_t FailedTransfers() const { return failed_; }
    std::uint64_t CompletionsBelowDispatch() const { return completionsBelowDispatch_; }

  private:
    static constexpr int kDataTransfers = 4;
    static constexpr int kFeedbackTransfers = 2;

    struct Transfer {
        FeedbackHost* host = nullptr;
        PIRP irp = nullptr;
        std::vector<std::uint8_t> urbBytes;
        std::vector<std::uint8_t> buffer;
        bool feedback = false;
        _URB_ISOCH_TRANSFER& urb() {
            return reinterpret_cast<URB*>(urbBytes.data())->UrbIsochronousTransfer;
        }
    };

    static std::uint32_t PacketsPerSecond(UsbSpeed speed) {
        return speed == UsbSpeed::kHigh ? 8000 : 1000;
    }

    void Prepare(Transfer& t, const USBD_PIPE_INFORMATION& pipe, ULONG packets, bool feedback) {
        t.host = this;
        t.feedback = feedback;
        t.irp = IoAllocateIrp(bus_->StackSize, FALSE);
        t.urbBytes.resize(GET_ISO_URB_SIZE(packets));
        t.buffer.resize(packets * pipe.MaximumPacketSize);
        _URB_ISOCH_TRANSFER& u = t.urb();
        u.Hdr.Length = static_cast<USHORT>(t.urbBytes.size());
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.PipeHandle = pipe.PipeHandle;
        u.TransferFlags =
            USBD_START_ISO_TRANSFER_ASAP | (feedback ? USBD_TRANSFER_DIRECTION_IN : 0);
        u.TransferBuffer = t.buffer.data();
        u.TransferBufferLength = static_cast<ULONG>(t.buffer.size());
        u.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) u.IsoPacket[i].Offset = i * pipe.MaximumPacketSize;
    }

    // Packs the next frames of the pattern, each packet as many as the accumulated
    // frames per packet give.
    void Fill(Transfer& t) {
        _URB_ISOCH_TRANSFER& u = t.urb();
        ULONG offset = 0;
        for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
            accumulatorQ16_ += framesPerPacketQ16_;
            const auto frames = static_cast<ULONG>(accumulatorQ16_ >> 16);
            accumulatorQ16_ &= 0xFFFF;
            u.IsoPacket[i].Offset = offset;
            for (ULONG f = 0; f < frames; ++f, offset += bytesPerFrame_) {
                const std::span<std::uint8_t> frame(t.buffer.data() + offset, bytesPerFrame_);
                sim::CountingFrame(sent_.Frames(), frame);
                sent_.Add(frame);
            }
        }
        u.TransferBufferLength = offset;
    }

    // The newest plausible feedback value becomes the packet size: one whose frames
    // would not fit a packet is no rate the device can mean.
    void TakeFeedback(Transfer& t) {
        _URB_ISOCH_TRANSFER& u = t.urb();
        for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& packet = u.IsoPacket[i];
            if (!USBD_SUCCESS(packet.Status) || packet.Length < sim::SyncRateBytes(speed_))
                continue;
            const std::uint32_t value =
                sim::DecodeSyncRate(speed_, {t.buffer.data() + packet.Offset, packet.Length});
            if (value == 0 || (value >> 16) * bytesPerFrame_ > dataMaxPacket_) continue;
            framesPerPacketQ16_ = value;
            ++feedbackValues_;
        }
    }

    void Submit(Transfer& t) {
        IoReuseIrp(t.irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t.urbBytes.data();
        IoSetCompletionRoutine(t.irp, &OnComplete, &t, TRUE, TRUE, TRUE);
        (void)IoCallDriver(bus_, t.irp);
    }

    // DISPATCH_LEVEL, from the host controller's frame clock.
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        Transfer& t = *static_cast<Transfer*>(context);
        FeedbackHost& host = *t.host;
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++host.completionsBelowDispatch_;
        if (!NT_SUCCESS(irp->IoStatus.Status)) {
            ++host.failed_;
        } else if (t.feedback) {
            host.TakeFeedback(t);
        }
        KeAcquireSpinLockAtDpcLevel(&host.lock_);
        const bool stopping = host.stopping_;
        if (stopping && --(t.feedback ? host.feedbackInFlight_ : host.dataInFlight_) == 0)
            KeSetEvent(t.feedback ? &host.feedbackIdle_ : &host.dataIdle_, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLockFromDpcLevel(&host.lock_);
        if (!stopping) {
            if (!t.feedback) host.Fill(t);
            host.Submit(t);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;  // the host keeps its IRPs
    }

    PDEVICE_OBJECT bus_;
    const UsbSpeed speed_;
    const unsigned bytesPerFrame_;
    const ULONG dataMaxPacket_;
    Transfer data_[kDataTransfers];
    Transfer feedback_[kFeedbackTransfers];
    // Touched by completion routines only, which the frame clock runs one at a time.
    std::uint64_t framesPerPacketQ16_;  // the latest feedback, Q16.16
    std::uint64_t accumulatorQ16_ = 0;  // the fraction of a frame not yet sent
    sim::FrameDigest sent_;
    std::uint64_t feedbackValues_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t completionsBelowDispatch_ = 0;
    KSPIN_LOCK lock_;
    bool stopping_ = false;     // under lock_
    int dataInFlight_ = 0;      // under lock_ once stopping_
    int feedbackInFlight_ = 0;  // under lock_ once stopping_
    KEVENT dataIdle_;           // set when the last OUT transfer came back after Stop()
    KEVENT feedbackIdle_;       // likewise for the feedback transfers
};

struct FeedbackCase {
    const char* name;
    UsbSpeed speed;
    UCHAR alternateSetting;
    unsigned bytesPerFrame;
    ULONG rateHz;
    std::int32_t driftPpm;
};

void PrintTo(const FeedbackCase& c, std::ostream* out) {
    *out << c.name;
}

class FeedbackThroughTheBus : public HostControllerTest,
                              public ::testing::WithParamInterface<FeedbackCase> {};

// Through the host controller, with transfers queued ahead and feedback arriving late as
// on a real bus, a host that follows the feedback keeps the DAC playing from its first
// frame to its last whichever way the device clock is off, and the DAC plays every
// frame sent, once and in order.
TEST_P(FeedbackThroughTheBus, DacPlaysEveryFrameSentWithoutUnderrunOrOverrun) {
    constexpr VirtualTime kStreaming = 60 * kSecond;
    const FeedbackCase& c = GetParam();
    Start(c.speed, c.driftPpm);
    const auto started = std::chrono::steady_clock::now();
    RunOk([&] {
        SelectPlayback(c.alternateSetting);
        ASSERT_EQ(Nt{SetPlaybackRate(c.rateHz)}, Nt{STATUS_SUCCESS});
        FeedbackHost host(hc_->DeviceObject(), c.speed, playbackPipes_[0], playbackPipes_[1],
                          c.rateHz, c.bytesPerFrame);
        host.Start();
        LARGE_INTEGER streaming = Relative(kStreaming);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &streaming);
        host.Stop();

        const auto now = static_cast<VirtualTime>(KeQueryInterruptTime());
        device_->AdvanceTo(now);
        const sim::PlaybackCounters& counters = device_->Dac().Counters();
        EXPECT_EQ(counters.underruns, 0u);
        EXPECT_EQ(counters.overruns, 0u);
        // The feedback holds the FIFO at its target right after each packet; a transfer
        // completes a (micro)frame after its last packet, which the DAC has drained since.
        const double framesPerPacket = c.rateHz / (c.speed == UsbSpeed::kHigh ? 8000.0 : 1000.0);
        EXPECT_NEAR(static_cast<double>(device_->Dac().LevelFrames()),
                    static_cast<double>(device_->Dac().TargetFrames()) - framesPerPacket, 2);

        host.WaitForFeedback();
        EXPECT_EQ(host.FailedTransfers(), 0u);
        EXPECT_EQ(host.CompletionsBelowDispatch(), 0u);
        EXPECT_GT(host.FeedbackValues(), 0u);
        // The DAC plays out what it holds and runs dry, once: it has played every frame
        // sent, and nothing else.
        device_->AdvanceTo(now + kSecond);
        EXPECT_EQ(counters.underruns, 1u);
        EXPECT_EQ(counters.framesPlayed, host.Sent().Frames());
        EXPECT_EQ(device_->Dac().PlayedDigest(), host.Sent());
    });
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::printf("[ measured ] %s: %lld s through the host controller in %.2f s\n", c.name,
                static_cast<long long>(kStreaming / kSecond), took.count());
}

INSTANTIATE_TEST_SUITE_P(
    Drift, FeedbackThroughTheBus,
    ::testing::Values(FeedbackCase{"HighSpeedFast", UsbSpeed::kHigh, 1, 4, 48000, 1000},
                      FeedbackCase{"HighSpeedSlow", UsbSpeed::kHigh, 2, 6, 44100, -1000},
                      FeedbackCase{"FullSpeedFast", UsbSpeed::kFull, 1, 4, 44100, 1000},
                      FeedbackCase{"FullSpeedSlow", UsbSpeed::kFull, 3, 8, 48000, -1000}),
    [](const auto& info) { return std::string(info.param.name); });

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
    const std::string path = ::testing::TempDir() + "kaldrit_host_controller.pcap";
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
