// What a stream hands each endpoint engine it attaches: the ring the engine moves
// frames through, the spin lock that guards it, the stream's format, and the way back
// to the pin for a completed transfer. The engines know their stream only through this
// port, so the arrows go one way: stream -> engines -> port.
//
// The stream owns the port and lives longer than every attachment. The ring is
// replaced only by Reformat, with the engines stopped.
#pragma once

#include "driver/usb/stream_ring.h"
#include "platform/kernel/lock_guard.h"
#include "platform/kernel/ntddk.h"

struct IsoTransfer;

// One stream's format, as the pin set it and the alternate setting gives it.
struct StreamFormat {
    ULONG rate = 0;  // frames per second
    ULONG channels = 0;
    ULONG hostBits = 0;  // sample width on the pin's side
    // bBitResolution of the alternate setting; 0 when it gives none.
    ULONG deviceBits = 0;
    bool capture = false;

    // The sample width the ring and the wire carry: the setting's own, else the pin's.
    ULONG WireBits() const { return deviceBits != 0 ? deviceBits : hostBits; }
    ULONG DeviceBytesPerFrame() const { return WireBits() / 8 * channels; }
    // The ring holds 100 ms of playback or 20 ms of capture.
    ULONG RingFrames() const { return capture ? rate * 20 / 1000 : rate * 100 / 1000; }
};

class StreamPort {
  public:
    // Called for each completed transfer the pin asked to hear of; DISPATCH_LEVEL.
    using Completion = void (*)(PVOID owner, IsoTransfer* transfer);

    StreamPort(Completion completion, PVOID owner) : completion_(completion), owner_(owner) {
        KeInitializeSpinLock(&lock_);
    }
    StreamPort(const StreamPort&) = delete;
    StreamPort& operator=(const StreamPort&) = delete;

    const StreamFormat& Format() const { return format_; }
    // The ring's geometry (capacity, bytes per frame, widths); its frames only through
    // a Held ring or the host-side operations below.
    const StreamRing& Ring() const { return rings_[active_]; }

    // PASSIVE_LEVEL, engines stopped: keeps the alternate setting's bit resolution
    // for the next Reformat.
    void SetDeviceBits(ULONG deviceBits) { format_.deviceBits = deviceBits; }
    // PASSIVE_LEVEL, engines stopped: makes a ring for `format` (its deviceBits aside,
    // which SetDeviceBits gives) beside the current one and switches to it. On failure
    // the ring and format stay as they were.
    NTSTATUS Reformat(const StreamFormat& format) {
        StreamFormat next = format;
        next.deviceBits = format_.deviceBits;
        const ULONG spare = 1 - active_;
        const NTSTATUS status = rings_[spare].Allocate(
            next.RingFrames(), next.channels, next.WireBits(), next.hostBits,
            next.capture ? StreamDirection::kCapture : StreamDirection::kPlayback);
        if (!NT_SUCCESS(status)) return status;
        rings_[active_].Free();
        active_ = spare;
        format_ = next;
        return STATUS_SUCCESS;
    }

    // Holds the ring lock for a scope and gives the ring. Any IRQL up to DISPATCH_LEVEL.
    class Held {
      public:
        // Always inlined, as the guard it holds: the fill takes it once per transfer.
        [[gnu::always_inline]] explicit Held(StreamPort* port)
            : port_(port), guard_(&port->lock_) {}
        [[gnu::always_inline]] ~Held() {}
        StreamRing& Ring() const { return port_->rings_[port_->active_]; }
        // The host side's write under this hold: stores as many whole host frames as
        // fit and gives the host bytes taken.
        ULONG WriteHost(const void* bytes, ULONG length) const {
            const ULONG taken = Ring().WriteHost(bytes, length);
            port_->hostBytesWritten_ += taken;
            return taken;
        }

      private:
        StreamPort* port_;
        platform::AnyIrqlSpinLockGuard guard_;
    };

    // The host side; each takes the ring lock itself. Any IRQL up to DISPATCH_LEVEL.
    // Stores as many whole host frames as fit and gives the host bytes taken.
    ULONG WriteHost(const void* bytes, ULONG length) {
        Held held(this);
        return held.WriteHost(bytes, length);
    }
    // Takes up to `frames` capture frames, converted when `convert` is set; a null
    // `destination` discards them.
    ULONG ReadHost(void* destination, ULONG frames, bool convert) {
        Held held(this);
        return convert ? held.Ring().ReadHost(destination, frames)
                       : held.Ring().ReadDevice(destination, frames);
    }
    ULONG FramesQueued() {
        Held held(this);
        return held.Ring().FramesAvailable();
    }
    // Empties the ring and clears the count of host bytes written.
    void Reset() {
        Held held(this);
        held.Ring().Reset();
        hostBytesWritten_ = 0;
    }
    ULONGLONG HostBytesWritten() const { return hostBytesWritten_; }
    // Capture counts the client bytes queued for the ring to fill in the same count.
    void AddHostBytes(ULONG bytes) {
        Held held(this);
        hostBytesWritten_ += bytes;
    }
    // A client's position set rewrites the count.
    void SetHostBytesWritten(ULONGLONG bytes) {
        Held held(this);
        hostBytesWritten_ = bytes;
    }

    // A completed transfer back to the pin; DISPATCH_LEVEL.
    void Complete(IsoTransfer* transfer) const { completion_(owner_, transfer); }

  private:
    Completion completion_;
    PVOID owner_;
    StreamFormat format_;
    // A new format's ring is made beside the old one, so a failure keeps the old.
    StreamRing rings_[2];
    ULONG active_ = 0;
    KSPIN_LOCK lock_;  // guards the active ring's frames and hostBytesWritten_
    ULONGLONG hostBytesWritten_ = 0;
};
