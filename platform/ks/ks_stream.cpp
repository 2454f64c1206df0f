// A pin's queue of frames, its stream pointers and the processing the framework
// starts: stream IRPs become frames at arrival, the leading edge and clones hold them,
// and a frame completes when nothing holds it after the leading edge left it. An IRP
// completes, outside the queue lock, with its last frame.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/io/call_driver.h"
#include "platform/io/cancel.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/verifier.h"
#include "platform/ks/ks_object.h"
#include "platform/sched/scheduler.h"

namespace platform::ks {
namespace {

constexpr ULONG kStreamTag = PoolTag("KsSt");  // stream IRP records, stream pointers
// What a clone's context holds until its driver sets it.
constexpr UCHAR kUnsetContextFill = 0xC5;
// Process calls that may return STATUS_SUCCESS in a row before the verifier calls it a
// spin: each such return asks the framework to call again at once.
constexpr ULONG kSuccessesInARow = 10000;

StreamPointer* RecordOf(PKSSTREAM_POINTER pointer) {
    if (pointer == nullptr) VerifierViolation(Violation::kIoMisuse, "a null stream pointer");
    return reinterpret_cast<StreamPointer*>(pointer);
}

Pin* PinObject(PKSPIN pin, const char* what) {
    ObjectHeader* header = HeaderOf(pin, what);
    if (header->type != ObjectType::kPin) {
        VerifierViolation(Violation::kIoMisuse,
                          std::string(what) + " of a KS object that is no pin");
    }
    return CONTAINING_RECORD(header, Pin, base.header);
}

bool FlowsIn(const Pin* pin) {
    return pin->base.object.DataFlow == KSPIN_DATAFLOW_IN;
}

// Points `pointer` at the start of `frame` (or at none), holding it.
void Place(StreamPointer* pointer, Frame* frame) {
    pointer->frame = frame;
    KSSTREAM_POINTER& p = pointer->pointer;
    if (frame == nullptr) {
        p.StreamHeader = nullptr;
        p.OffsetIn = {};
        p.OffsetOut = {};
        return;
    }
    ++frame->holders;
    KSSTREAM_HEADER* header = frame->header;
    p.StreamHeader = header;
    p.OffsetIn = {static_cast<UCHAR*>(header->Data), header->DataUsed, header->DataUsed};
    p.OffsetOut = {static_cast<UCHAR*>(header->Data), header->FrameExtent, header->FrameExtent};
}

// Under the queue lock: a frame done with leaves the queue; its IRP, when that was its
// last frame, goes onto `done` to be completed once the lock is released.
void Settle(Pin* pin, Frame* frame, LIST_ENTRY* done) {
    if (!frame->passed || frame->holders != 0) return;
    RemoveEntryList(&frame->link);
    InitializeListHead(&frame->link);
    StreamIrp* owner = frame->owner;
    if (--owner->framesLeft != 0) return;
    RemoveEntryList(&owner->link);
    InsertTailList(done, &owner->link);
    (void)pin;
}

// Under the queue lock: lets go of the pointer's frame.
void LetGo(Pin* pin, StreamPointer* pointer, LIST_ENTRY* done) {
    Frame* frame = pointer->frame;
    if (frame == nullptr) return;
    --frame->holders;
    pointer->frame = nullptr;
    Settle(pin, frame, done);
}

// The first frame after `frame` (from the queue's start when null) the leading edge has
// not passed.
Frame* NextUnpassed(Pin* pin, Frame* frame) {
    LIST_ENTRY* link = frame == nullptr ? pin->queue.Flink : frame->link.Flink;
    for (; link != &pin->queue; link = link->Flink) {
        Frame* next = CONTAINING_RECORD(link, Frame, link);
        if (!next->passed) return next;
    }
    return nullptr;
}

// Under the queue lock: the leading edge leaves its frame for the next unpassed one.
void MoveLeadingEdge(Pin* pin, LIST_ENTRY* done) {
    Frame* frame = pin->leading.frame;
    Frame* next = NextUnpassed(pin, frame);
    frame->passed = true;
    LetGo(pin, &pin->leading, done);
    Place(&pin->leading, next);
    if (next == nullptr) pin->leading.locked = false;
}

// Completes the IRPs on `done`; no lock held.
void CompleteDone(LIST_ENTRY* done) {
    while (!IsListEmpty(done)) {
        StreamIrp* record = CONTAINING_RECORD(RemoveHeadList(done), StreamIrp, link);
        PIRP irp = record->irp;
        // A cancel routine that runs now finds the IRP in no pin's list and leaves it.
        (void)IoSetCancelRoutine(irp, nullptr);
        irp->IoStatus.Status = record->status;
        irp->IoStatus.Information =
            IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
        ExFreePoolWithTag(record, kStreamTag);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Under the queue lock: every frame of `record` not held and not under a locked leading
// edge is passed; the rest follow as they are let go.
void CancelFrames(Pin* pin, StreamIrp* record, LIST_ENTRY* done) {
    record->status = STATUS_CANCELLED;
    Frame* frames = record->Frames();
    for (ULONG i = 0; i < record->frameCount; ++i) {
        Frame* frame = &frames[i];
        if (frame->passed) continue;
        if (pin->leading.frame == frame) {
            if (pin->leading.locked) continue;  // the driver works on it: when unlocked
            MoveLeadingEdge(pin, done);
            continue;
        }
        frame->passed = true;
        Settle(pin, frame, done);
    }
}

// Tells the driver, through each clone's cancel callback, of clones whose frames were
// cancelled; the driver deletes them. No lock held: the callback takes the driver's.
void TellCancelledClones(Pin* pin) {
    for (;;) {
        StreamPointer* found = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&pin->queueLock, &irql);
        for (LIST_ENTRY* link = pin->clones.Flink; link != &pin->clones; link = link->Flink) {
            StreamPointer* clone = CONTAINING_RECORD(link, StreamPointer, link);
            if (clone->cancel != nullptr && !clone->cancelCalled && clone->frame != nullptr &&
                clone->frame->owner->status == STATUS_CANCELLED) {
                clone->cancelCalled = true;
                found = clone;
                break;
            }
        }
        KeReleaseSpinLock(&pin->queueLock, irql);
        if (found == nullptr) return;
        found->cancel(&found->pointer);
    }
}

void CancelStreamIrp(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Pin* pin = PinOfIrp(irp);
    if (pin == nullptr) return;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    for (LIST_ENTRY* link = pin->irps.Flink; link != &pin->irps; link = link->Flink) {
        StreamIrp* record = CONTAINING_RECORD(link, StreamIrp, link);
        if (record->irp == irp) {
            CancelFrames(pin, record, &done);
            break;
        }
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    CompleteDone(&done);
    TellCancelledClones(pin);
}

// Under the queue lock.
bool StateAllowsProcessing(const Pin* pin) {
    const KSPIN& object = pin->base.object;
    if (pin->removed) return false;
    if (object.DeviceState == KSSTATE_RUN) return true;
    return object.DeviceState == KSSTATE_PAUSE &&
           (object.Descriptor->Flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) == 0;
}

bool MayProcess(const Pin* pin) {
    return StateAllowsProcessing(pin) && pin->gate.Count > 0;
}

// Calls the driver's Process once, at the level its flags ask for; gives its status.
NTSTATUS CallProcess(Pin* pin) {
    KSPIN& object = pin->base.object;
    const KSPIN_DISPATCH* dispatch = object.Descriptor->Dispatch;
    if (dispatch == nullptr || dispatch->Process == nullptr) return STATUS_PENDING;
    if (object.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const NTSTATUS status = dispatch->Process(&object);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
            VerifierViolation(Violation::kIrqlMisuse,
                              "a pin's dispatch-level Process returned at " +
                                  std::string(IrqlName(KeGetCurrentIrql())));
        }
        KeLowerIrql(old);
        return status;
    }
    return dispatch->Process(&object);
}

// Runs Process while it is asked for; `processing` is already set. The processing
// mutex is held around a passive-level Process. A Process that returns STATUS_SUCCESS
// is called again at once, as Windows does: one that makes no progress spins, which the
// verifier reports rather than hang.
void RunProcessing(Pin* pin) {
    const bool passive =
        (pin->base.object.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) == 0;
    ULONG successes = 0;
    for (;;) {
        if (passive) {
            (void)KeWaitForSingleObject(&pin->processingMutex, Executive, KernelMode, FALSE,
                                        nullptr);
        }
        const bool succeeded = CallProcess(pin) == STATUS_SUCCESS;
        if (passive) KeReleaseMutex(&pin->processingMutex, FALSE);
        successes = succeeded ? successes + 1 : 0;
        if (successes > kSuccessesInARow) {
            VerifierViolation(Violation::kIoMisuse,
                              "a pin's Process returned STATUS_SUCCESS " +
                                  std::to_string(successes) +
                                  " times in a row: it is called again at once each time");
        }
        KIRQL irql;
        KeAcquireSpinLock(&pin->queueLock, &irql);
        const bool again = (pin->again || succeeded) && MayProcess(pin) && !pin->processingHeld;
        pin->again = false;
        if (!again) pin->processing = false;
        KeReleaseSpinLock(&pin->queueLock, irql);
        if (!again) return;
    }
}

void Defer(Pin* pin);

// The one way processing starts: now, deferred, or noted for whoever runs or holds it.
void Attempt(Pin* pin, bool asynchronous) {
    const ULONG flags = pin->base.object.Descriptor->Flags;
    const bool passive = (flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) == 0;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    if (!MayProcess(pin)) {
        KeReleaseSpinLock(&pin->queueLock, irql);
        return;
    }
    if (pin->processing || pin->processingHeld) {
        pin->again = true;
        KeReleaseSpinLock(&pin->queueLock, irql);
        return;
    }
    // A passive-level Process cannot run from above PASSIVE_LEVEL: irql is the caller's.
    if (asynchronous || (flags & KSPIN_FLAG_ASYNCHRONOUS_PROCESSING) ||
        (passive && irql != PASSIVE_LEVEL)) {
        const bool start = !pin->deferred && !pin->closing;
        if (start) {
            pin->deferred = true;
            KeClearEvent(&pin->deferredIdle);
        }
        KeReleaseSpinLock(&pin->queueLock, irql);
        if (start) Defer(pin);
        return;
    }
    pin->processing = true;
    KeReleaseSpinLock(&pin->queueLock, irql);
    RunProcessing(pin);
}

// Deferred processing runs in a thread of the framework's, at PASSIVE_LEVEL. Nothing
// joins it (StopDeferredProcessing waits for deferredIdle), so it goes when it ends;
// the scheduler reuses its stack for the next one.
void Defer(Pin* pin) {
    Kernel::Current().scheduler().SpawnDetached("ks processing", [pin] {
        KIRQL irql;
        KeAcquireSpinLock(&pin->queueLock, &irql);
        pin->deferred = false;
        const bool run =
            !pin->closing && MayProcess(pin) && !pin->processing && !pin->processingHeld;
        if (!run && MayProcess(pin) && !pin->closing) pin->again = true;
        if (run) pin->processing = true;
        KeReleaseSpinLock(&pin->queueLock, irql);
        if (run) RunProcessing(pin);
        KeSetEvent(&pin->deferredIdle, IO_NO_INCREMENT, FALSE);
    });
}

// The headers of a stream IRP's output buffer: each at least a KSSTREAM_HEADER, within
// the buffer, with no more data than its frame holds. Gives the count, 0 when bad.
ULONG CountHeaders(UCHAR* buffer, ULONG length) {
    ULONG count = 0;
    ULONG at = 0;
    while (at < length) {
        if (length - at < sizeof(KSSTREAM_HEADER)) return 0;
        KSSTREAM_HEADER header;
        std::memcpy(&header, buffer + at, sizeof header);
        if (header.Size < sizeof(KSSTREAM_HEADER) || header.Size % 8 != 0 ||
            header.Size > length - at || header.DataUsed > header.FrameExtent ||
            (header.FrameExtent != 0 && header.Data == nullptr)) {
            return 0;
        }
        at += header.Size;
        ++count;
    }
    return count;
}

}  // namespace

void InitializeQueue(Pin* pin) {
    KeInitializeSpinLock(&pin->queueLock);
    InitializeListHead(&pin->queue);
    InitializeListHead(&pin->irps);
    InitializeListHead(&pin->clones);
    pin->leading = {};
    pin->leading.pin = pin;
    pin->leading.pointer.Pin = &pin->base.object;
    pin->leading.pointer.Offset =
        FlowsIn(pin) ? &pin->leading.pointer.OffsetIn : &pin->leading.pointer.OffsetOut;
    InitializeListHead(&pin->leading.link);
    pin->gate = {1, nullptr};
    KeInitializeMutex(&pin->processingMutex, 0);
    KeInitializeEvent(&pin->deferredIdle, NotificationEvent, TRUE);
}

NTSTATUS QueueStreamIrp(Pin* pin, PIRP irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    const ULONG length = location->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->UserBuffer);
    KSPIN& object = pin->base.object;
    irp->IoStatus.Information = 0;
    if ((code == IOCTL_KS_WRITE_STREAM) != FlowsIn(pin)) return STATUS_INVALID_DEVICE_REQUEST;
    if (pin->removed) return STATUS_DEVICE_REMOVED;
    if (object.DeviceState == KSSTATE_STOP) return STATUS_INVALID_DEVICE_REQUEST;
    // Between a reset's beginning and its end the queue takes nothing.
    if (object.ResetState == KSRESET_BEGIN) return STATUS_DEVICE_NOT_READY;
    if (buffer == nullptr || length == 0) return STATUS_INVALID_BUFFER_SIZE;
    const ULONG count = CountHeaders(buffer, length);
    if (count == 0) return STATUS_INVALID_PARAMETER;

