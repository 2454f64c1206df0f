// A pin's data as a driver sees it: the frames of its queue (one per KSSTREAM_HEADER
// of each IOCTL_KS_WRITE_STREAM or IOCTL_KS_READ_STREAM the client sent), stream
// pointers into them, the AND gate that lets processing happen, the pin flags that
// say how and when the framework calls the pin's Process, and the pin's power
// callbacks and reference clock.
//
// The leading edge is the pin's one stream pointer that walks the queue in order; a
// driver clones it to keep a frame after the leading edge moved on. A frame completes
// when the leading edge has left it and no clone holds it any more; an IRP completes
// with its last frame. Stream pointer calls run up to DISPATCH_LEVEL and never wait;
// they serialise on the pin's queue lock, which the driver never holds itself.
#pragma once

#include "platform/ks/ks.h"

// KSPIN_DESCRIPTOR_EX::Flags.
// Process runs at DISPATCH_LEVEL and must return there; otherwise at PASSIVE_LEVEL
// under the processing mutex.
inline constexpr ULONG KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING = 0x00000001;
inline constexpr ULONG KSPIN_FLAG_CRITICAL_PROCESSING = 0x00000002;
// Processing is urgent: deferred processing runs before anything else due.
inline constexpr ULONG KSPIN_FLAG_HYPERCRITICAL_PROCESSING = 0x00000004;
// Process never runs in the thread that queued a frame or asked for processing: it
// is deferred to the framework's own context.
inline constexpr ULONG KSPIN_FLAG_ASYNCHRONOUS_PROCESSING = 0x00000008;
// Every arriving frame asks for processing, not only one that lands on an empty
// leading edge.
inline constexpr ULONG KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL = 0x00000020;
// Process runs only in KSSTATE_RUN (otherwise in PAUSE as well).
inline constexpr ULONG KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY = 0x00010000;

// KSPIN_DESCRIPTOR_EX::InstancesPossible without a limit.
inline constexpr ULONG KSINSTANCE_INDETERMINATE = 0xFFFFFFFF;

// Where a stream pointer is in its frame: Count bytes in all, Remaining of them from
// Data on.
struct KSSTREAM_POINTER_OFFSET {
    UCHAR* Data;
    ULONG Count;
    ULONG Remaining;
};

struct KSSTREAM_POINTER {
    PVOID Context;  // a clone's context bytes (the size given to KsStreamPointerClone), else null
    PKSPIN Pin;
    KSSTREAM_HEADER* StreamHeader;      // the frame's header; null when it points at no frame
    KSSTREAM_POINTER_OFFSET* Offset;    // OffsetIn for a pin data flows into, else OffsetOut
    KSSTREAM_POINTER_OFFSET OffsetIn;   // the frame's DataUsed bytes (written data)
    KSSTREAM_POINTER_OFFSET OffsetOut;  // its FrameExtent bytes (a buffer to fill)
};
using PKSSTREAM_POINTER = KSSTREAM_POINTER*;

enum KSSTREAM_POINTER_STATE : ULONG {
    KSSTREAM_POINTER_STATE_UNLOCKED = 0,
    KSSTREAM_POINTER_STATE_LOCKED = 1,
};

// Called, at up to DISPATCH_LEVEL and once per clone, when the IRP of a frame the clone
// holds is cancelled or flushed; the driver deletes the clone.
using PFNKSSTREAMPOINTER = void (*)(PKSSTREAM_POINTER streamPointer);

// An AND gate: open while Count is above zero. Turning an input off that closes the
// gate turns off the input it feeds in NextGate.
struct KSGATE {
    LONG Count;
    KSGATE* NextGate;
};
using PKSGATE = KSGATE*;

// Up to DISPATCH_LEVEL.
void KsGateTurnInputOn(PKSGATE gate);
void KsGateTurnInputOff(PKSGATE gate);

// A reference clock a pin may be given; none in this system has one to give.
struct IKsReferenceClock {
    virtual ~IKsReferenceClock() = default;
    virtual LONGLONG GetTime() = 0;
    virtual void Release() = 0;
};

using PFNKSPINPOWER = void (*)(PKSPIN pin, DEVICE_POWER_STATE state);

// --- stream pointers, up to DISPATCH_LEVEL ------------------------------------------

// The leading edge, locked when asked; null when it points at no frame (the queue
// holds nothing past it). A locked leading edge is the driver's until it unlocks it.
PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE state);
// Unlocks; `eject` leaves the frame for the next one.
void KsStreamPointerUnlock(PKSSTREAM_POINTER streamPointer, BOOLEAN eject);
// Advances the locked pointer's offset (In for a pin data flows into, Out otherwise) by
// the delta; an output advance raises the header's DataUsed to the position reached. A
// frame used up moves the pointer to the next one; STATUS_DEVICE_NOT_READY when there is
// none (the pointer then points at no frame) or the pointer is not locked. `eject`
// leaves the frame even if bytes remain.
[[nodiscard]] NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER streamPointer, ULONG inDelta,
                                                     ULONG outDelta, BOOLEAN eject);
// A clone of a pointer at a frame, with `contextSize` zeroed bytes at its Context. It
// holds its frame until deleted. STATUS_INSUFFICIENT_RESOURCES when pool runs out;
// STATUS_INVALID_PARAMETER for a pointer at no frame.
[[nodiscard]] NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER streamPointer,
                                            PFNKSSTREAMPOINTER cancelCallback, ULONG contextSize,
                                            PKSSTREAM_POINTER* cloneStreamPointer);
// Deletes a clone; its frame completes if nothing else holds it.
void KsStreamPointerDelete(PKSSTREAM_POINTER streamPointer);
// The pin's clones, oldest first.
PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN pin);
PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER streamPointer);

// --- processing ------------------------------------------------------------------------

// Up to DISPATCH_LEVEL. Asks for the pin's Process: at once unless `asynchronous` or
// the pin's flags defer it; not while the gate is closed, the state does not allow
// it, or the processing mutex is held (then when it is released).
void KsPinAttemptProcessing(PKSPIN pin, BOOLEAN asynchronous);
// PASSIVE_LEVEL. Excludes the pin's Process.
void KsPinAcquireProcessingMutex(PKSPIN pin);
void KsPinReleaseProcessingMutex(PKSPIN pin);
// The pin's AND gate: processing happens while it is open.
PKSGATE KsPinGetAndGate(PKSPIN pin);

// PASSIVE_LEVEL. The pin's control mutex: its filter's.
void KsPinAcquireControl(PKSPIN pin);
void KsPinReleaseControl(PKSPIN pin);
PKSFILTER KsPinGetParentFilter(PKSPIN pin);

// PASSIVE_LEVEL. The reference clock the pin was given; STATUS_DEVICE_NOT_READY (and
// null) when it has none.
[[nodiscard]] NTSTATUS KsPinGetReferenceClockInterface(PKSPIN pin, IKsReferenceClock** interface);
// `sleep` is called as the device leaves D0, `wake` as it returns, with the new state.
void KsPinRegisterPowerCallbacks(PKSPIN pin, PFNKSPINPOWER sleep, PFNKSPINPOWER wake);
