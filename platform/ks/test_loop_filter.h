// A small KS driver for the pin tests: one filter (the device's own name, no
// reference string) with a render pin (data flows in, the standard or the looped
// interface) and a capture pin (data flows out), one instance each, both processing at
// DISPATCH_LEVEL. What is written to the render pin is read from the capture pin: the
// render pin clones each frame and moves on, and the clones' bytes are copied into the
// capture pin's frames; a clone is deleted once its bytes are all copied, so a written
// frame completes only then. A looped frame is copied over and over, its clone's
// context holding the offset. It records what the framework called. Test-only.
#pragma once

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/spin_lock.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_stream.h"
#include "platform/ks/test_held_mutexes.h"
#include "platform/sched/fiber.h"
#include "platform/sched/scheduler.h"

namespace platform::testing {

// Pool tag for the filter block and each pin's context record.
inline constexpr ULONG kLoopTag = PoolTag("TstL");
// Pin ids, which are also indexes into kPins.
inline constexpr ULONG kRenderPin = 0;
inline constexpr ULONG kCapturePin = 1;

// Filled only while Log() is set. A test reads it back and sets the last three fields to steer
// failures.
struct LoopLog {
    std::vector<std::string> calls;
    // "callback: mutexes" for each pin callback, the framework's mutexes it ran under.
    std::vector<std::string> held;
    // Each Process call: its pin's name, the IRQL and the thread it ran at.
    struct Run {
        std::string pin;
        KIRQL irql;
        std::string thread;
    };
    std::vector<Run> processRuns;
    bool lowerIrqlInProcess = false;  // a faulty capture Process that returns at PASSIVE_LEVEL
    // The default is outside KSSTATE's four states, so no transition fails until a test names one.
    KSSTATE failStateTo = static_cast<KSSTATE>(0xFF);  // SetDeviceState refuses this target
    // The render Process returns STATUS_SUCCESS this many times (then STATUS_PENDING);
    // ~0 for ever.
    ULONG renderSuccesses = 0;
};

// Per filter, in its bag; pins point at it.
struct LoopFilter {
    KSPIN_LOCK lock;  // the pins' stream pointers and the fields below
    // The open instance, or null before its Create and after its Close; Pump needs both pins.
    PKSPIN render;
    PKSPIN capture;
    PKSSTREAM_POINTER loopClone;  // the clone of a looped frame; context: offset in bytes
    // Starts at 0, so the first clone is numbered 1.
    ULONG sequence;               // clones made; each clone's context is its number
};

class LoopDriver {
  public:
    static LoopLog*& Log() {
        thread_local LoopLog* log = nullptr;
        return log;
    }
    static void Call(std::string what) {
        if (Log() != nullptr) Log()->calls.push_back(std::move(what));
    }
    static const char* Name(PKSPIN pin) { return pin->Id == kRenderPin ? "render" : "capture"; }
    static void Held(const std::string& what, PKSPIN pin) {
        if (Log() == nullptr) return;
        Log()->held.push_back(what + ": " +
                              HeldMutexes(KsGetDevice(pin), KsPinGetParentFilter(pin), pin));
    }
    // pin->Context points at a pool record that holds the LoopFilter pointer; PinCreate sets this
    // up, so FilterOf is valid only after Create.
    static LoopFilter& FilterOf(PKSPIN pin) { return **static_cast<LoopFilter**>(pin->Context); }