    auto* record = static_cast<StreamIrp*>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(StreamIrp) + count * sizeof(Frame), kStreamTag));
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->irp = irp;
    record->framesLeft = count;
    record->frameCount = count;
    record->status = STATUS_SUCCESS;
    Frame* frames = record->Frames();
    ULONG at = 0;
    for (ULONG i = 0; i < count; ++i) {
        auto* header = reinterpret_cast<KSSTREAM_HEADER*>(buffer + at);
        at += header->Size;
        // A buffer to fill starts empty.
        if (!FlowsIn(pin)) header->DataUsed = 0;
        frames[i] = {{}, record, header, 0, false};
    }

    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    const bool edgeWasEmpty = pin->leading.frame == nullptr;
    InsertTailList(&pin->irps, &record->link);
    for (ULONG i = 0; i < count; ++i) InsertTailList(&pin->queue, &frames[i].link);
    if (edgeWasEmpty) Place(&pin->leading, NextUnpassed(pin, nullptr));
    (void)IoSetCancelRoutine(irp, CancelStreamIrp);
    const bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
    LIST_ENTRY done;
    InitializeListHead(&done);
    if (cancelled) CancelFrames(pin, record, &done);
    KeReleaseSpinLock(&pin->queueLock, irql);
    CompleteDone(&done);

    if (edgeWasEmpty ||
        (object.Descriptor->Flags & KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL)) {
        Attempt(pin, false);
    }
    return STATUS_PENDING;
}

