// The cost of the isochronous engine's streaming path: one 1 ms playback transfer at
// 384 kHz, 32-bit stereo, at high speed (8 packets of 48 frames), written into the
// stream (which fills and submits it) and completed back at DISPATCH_LEVEL.
//
// The simulated device, plugged into the machine, brings the stream up over its audio
// function. Between the driver and the function's device object sits a small filter
// that passes every request down except isochronous transfers, which it holds: the loop
// completes the data transfers itself, so what is timed is the engine's work and the
// I/O calls around it, never the host controller's frame clock or the device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/side_by_side.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/iso_transfer.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/usb_device.h"
#include "driver/usb/usb_stream.h"
#include "platform/io/wdm.h"
#include "platform/machine/machine.h"
#include "platform/usb/usb_audio.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"

namespace {

namespace dd = sim::default_device;

constexpr ULONG kRate = 384000;
constexpr ULONG kChannels = 2;
constexpr ULONG kBits = 32;
constexpr UCHAR kAlternate32Bit = 3;
constexpr ULONG kFrameBytes = kChannels * kBits / 8;
constexpr ULONG kMillisecondBytes = kRate / 1000 * kFrameBytes;
// Rounds before the timed loop, so every transfer of the engine has gone round.
constexpr int kWarmUpRounds = 2 * DataEndpoint::kMaxTransfers;

// Passes everything to the device below, except isochronous transfers: those of the
// watched pipe wait until the owner completes them, the others until they are
// cancelled. Both kinds can be cancelled while held.
class HoldingFilter {
  public:
    // PASSIVE_LEVEL.
    NTSTATUS Attach(PDEVICE_OBJECT target) {
        for (PDRIVER_DISPATCH& entry : driver_.MajorFunction) entry = &Forward;
        driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &DispatchInternal;
        KeInitializeSpinLock(&lock_);
        InitializeListHead(&held_);
        InitializeListHead(&parked_);
        const NTSTATUS status = IoCreateDevice(&driver_, sizeof(HoldingFilter*), nullptr,
                                               FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
        if (!NT_SUCCESS(status)) return status;
        *static_cast<HoldingFilter**>(device_->DeviceExtension) = this;
        lower_ = IoAttachDeviceToDeviceStack(device_, target);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }
    // PASSIVE_LEVEL, nothing held.
    void Detach() {
        if (device_ == nullptr) return;
        IoDetachDevice(lower_);
        IoDeleteDevice(device_);
        device_ = nullptr;
    }

    PDEVICE_OBJECT DeviceObject() const { return device_; }
    void Watch(USBD_PIPE_HANDLE pipe) { watched_ = pipe; }

    // The oldest held transfer of the watched pipe, taken out of the filter's hands;
    // null when there is none. Up to DISPATCH_LEVEL.
    PIRP TakeHeld() {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        PIRP irp = nullptr;
        if (!IsListEmpty(&held_)) {
            PIRP oldest = CONTAINING_RECORD(held_.Flink, IRP, Tail.Overlay.ListEntry);
            // Without its cancel routine the IRP is being cancelled: the routine takes
            // it off the list and completes it.
            if (IoSetCancelRoutine(oldest, nullptr) != nullptr) {
                RemoveEntryList(&oldest->Tail.Overlay.ListEntry);
                irp = oldest;
            }
        }
        KeReleaseSpinLock(&lock_, irql);
        return irp;
    }

    // Completes a taken transfer as the bus would have sent every packet of it.
    // DISPATCH_LEVEL.
    static void CompleteSent(PIRP irp) {
        _URB_ISOCH_TRANSFER& iso = UrbOf(irp)->UrbIsochronousTransfer;
        for (ULONG k = 0; k < iso.NumberOfPackets; ++k)
            iso.IsoPacket[k].Status = USBD_STATUS_SUCCESS;
        iso.ErrorCount = 0;
        iso.Hdr.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

  private:
    static HoldingFilter& From(PDEVICE_OBJECT device) {
        return **static_cast<HoldingFilter**>(device->DeviceExtension);
    }
    static URB* UrbOf(PIRP irp) {
        return static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    }

    static NTSTATUS Forward(PDEVICE_OBJECT device, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(From(device).lower_, irp);
    }

    static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
            UrbOf(irp)->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            return From(device).Hold(irp);
        }
        return Forward(device, irp);
    }