    static NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
        // Placement new on zeroed pool. With a null free routine, the bag frees the block as plain
        // pool.
        void* block = ExAllocatePoolZero(NonPagedPoolNx, sizeof(LoopFilter), kLoopTag);
        if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        auto* context = new (block) LoopFilter{};
        // The lock must be ready before any pin is created, since PinCreate takes it.
        KeInitializeSpinLock(&context->lock);
        // Under the control mutex the framework holds around Create.
        const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, nullptr);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(context, kLoopTag);
            return status;
        }
        filter->Context = context;
        return STATUS_SUCCESS;
    }

    // The channels, width and rate of a WAVEFORMATEX format against the audio range.
    static NTSTATUS SetDataFormat(PKSPIN pin, PKSDATAFORMAT, PVOID, const KSDATARANGE* range,
                                  const void*) {
        Call(std::string("SetDataFormat ") + Name(pin) +
             (pin->Context == KsPinGetParentFilter(pin)->Context ? " filter context" : " other"));
        Held("SetDataFormat", pin);
        const auto& audio = *reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
        // A format shorter than a KSDATAFORMAT plus a WAVEFORMATEX has no wave part to check.
        if (pin->ConnectionFormat->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
            return STATUS_NO_MATCH;
        }
        WAVEFORMATEX wave;
        // The WAVEFORMATEX follows the 64-byte KSDATAFORMAT header. memcpy reads it without
        // assuming alignment.
        std::memcpy(&wave, reinterpret_cast<const UCHAR*>(pin->ConnectionFormat) + 64, sizeof wave);
        // The channel count must equal the range's maximum: 2 channels, 24 bits at 48000 Hz
        // passes, while 1 channel or 96000 Hz gets STATUS_NO_MATCH.
        if (wave.nChannels != audio.MaximumChannels ||
            wave.wBitsPerSample < audio.MinimumBitsPerSample ||
            wave.wBitsPerSample > audio.MaximumBitsPerSample ||
            wave.nSamplesPerSec < audio.MinimumSampleFrequency ||
            wave.nSamplesPerSec > audio.MaximumSampleFrequency) {
            return STATUS_NO_MATCH;
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS PinCreate(PKSPIN pin, PIRP) {
        Call(std::string("Create ") + Name(pin));
        Held("Create", pin);
        // One pointer-sized record in the pin's bag, so it is freed with the pin.
        auto* record =
            static_cast<LoopFilter**>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(PVOID), kLoopTag));
        if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        const NTSTATUS status = KsAddItemToObjectBag(pin->Bag, record, nullptr);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(record, kLoopTag);
            return status;
        }
        // Until now pin->Context is the filter's context. Afterwards it points at the record that
        // FilterOf reads.
        auto* filter = static_cast<LoopFilter*>(pin->Context);
        *record = filter;
        pin->Context = record;
        KIRQL irql;
        // Published under the lock, because Pump and both Process callbacks read these pointers at
        // DISPATCH_LEVEL.
        KeAcquireSpinLock(&filter->lock, &irql);
        (pin->Id == kRenderPin ? filter->render : filter->capture) = pin;
        KeReleaseSpinLock(&filter->lock, irql);
        // Power serves as both the sleep and the wake callback.
        KsPinRegisterPowerCallbacks(pin, Power, Power);
        return STATUS_SUCCESS;
    }
    static NTSTATUS PinClose(PKSPIN pin, PIRP) {
        Call(std::string("Close ") + Name(pin));
        Held("Close", pin);
        LoopFilter& filter = FilterOf(pin);
        KIRQL irql;
        // Cleared under the lock, so Pump stops using this pin once Close runs.
        KeAcquireSpinLock(&filter.lock, &irql);
        (pin->Id == kRenderPin ? filter.render : filter.capture) = nullptr;
        KeReleaseSpinLock(&filter.lock, irql);
        return STATUS_SUCCESS;
    }
    static void Power(PKSPIN pin, DEVICE_POWER_STATE state) {
        Call(std::string(state == PowerDeviceD0 ? "wake " : "sleep ") + Name(pin));
        Held(state == PowerDeviceD0 ? "wake" : "sleep", pin);
    }

    // Deletes every clone of the pin; under the processing mutex.
    static void Flush(PKSPIN pin) {
        LoopFilter& filter = FilterOf(pin);
        // The processing mutex is taken first and the spin lock second, because waiting on a mutex
        // is not allowed once the spin lock has raised IRQL.
        KsPinAcquireProcessingMutex(pin);
        KIRQL irql;
        KeAcquireSpinLock(&filter.lock, &irql);
        // Deleting the first clone makes the next one first, so the loop ends when none remain.
        while (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin)) {
            KsStreamPointerDelete(clone);
        }
        // The looped clone was one of those deleted, so the pointer to it is cleared.
        if (pin->Id == kRenderPin) filter.loopClone = nullptr;
        KeReleaseSpinLock(&filter.lock, irql);
        KsPinReleaseProcessingMutex(pin);
    }

    static NTSTATUS SetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
        Call(std::string(Name(pin)) + " " + std::to_string(from) + ">" + std::to_string(to));
        Held("SetDeviceState", pin);
        // A target state chosen by the test fails before any other work.
        if (Log() != nullptr && Log()->failStateTo == to) return STATUS_UNSUCCESSFUL;
        // On leaving the stop state, a missing reference clock is logged as "no clock".
        if (from == KSSTATE_STOP) {
            IKsReferenceClock* clock = nullptr;
            if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock))) Call("no clock");
        }
        // Going from pause down to acquire drops every clone the pin holds.
        if (from == KSSTATE_PAUSE && to == KSSTATE_ACQUIRE) Flush(pin);
        return STATUS_SUCCESS;
    }
    static void Reset(PKSPIN pin) {
        Call(std::string("reset ") + Name(pin) + " " + std::to_string(pin->ResetState));
        // Only the beginning of a reset flushes.
        if (pin->ResetState == KSRESET_BEGIN) Flush(pin);
    }

    static void NoteRun(PKSPIN pin) {
        if (Log() == nullptr) return;
        Log()->processRuns.push_back(
            {Name(pin), KeGetCurrentIrql(), Scheduler::Current()->CurrentFiber()->Name()});
    }

    // Copies written bytes into read buffers while both are there. Under filter.lock.
    static void Pump(LoopFilter& filter) {
        if (filter.render == nullptr || filter.capture == nullptr) return;
        PKSSTREAM_POINTER target = nullptr;
        for (;;) {
            // Once a looped clone exists, it is the only source; otherwise the source is the
            // oldest render clone.
            PKSSTREAM_POINTER source = filter.loopClone
                                           ? filter.loopClone
                                           : KsPinGetFirstCloneStreamPointer(filter.render);
            if (source == nullptr) break;
            target =
                KsPinGetLeadingEdgeStreamPointer(filter.capture, KSSTREAM_POINTER_STATE_LOCKED);
            // With no capture frame to fill, the loop stops and the source stays as it is.
            if (target == nullptr) break;
            const UCHAR* from = source->Offset->Data;
            ULONG available = source->Offset->Remaining;
            auto* offset = static_cast<ULONG*>(source->Context);
            const bool looped = source == filter.loopClone;
            if (looped) {
                // An empty looped frame has nothing to repeat, and breaking here also keeps the
                // modulo below from dividing by zero.
                if (source->StreamHeader->DataUsed == 0) break;
                from = static_cast<const UCHAR*>(source->StreamHeader->Data) + *offset;
                // Looped data is read from the whole frame at the stored offset, not through the
                // clone's offsets, which never move.
                available = source->StreamHeader->DataUsed - *offset;
            }
            // Copies as much as both sides allow: 100 bytes left in the source and 64 in the
            // target copies 64, and the next pass puts the remaining 36 into a fresh target.
            const ULONG n = std::min(available, target->Offset->Remaining);
            std::memcpy(target->Offset->Data, from, n);
            // The offset wraps around the frame: at offset 80 of a 100-byte frame, at most 20
            // bytes are copied, and then the offset wraps to 0.
            if (looped) {
                *offset = (*offset + n) % source->StreamHeader->DataUsed;
            } else if (n == available) {
                // A clone whose bytes are all copied is deleted, and only then can its written
                // frame complete.
                KsStreamPointerDelete(source);
            } else {
                (void)KsStreamPointerAdvanceOffsets(source, n, 0, FALSE);
            }
            (void)KsStreamPointerAdvanceOffsets(target, 0, n, FALSE);
        }
        // The leading edge stays locked across passes and is unlocked once here. A null target
        // means the last lock attempt failed and nothing is held.
        if (target != nullptr) KsStreamPointerUnlock(target, FALSE);
    }

    static NTSTATUS RenderProcess(PKSPIN pin) {
        NoteRun(pin);
        LoopFilter& filter = FilterOf(pin);
        KIRQL irql;
        KeAcquireSpinLock(&filter.lock, &irql);
        // Each pass takes the next written frame at the leading edge.
        while (PKSSTREAM_POINTER leading =
                   KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED)) {
            // A frame counts as looped only if the pin was connected with the looped interface and
            // the frame carries the looped-data flag.
            const bool looped =
                pin->ConnectionInterface.Id == KSINTERFACE_STANDARD_LOOPED_STREAMING &&
                (leading->StreamHeader->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA);
            PKSSTREAM_POINTER clone = nullptr;
            // A second looped frame waits at the leading edge while one is still playing.
            if (looped && filter.loopClone != nullptr) {
                KsStreamPointerUnlock(leading, FALSE);
                break;
            }
            // Looped clones get no cancel callback. Other clones go through CloneCancelled if
            // their request is cancelled. Each clone carries one ULONG of context.
            if (!NT_SUCCESS(KsStreamPointerClone(leading, looped ? nullptr : CloneCancelled,
                                                 sizeof(ULONG), &clone))) {
                KsStreamPointerUnlock(leading, FALSE);
                break;
            }
            if (looped) {
                filter.loopClone = clone;  // its context is the offset, from 0
                *static_cast<ULONG*>(clone->Context) = 0;
                KsStreamPointerUnlock(leading, FALSE);
                // The looped frame is not advanced past, so the leading edge stays on it.
                break;
            }
            *static_cast<ULONG*>(clone->Context) = ++filter.sequence;
            // Each ordinary clone is numbered 1, 2, ... for the cancel log. Advancing past the
            // whole frame moves to the next one, and STATUS_DEVICE_NOT_READY ends the loop.
            if (KsStreamPointerAdvanceOffsets(leading, leading->Offset->Remaining, 0, FALSE) ==
                STATUS_DEVICE_NOT_READY) {
                break;
            }
        }
        // Pumps once with whatever clones now exist, still under the lock.
        Pump(filter);
        KeReleaseSpinLock(&filter.lock, irql);
        // With renderSuccesses at 3, three runs return STATUS_SUCCESS and later runs return
        // STATUS_PENDING; ~0 is never decremented.
        if (Log() != nullptr && Log()->renderSuccesses != 0) {
            if (Log()->renderSuccesses != ~0u) --Log()->renderSuccesses;
            return STATUS_SUCCESS;
        }
        return STATUS_PENDING;
    }

    // A written frame's request was cancelled before its bytes were all read.
    static void CloneCancelled(PKSSTREAM_POINTER clone) {
        // The number stored in the clone's context names it in the log.
        Call("clone " + std::to_string(*static_cast<ULONG*>(clone->Context)) + " cancelled");
        LoopFilter& filter = FilterOf(clone->Pin);
        KIRQL irql;
        KeAcquireSpinLock(&filter.lock, &irql);
        // Deleted under the filter lock, like every other use of the clones.
        KsStreamPointerDelete(clone);
        KeReleaseSpinLock(&filter.lock, irql);
    }

    static NTSTATUS CaptureProcess(PKSPIN pin) {
        NoteRun(pin);
        if (Log() != nullptr && Log()->lowerIrqlInProcess) KeLowerIrql(PASSIVE_LEVEL);
        LoopFilter& filter = FilterOf(pin);
        KIRQL irql;
        KeAcquireSpinLock(&filter.lock, &irql);
        Pump(filter);
        KeReleaseSpinLock(&filter.lock, irql);
        // Always pending; the capture pin is flagged for asynchronous processing.
        return STATUS_PENDING;
    }

    // The one range both pins share: 2 channels, 16 to 24 bits, 44100 to 48000 Hz.
    static constexpr KSDATARANGE_AUDIO kRange = {
        {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
        2,
        16,
        24,
        44100,
        48000};
    // const_cast because the descriptor takes a non-const pointer to the constexpr range.
    static inline const PKSDATARANGE kRanges[1] = {const_cast<KSDATARANGE*>(&kRange.DataRange)};
    // Render lists both interfaces; capture is given a count of 1, so it offers only the standard
    // one.
    static constexpr KSPIN_INTERFACE kInterfaces[2] = {
        {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0},
        {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_LOOPED_STREAMING, 0}};
    static constexpr KSPIN_DISPATCH kRenderDispatch = {
        PinCreate,      PinClose, RenderProcess, Reset,   SetDataFormat,
        SetDeviceState, nullptr,  nullptr,       nullptr, nullptr};
    static constexpr KSPIN_DISPATCH kCaptureDispatch = {
        PinCreate,      PinClose, CaptureProcess, Reset,   SetDataFormat,
        SetDeviceState, nullptr,  nullptr,        nullptr, nullptr};
    // Render processes on every arrival, and only in the run state; capture processes
    // asynchronously and hypercritically. Each pin allows one instance and processes at
    // DISPATCH_LEVEL.
    static inline const KSPIN_DESCRIPTOR_EX kPins[2] = {
        {&kRenderDispatch,
         nullptr,
         {2, kInterfaces, 0, nullptr, 1, kRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
          &KSCATEGORY_AUDIO, nullptr, 0, nullptr},
         KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL |
             KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY,
         1,
         0,
         nullptr,
         nullptr},
        {&kCaptureDispatch,
         nullptr,
         {1, kInterfaces, 0, nullptr, 1, kRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
          &KSCATEGORY_AUDIO, nullptr, 0, nullptr},
         KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_ASYNCHRONOUS_PROCESSING |
             KSPIN_FLAG_HYPERCRITICAL_PROCESSING,
         1,
         0,
         nullptr,
         nullptr},
    };
    static constexpr KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, nullptr, nullptr, nullptr};
    // No automation table, categories, nodes or connections.
    static inline const KSFILTER_DESCRIPTOR kFilter = {&kFilterDispatch,
                                                       nullptr,
                                                       KSFILTER_DESCRIPTOR_VERSION,
                                                       0,
                                                       nullptr,
                                                       2,
                                                       sizeof(KSPIN_DESCRIPTOR_EX),
                                                       kPins,
                                                       0,
                                                       nullptr,
                                                       0,
                                                       sizeof(KSNODE_DESCRIPTOR),
                                                       nullptr,
                                                       0,
                                                       nullptr,
                                                       nullptr};
    static inline const KSFILTER_DESCRIPTOR* const kFilters[1] = {&kFilter};
    // The device descriptor lists kFilter itself and has no dispatch, so no device callbacks run.
    static constexpr KSDEVICE_DESCRIPTOR kDevice = {nullptr, 1, kFilters,
                                                    KSDEVICE_DESCRIPTOR_VERSION, 0};
};

}  // namespace platform::testing