void FlushQueue(Pin* pin) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    pin->leading.locked = false;
    for (LIST_ENTRY* link = pin->irps.Flink; link != &pin->irps;) {
        StreamIrp* record = CONTAINING_RECORD(link, StreamIrp, link);
        link = link->Flink;  // the record may move to `done`
        CancelFrames(pin, record, &done);
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    CompleteDone(&done);
    TellCancelledClones(pin);
}

void ProcessingMayStart(Pin* pin) {
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    const bool frames = pin->leading.frame != nullptr;
    KeReleaseSpinLock(&pin->queueLock, irql);
    if (frames) Attempt(pin, false);
}

void StopDeferredProcessing(Pin* pin) {
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    pin->closing = true;
    KeReleaseSpinLock(&pin->queueLock, irql);
    (void)KeWaitForSingleObject(&pin->deferredIdle, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace platform::ks

using platform::ks::Frame;
using platform::ks::Pin;
using platform::ks::StreamPointer;

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN object, KSSTREAM_POINTER_STATE state) {
    Pin* pin = platform::ks::PinObject(object, "KsPinGetLeadingEdgeStreamPointer");
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    PKSSTREAM_POINTER result = nullptr;
    if (pin->leading.frame != nullptr) {
        pin->leading.locked = state == KSSTREAM_POINTER_STATE_LOCKED;
        result = &pin->leading.pointer;
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    return result;
}

void KsStreamPointerUnlock(PKSSTREAM_POINTER streamPointer, BOOLEAN eject) {
    StreamPointer* pointer = platform::ks::RecordOf(streamPointer);
    Pin* pin = pointer->pin;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    pointer->locked = false;
    if (pointer->frame != nullptr) {
        // A frame cancelled while the driver had it locked goes now.
        const bool cancelled = pointer->frame->owner->status == STATUS_CANCELLED;
        if (eject || (cancelled && !pointer->clone)) {
            if (pointer->clone) {
                platform::ks::LetGo(pin, pointer, &done);
            } else {
                platform::ks::MoveLeadingEdge(pin, &done);
            }
        }
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    platform::ks::CompleteDone(&done);
}

NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER streamPointer, ULONG inDelta,
                                       ULONG outDelta, BOOLEAN eject) {
    StreamPointer* pointer = platform::ks::RecordOf(streamPointer);
    Pin* pin = pointer->pin;
    const bool in = platform::ks::FlowsIn(pin);
    const ULONG delta = in ? inDelta : outDelta;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    if (pointer->frame == nullptr || !pointer->locked) {
        status = STATUS_DEVICE_NOT_READY;
    } else {
        KSSTREAM_POINTER_OFFSET& offset = *streamPointer->Offset;
        if (delta > offset.Remaining) {
            KeReleaseSpinLock(&pin->queueLock, irql);
            platform::VerifierViolation(platform::Violation::kIoMisuse,
                                        "a stream pointer advanced past the end of its frame");
        }
        offset.Data += delta;
        offset.Remaining -= delta;
        // A buffer holds data up to the furthest point any of its pointers reached: a
        // leading edge that passed the frame and clones that fill it later agree.
        KSSTREAM_HEADER* header = pointer->frame->header;
        if (!in && offset.Count - offset.Remaining > header->DataUsed) {
            header->DataUsed = offset.Count - offset.Remaining;
        }
        if (offset.Remaining == 0 || eject) {
            if (pointer->clone) {
                Frame* next = pointer->frame->link.Flink == &pin->queue
                                  ? nullptr
                                  : CONTAINING_RECORD(pointer->frame->link.Flink, Frame, link);
                platform::ks::LetGo(pin, pointer, &done);
                platform::ks::Place(pointer, next);
            } else {
                platform::ks::MoveLeadingEdge(pin, &done);
            }
            if (pointer->frame == nullptr) status = STATUS_DEVICE_NOT_READY;
        }
    }
    KeReleaseSpinLock(&pin->queueLock, irql);
    platform::ks::CompleteDone(&done);
    return status;
}

NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER streamPointer, PFNKSSTREAMPOINTER cancelCallback,
                              ULONG contextSize, PKSSTREAM_POINTER* cloneStreamPointer) {
    StreamPointer* source = platform::ks::RecordOf(streamPointer);
    Pin* pin = source->pin;
    *cloneStreamPointer = nullptr;
    void* block = ExAllocatePoolZero(NonPagedPoolNx, sizeof(StreamPointer) + contextSize,
                                     platform::ks::kStreamTag);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* clone = new (block) StreamPointer{};
    // Windows promises nothing of a clone's context: the verifier's fill shows a driver
    // that reads it before setting it.
    std::memset(clone + 1, platform::ks::kUnsetContextFill, contextSize);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    if (source->frame == nullptr) {
        KeReleaseSpinLock(&pin->queueLock, irql);
        ExFreePoolWithTag(block, platform::ks::kStreamTag);
        return STATUS_INVALID_PARAMETER;
    }
    clone->pointer = source->pointer;
    clone->pointer.Offset =
        platform::ks::FlowsIn(pin) ? &clone->pointer.OffsetIn : &clone->pointer.OffsetOut;
    clone->pointer.Context = contextSize == 0 ? nullptr : clone + 1;
    clone->pin = pin;
    clone->frame = source->frame;
    ++clone->frame->holders;
    clone->cancel = cancelCallback;
    clone->locked = true;
    clone->clone = true;
    InsertTailList(&pin->clones, &clone->link);
    KeReleaseSpinLock(&pin->queueLock, irql);
    *cloneStreamPointer = &clone->pointer;
    return STATUS_SUCCESS;
}

void KsStreamPointerDelete(PKSSTREAM_POINTER streamPointer) {
    StreamPointer* pointer = platform::ks::RecordOf(streamPointer);
    if (!pointer->clone) {
        platform::VerifierViolation(platform::Violation::kIoMisuse,
                                    "KsStreamPointerDelete of a leading edge");
    }
    Pin* pin = pointer->pin;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    RemoveEntryList(&pointer->link);
    platform::ks::LetGo(pin, pointer, &done);
    KeReleaseSpinLock(&pin->queueLock, irql);
    pointer->~StreamPointer();
    ExFreePoolWithTag(pointer, platform::ks::kStreamTag);
    platform::ks::CompleteDone(&done);
}

PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN object) {
    Pin* pin = platform::ks::PinObject(object, "KsPinGetFirstCloneStreamPointer");
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    PKSSTREAM_POINTER first =
        IsListEmpty(&pin->clones)
            ? nullptr
            : &CONTAINING_RECORD(pin->clones.Flink, StreamPointer, link)->pointer;
    KeReleaseSpinLock(&pin->queueLock, irql);
    return first;
}

PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER streamPointer) {
    StreamPointer* pointer = platform::ks::RecordOf(streamPointer);
    Pin* pin = pointer->pin;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    PKSSTREAM_POINTER next =
        pointer->link.Flink == &pin->clones
            ? nullptr
            : &CONTAINING_RECORD(pointer->link.Flink, StreamPointer, link)->pointer;
    KeReleaseSpinLock(&pin->queueLock, irql);
    return next;
}

void KsPinAttemptProcessing(PKSPIN object, BOOLEAN asynchronous) {
    platform::ks::Attempt(platform::ks::PinObject(object, "KsPinAttemptProcessing"), asynchronous);
}

namespace platform::ks {

void HoldProcessing(Pin* pin) {
    (void)KeWaitForSingleObject(&pin->processingMutex, Executive, KernelMode, FALSE, nullptr);
    // A dispatch-level Process runs without the mutex: wait until it is done.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&pin->queueLock, &irql);
        const bool busy = pin->processing;
        if (!busy) pin->processingHeld = true;
        KeReleaseSpinLock(&pin->queueLock, irql);
        if (!busy) return;
        LARGE_INTEGER tick{.QuadPart = -1};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
}

void ReleaseProcessing(Pin* pin) {
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    pin->processingHeld = false;
    const bool again = std::exchange(pin->again, false);
    KeReleaseSpinLock(&pin->queueLock, irql);
    KeReleaseMutex(&pin->processingMutex, FALSE);
    if (again) Attempt(pin, false);
}

}  // namespace platform::ks