    NTSTATUS Hold(PIRP irp) {
        IoMarkIrpPending(irp);
        const bool watched = UrbOf(irp)->UrbIsochronousTransfer.PipeHandle == watched_;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        InsertTailList(watched ? &held_ : &parked_, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, &Cancel);
        // Cancelled before the routine was in place: nobody else will complete it.
        const bool cancelNow = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        if (cancelNow) RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&lock_, irql);
        if (cancelNow) CompleteCancelled(irp);
        return STATUS_PENDING;
    }

    static void Cancel(PDEVICE_OBJECT device, PIRP irp) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        HoldingFilter& filter = From(device);
        KIRQL irql;
        KeAcquireSpinLock(&filter.lock_, &irql);
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&filter.lock_, irql);
        CompleteCancelled(irp);
    }

    // Completion routines above expect DISPATCH_LEVEL, as the bus completes.
    static void CompleteCancelled(PIRP irp) {
        UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(irql);
    }

    DRIVER_OBJECT driver_;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    KSPIN_LOCK lock_;
    LIST_ENTRY held_;    // the watched pipe's transfers, oldest first
    LIST_ENTRY parked_;  // every other pipe's
    USBD_PIPE_HANDLE watched_ = nullptr;
};

// The pin's side of completions: what the stream reported.
struct Notifications {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;

    static void OnTransfer(PVOID context, ULONG, IsoTransfer* transfer, UsbStream*) {
        auto* self = static_cast<Notifications*>(context);
        ++self->count;
        self->bytes += transfer->byteCount;
    }
};

// The driver's objects from device start to a running playback stream, over the
// filter; torn down in reverse.
class PlaybackRig {
  public:
    // PASSIVE_LEVEL, inside the machine. Null on success, else what failed.
    const char* Open(PDEVICE_OBJECT lower) {
        if (!NT_SUCCESS(filter.Attach(lower))) return "filter attach";
        if (!NT_SUCCESS(UsbDevice::Create(filter.DeviceObject(), &device_))) return "device create";
        if (!NT_SUCCESS(device_->QueryBusInterface(USB_BUSIF_USBDI_VERSION_0)) ||
            !NT_SUCCESS(device_->QueryBusInterface(USB_BUSIF_USBDI_VERSION_1))) {
            return "bus interface";
        }
        if (!NT_SUCCESS(device_->Start())) return "device start";
        if (!NT_SUCCESS(AudioFunction::Create(&function_)) ||
            !NT_SUCCESS(function_->Initialise(device_))) {
            return "audio function";
        }
        interface_ = function_->FindStreamingInterface(dd::kPlaybackInterface);
        if (interface_ == nullptr) return "playback interface";
        if (!NT_SUCCESS(UsbStream::Create(function_, &Notifications::OnTransfer, &notifications,
                                          &stream))) {
            return "stream create";
        }
        (void)KeWaitForSingleObject(interface_->Mutex(), Executive, KernelMode, FALSE, nullptr);
        const NTSTATUS selected = interface_->SelectAlternateSetting(kAlternate32Bit);
        if (NT_SUCCESS(selected)) stream->AttachEndpoints(interface_);
        KeReleaseMutex(interface_->Mutex(), FALSE);
        if (!NT_SUCCESS(selected)) return "alternate setting";
        DataEndpoint* data = stream->Data();
        if (data == nullptr || data->IsCapture() || !data->IsHighSpeed()) return "data endpoint";

        UCHAR frequency[3] = {static_cast<UCHAR>(kRate), static_cast<UCHAR>(kRate >> 8),
                              static_cast<UCHAR>(kRate >> 16)};
        if (!NT_SUCCESS(device_->ClassEndpointRequest(
                usb_audio::SET_CUR, usb_audio::CS_SAM_FREQ_CONTROL << 8,
                data->Pipe().EndpointAddress, frequency, RequestDirection::kHostToDevice))) {
            return "sampling frequency";
        }
        if (!NT_SUCCESS(stream->Configure(kRate, kChannels, kBits, false, 8))) return "configure";
        if (data->PacketsPerTransfer() != 8 || data->IntegerFramesPerPacket() != 48 ||
            data->FractionFramesPerPacket() != 0 || data->BytesPerFrame() != kFrameBytes) {
            return "packet sizing";
        }
        filter.Watch(data->Pipe().PipeHandle);
        if (!NT_SUCCESS(stream->Start())) return "stream start";
        return nullptr;
    }

