// The stream ring of one open stream: L frames of audio in the device's sample
// format, held in L + 1 slots of non-paged pool. The host side (the pin) writes
// playback frames and reads capture frames, converted between the host's and the
// device's sample widths; the USB side (the fill step and the capture completion)
// moves frames in the device format unchanged.
//
// R is the slot of the last frame read and W the slot the next frame goes to; the
// frames waiting are R + 1 ... W - 1 (mod L + 1), so one slot always stays unused and
// W = R + 1 means empty, W = R full.
//
// Every operation after Allocate works on the buffer it made and allocates nothing,
// so the ring may be used at DISPATCH_LEVEL on the streaming path. The ring has no
// lock of its own: its owner's lock guards it, and outlives a ring replaced by a new
// format.
#pragma once

#include "driver/usb/sample_converter.h"
#include "platform/kernel/ntddk.h"

enum class StreamDirection { kPlayback, kCapture };

class StreamRing {
  public:
    // Ring buffers are data buffers: non-paged pool with this tag.
    static constexpr ULONG kPoolTag = PoolTag("Buac");

    // An empty ring without a buffer: every data operation moves nothing.
    StreamRing();
    ~StreamRing();
    StreamRing(const StreamRing&) = delete;
    StreamRing& operator=(const StreamRing&) = delete;

    // PASSIVE_LEVEL, ring not in use: replaces any buffer with one of `frames` + 1
    // slots of `channels` samples of `deviceBits`, with the host using `hostBits`,
    // and resets the ring. A playback ring converts host -> device on WriteHost, a
    // capture ring device -> host on ReadHost. STATUS_INVALID_PARAMETER for no frames,
    // no channels or a width that is not whole bytes; STATUS_NOT_SUPPORTED when the
    // widths differ and no converter exists between them (such a format cannot be
    // streamed, so it is refused when it is set rather than garbled later);
    // STATUS_INSUFFICIENT_RESOURCES when the pool has no room. On failure the ring
    // holds no buffer.
    NTSTATUS Allocate(ULONG frames, ULONG channels, ULONG deviceBits, ULONG hostBits,
                      StreamDirection direction);
    // PASSIVE_LEVEL, ring not in use: gives the buffer back to the pool.
    void Free();

    // Caller holds the ring lock: empties the ring (R = 0, W = 1).
    void Reset();
    // Caller holds the ring lock: frames waiting to be read.
    ULONG FramesAvailable() const {
        if (writeIndex_ > readIndex_) return writeIndex_ - readIndex_ - 1;
        return writeIndex_ + capacity_ - readIndex_;
    }
    // Caller holds the ring lock: frames that can still be written.
    ULONG FreeFrames() const {
        if (writeIndex_ < readIndex_) return readIndex_ - writeIndex_;
        if (writeIndex_ == readIndex_) return 0;
        return capacity_ - writeIndex_ + 1 + readIndex_;
    }

    // Caller holds the ring lock. Playback: stores as many whole host frames of
    // `source` as fit, in the device format, and gives the host bytes taken (the
    // frames that did not fit, and a partial frame, stay with the caller). A capture
    // ring takes nothing.
    ULONG WriteHost(const void* source, ULONG bytes);
    // Caller holds the ring lock. Capture: delivers up to `frames` of the oldest
    // frames in the host format and gives the count; with a null `destination` they
    // are discarded. A playback ring delivers nothing.
    ULONG ReadHost(void* destination, ULONG frames);

    // Caller holds the ring lock (the fill step holds it while it builds a transfer):
    // copies up to `frames` of the oldest frames, in the device format, and gives the
    // count.
    ULONG ReadDevice(void* destination, ULONG frames);
    // Caller holds the ring lock (capture completion): stores up to `frames` device
    // frames and gives the count. When the ring is full the frames that do not fit
    // are dropped, not the oldest ones: what the pin has not read yet stays intact
    // and in order, and the caller learns from the count what was lost.
    ULONG WriteDevice(const void* source, ULONG frames);

    ULONG Capacity() const { return capacity_; }  // L
    ULONG DeviceBytesPerFrame() const { return deviceBytesPerFrame_; }
    ULONG HostBytesPerFrame() const { return hostBytesPerFrame_; }
    bool WidthsDiffer() const { return widthsDiffer_; }
    StreamDirection Direction() const { return direction_; }

  private:
    // Moves `frames` frames of `sourceBytesPerFrame` bytes into the slots from W on, in
    // up to two pieces (the second from the start of the buffer), and advances W.
    void Store(const UCHAR* source, ULONG frames, ULONG sourceBytesPerFrame,
               SampleConverter converter);
    // Moves `frames` frames out of the slots after R, in up to two pieces, and advances
    // R; a null `destination` only advances R.
    void Take(UCHAR* destination, ULONG frames, ULONG destinationBytesPerFrame,
              SampleConverter converter);
    // One contiguous piece of `frames` frames through `converter` or, when the widths
    // are equal, a byte copy.
    void Move(void* destination, const void* source, ULONG frames, SampleConverter converter) const;

    UCHAR* buffer_ = nullptr;
    ULONG capacity_ = 0;  // L frames; the buffer has L + 1 slots
    ULONG readIndex_ = 0;
    ULONG writeIndex_ = 1;
    ULONG channels_ = 0;
    ULONG deviceBytesPerFrame_ = 0;
    ULONG hostBytesPerFrame_ = 0;
    SampleConverter converter_ = nullptr;  // host -> device (playback) or back (capture)
    bool widthsDiffer_ = false;
    StreamDirection direction_ = StreamDirection::kPlayback;
};