void KsPinAcquireProcessingMutex(PKSPIN object) {
    Pin* pin = platform::ks::PinObject(object, "KsPinAcquireProcessingMutex");
    const platform::Scheduler* scheduler = platform::Scheduler::Current();
    if (scheduler != nullptr && pin->processingMutex.owner == scheduler->CurrentFiber()) {
        platform::VerifierViolation(
            platform::Violation::kIoMisuse,
            "KsPinAcquireProcessingMutex by the thread that holds it; the framework holds the "
            "processing mutex around the pin's sleep and wake callbacks and a passive-level "
            "Process");
    }
    platform::ks::HoldProcessing(pin);
}

void KsPinReleaseProcessingMutex(PKSPIN object) {
    platform::ks::ReleaseProcessing(platform::ks::PinObject(object, "KsPinReleaseProcessingMutex"));
}

PKSGATE KsPinGetAndGate(PKSPIN object) {
    return &platform::ks::PinObject(object, "KsPinGetAndGate")->gate;
}

void KsGateTurnInputOn(PKSGATE gate) {
    while (gate != nullptr && InterlockedIncrement(&gate->Count) == 1) gate = gate->NextGate;
}

void KsGateTurnInputOff(PKSGATE gate) {
    while (gate != nullptr && InterlockedDecrement(&gate->Count) == 0) gate = gate->NextGate;
}