    // PASSIVE_LEVEL, nothing of the watched pipe held.
    void Close() {
        if (stream != nullptr) {
            (void)stream->Stop();
            (void)KeWaitForSingleObject(interface_->Mutex(), Executive, KernelMode, FALSE, nullptr);
            stream->DetachEndpoints();
            (void)interface_->SelectAlternateSetting(0);
            KeReleaseMutex(interface_->Mutex(), FALSE);
            stream->Release();
            stream = nullptr;
        }
        if (function_ != nullptr) function_->Release();
        function_ = nullptr;
        if (device_ != nullptr) {
            device_->Stop();
            device_->Release();
            device_ = nullptr;
        }
        filter.Detach();
    }

    HoldingFilter filter;
    UsbStream* stream = nullptr;
    Notifications notifications;

  private:
    UsbDevice* device_ = nullptr;
    AudioFunction* function_ = nullptr;
    StreamingInterface* interface_ = nullptr;
};

// What one round does: the pin's write of one millisecond (the ring takes it, the
// engine fills one transfer and sends it down), then the bus's completion of it.
// DISPATCH_LEVEL. False when a step did not happen.
bool WriteOneMillisecond(PlaybackRig& rig, const std::vector<std::uint8_t>& frames) {
    ULONG taken = 0;
    return NT_SUCCESS(rig.stream->Write(frames.data(), kMillisecondBytes, &taken)) &&
           taken == kMillisecondBytes;
}
bool CompleteOneTransfer(PlaybackRig& rig) {
    PIRP irp = rig.filter.TakeHeld();
    if (irp == nullptr) return false;
    HoldingFilter::CompleteSent(irp);
    return true;
}

// Brings the stream up inside a machine, runs `timed` at DISPATCH_LEVEL between pool
// readings, and checks the rounds came back whole and the pool stayed still. A failure
// ends the benchmark with its reason (inside the timed loop too, which may then stop).
template <typename Timed>
void RunPlayback(benchmark::State& state, Timed timed, int roundsPerIteration = 1) {
    char message[160] = {};
    const auto fail = [&](const char* reason) {
        if (!state.error_occurred()) state.SkipWithError(reason);
    };
    sim::AudioDevice sim({.speed = platform::UsbSpeed::kHigh, .keptPlayedFrames = 0});
    platform::Machine machine;
    const platform::RunOutcome outcome = machine.Run([&] {
        const platform::RunOutcome plugged = machine.PlugUsb(sim);
        PDEVICE_OBJECT function = plugged.Ok() ? machine.UsbFunction(1) : nullptr;
        if (function == nullptr) {
            fail("the device did not enumerate with an audio function");
            return;
        }
        PlaybackRig rig;
        if (const char* error = rig.Open(function)) fail(error);
        std::vector<std::uint8_t> frames(kMillisecondBytes);
        for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::uint8_t>(i);

        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        for (int i = 0; !state.error_occurred() && i < kWarmUpRounds; ++i) {
            if (!WriteOneMillisecond(rig, frames) || !CompleteOneTransfer(rig)) {
                fail("a warm-up round did not go through");
            }
        }
        const platform::Pool& pool = machine.kernel().pool();
        const std::uint64_t allocations = pool.TotalAllocations();
        const std::uint64_t notified = rig.notifications.count;
        DataEndpoint* data = rig.stream != nullptr ? rig.stream->Data() : nullptr;
        const ULONGLONG completed = data != nullptr ? data->BytesCompleted() : 0;
        if (!state.error_occurred()) timed(rig, frames, fail);
        const std::uint64_t allocated = pool.TotalAllocations() - allocations;
        KeLowerIrql(irql);

        if (allocated != 0) {
            std::snprintf(message, sizeof message, "the streaming loop allocated %llu blocks",
                          static_cast<unsigned long long>(allocated));
            fail(message);
        }
        const auto rounds = static_cast<std::uint64_t>(state.iterations()) *
                            static_cast<std::uint64_t>(roundsPerIteration);
        if (!state.error_occurred() &&
            (rig.notifications.count - notified != rounds ||
             data->BytesCompleted() - completed != rounds * kMillisecondBytes)) {
            fail("completions did not come back whole");
        }
        rig.Close();
        (void)machine.Unplug();
    });
    if (!outcome.Ok()) fail(outcome.report.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * roundsPerIteration *
                            kMillisecondBytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * roundsPerIteration);
    state.SetLabel("384 kHz 32-bit stereo, high speed; item = 1 ms transfer");
}

// One round per iteration, timed as a whole.
void BM_PlaybackTransferRound(benchmark::State& state) {
    RunPlayback(state, [&](PlaybackRig& rig, const std::vector<std::uint8_t>& frames, auto fail) {
        for (auto _ : state) {
            if (!WriteOneMillisecond(rig, frames)) return fail("the write did not go through");
            if (!CompleteOneTransfer(rig)) return fail("no transfer was sent");
        }
    });
}
BENCHMARK(BM_PlaybackTransferRound);

// The same round with its halves timed apart: each half carries one clock reading,
// so they add up to a little more than the round above.
void BM_PlaybackTransferRoundSplit(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Clock::duration writing{};
    Clock::duration completing{};
    RunPlayback(state, [&](PlaybackRig& rig, const std::vector<std::uint8_t>& frames, auto fail) {
        Clock::time_point start = Clock::now();
        for (auto _ : state) {
            if (!WriteOneMillisecond(rig, frames)) return fail("the write did not go through");
            const Clock::time_point written = Clock::now();
            if (!CompleteOneTransfer(rig)) return fail("no transfer was sent");
            const Clock::time_point done = Clock::now();
            writing += written - start;
            completing += done - written;
            state.SetIterationTime(std::chrono::duration<double>(done - start).count());
            start = done;
        }
    });
    const double rounds = static_cast<double>(state.iterations());
    if (rounds > 0) {
        using Nanoseconds = std::chrono::duration<double, std::nano>;
        state.counters["write_fill_ns"] = Nanoseconds(writing).count() / rounds;
        state.counters["completion_ns"] = Nanoseconds(completing).count() / rounds;
    }
}
BENCHMARK(BM_PlaybackTransferRoundSplit)->UseManualTime();

// The round beside what it moves: a batch of rounds, then a batch of copies of the
// same 3,072 bytes, back to back so that both see the same load on a shared machine.
// `x_memcpy` is the round's time over the copy's: the figure to watch, where the
// absolute times drift with the machine (medians over the batches). An iteration is
// one batch.
void BM_PlaybackTransferRoundBesideMemcpy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    kaldrit_bench::SideBySide timings;
    RunPlayback(
        state,
        [&](PlaybackRig& rig, const std::vector<std::uint8_t>& frames, auto fail) {
            std::vector<std::uint8_t> copy(kMillisecondBytes);
            for (auto _ : state) {
                const Clock::time_point start = Clock::now();
                for (int i = 0; i < kBatch; ++i) {
                    if (!WriteOneMillisecond(rig, frames))
                        return fail("the write did not go through");
                    if (!CompleteOneTransfer(rig)) return fail("no transfer was sent");
                }
                const Clock::time_point roundsDone = Clock::now();
                for (int i = 0; i < kBatch; ++i) {
                    std::memcpy(copy.data(), frames.data(), kMillisecondBytes);
                    benchmark::DoNotOptimize(copy.data());
                    benchmark::ClobberMemory();
                }
                const Clock::time_point copiesDone = Clock::now();
                timings.Add(roundsDone - start, copiesDone - roundsDone);
                state.SetIterationTime(std::chrono::duration<double>(roundsDone - start).count());
            }
        },
        kBatch);
    timings.Report(state, "round", kBatch);
}
BENCHMARK(BM_PlaybackTransferRoundBesideMemcpy)->UseManualTime();

}  // namespace
