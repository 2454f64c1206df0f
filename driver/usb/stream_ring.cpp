/*
 * Implements the ring declared in its header. Allocate checks the widths and byte counts, picks a
 * converter in the direction the data flows, and makes one buffer of capacity + 1 device-format
 * slots; Free gives it back and zeroes the geometry. Each public move clamps its count to
 * FramesAvailable or FreeFrames and hands off to Store or Take. Those split the copy at the
 * buffer's end into at most two Move calls, then advance W or R. Host-side moves pass the
 * converter and the host frame size; device-side moves pass no converter and the device frame
 * size.
 */
#include "driver/usb/stream_ring.h"

#include <cstring>

namespace {

// `index` moved on by `frames` slots, in 64 bits since the sum may exceed a ULONG. Every
// caller moves by at most the ring's capacity (what it holds or has room for), so the
// sum wraps at most once: a subtraction, where a division would cost more than the
// rest of a transfer's bookkeeping.
ULONG Advance(ULONG index, ULONG frames, ULONG slots) {
    const ULONGLONG moved = static_cast<ULONGLONG>(index) + frames;
    // Example: index 9, frames 3, slots 10 gives moved 12, which is at least 10, so the result is
    // 2.
    return static_cast<ULONG>(moved >= slots ? moved - slots : moved);
}

}  // namespace

StreamRing::StreamRing() = default;

StreamRing::~StreamRing() {
    Free();
}

NTSTATUS StreamRing::Allocate(ULONG frames, ULONG channels, ULONG deviceBits, ULONG hostBits,
                              StreamDirection direction) {
    // Freeing before any check means every early return below leaves the ring empty and without a
    // buffer.
    Free();
    if (frames == 0 || channels == 0 || deviceBits == 0 || hostBits == 0 || deviceBits % 8 != 0 ||
        hostBits % 8 != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Every byte count of the ring, a whole buffer's included, must fit a ULONG.
    const ULONGLONG slots = static_cast<ULONGLONG>(frames) + 1;
    const ULONGLONG deviceBytesPerFrame = static_cast<ULONGLONG>(channels) * (deviceBits / 8);
    const ULONGLONG hostBytesPerFrame = static_cast<ULONGLONG>(channels) * (hostBits / 8);
    constexpr ULONGLONG kMaxBytes = 0xFFFFFFFFull;
    // The limit is divided instead of the size multiplied, so the check cannot overflow. Example:
    // 48 kHz playback gives 4801 slots, and 8 bytes per frame is well under 0xFFFFFFFF / 4801.
    if (deviceBytesPerFrame > kMaxBytes / slots || hostBytesPerFrame > kMaxBytes / slots) {
        return STATUS_INVALID_PARAMETER;
    }

    const bool widthsDiffer = deviceBits != hostBits;
    SampleConverter converter = nullptr;
    if (widthsDiffer) {
        // Playback converts host width to device width as frames go in; capture converts device
        // width to host width as they come out.
        converter = direction == StreamDirection::kPlayback ? SelectConverter(hostBits, deviceBits)
                                                            : SelectConverter(deviceBits, hostBits);
        if (converter == nullptr) return STATUS_NOT_SUPPORTED;
    }

    // The buffer is sized in device bytes only, because host-format frames never sit in it.
    const SIZE_T bytes = static_cast<SIZE_T>(slots * deviceBytesPerFrame);
    buffer_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
    if (buffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    capacity_ = frames;
    channels_ = channels;
    deviceBytesPerFrame_ = static_cast<ULONG>(deviceBytesPerFrame);
    hostBytesPerFrame_ = static_cast<ULONG>(hostBytesPerFrame);
    converter_ = converter;
    widthsDiffer_ = widthsDiffer;
    direction_ = direction;
    Reset();
    return STATUS_SUCCESS;
}

void StreamRing::Free() {
    if (buffer_ != nullptr) ExFreePoolWithTag(buffer_, kPoolTag);
    buffer_ = nullptr;
    // With no slots both counts are 0, so nothing reaches the missing buffer.
    capacity_ = 0;
    channels_ = 0;
    deviceBytesPerFrame_ = 0;
    hostBytesPerFrame_ = 0;
    converter_ = nullptr;
    widthsDiffer_ = false;
    Reset();
}

void StreamRing::Reset() {
    readIndex_ = 0;
    writeIndex_ = 1;
}

ULONG StreamRing::WriteHost(const void* source, ULONG bytes) {
    if (direction_ != StreamDirection::kPlayback || hostBytesPerFrame_ == 0) return 0;
    // Integer division drops a trailing partial frame. Example: 10 bytes at 4 bytes per frame
    // gives 2 frames and returns 8.
    ULONG frames = bytes / hostBytesPerFrame_;
    const ULONG room = FreeFrames();
    if (frames > room) frames = room;
    Store(static_cast<const UCHAR*>(source), frames, hostBytesPerFrame_, converter_);
    return frames * hostBytesPerFrame_;
}

ULONG StreamRing::ReadHost(void* destination, ULONG frames) {
    if (direction_ != StreamDirection::kCapture) return 0;
    const ULONG available = FramesAvailable();
    if (frames > available) frames = available;
    Take(static_cast<UCHAR*>(destination), frames, hostBytesPerFrame_, converter_);
    return frames;
}

// There is no direction check here, unlike ReadHost: the port also calls this on a capture ring
// when its caller asks for no conversion.
ULONG StreamRing::ReadDevice(void* destination, ULONG frames) {
    const ULONG available = FramesAvailable();
    if (frames > available) frames = available;
    Take(static_cast<UCHAR*>(destination), frames, deviceBytesPerFrame_, nullptr);
    return frames;
}

ULONG StreamRing::WriteDevice(const void* source, ULONG frames) {
    const ULONG room = FreeFrames();
    if (frames > room) frames = room;
    Store(static_cast<const UCHAR*>(source), frames, deviceBytesPerFrame_, nullptr);
    return frames;
}

void StreamRing::Store(const UCHAR* source, ULONG frames, ULONG sourceBytesPerFrame,
                       SampleConverter converter) {
    if (frames == 0) return;
    const ULONG slots = capacity_ + 1;
    // Example: slots 10, W 8, frames 5 gives first 2 into slots 8 and 9, then 3 into slots 0 to 2,
    // and W ends at 3.
    const ULONG toEnd = slots - writeIndex_;
    const ULONG first = frames < toEnd ? frames : toEnd;
    Move(buffer_ + static_cast<SIZE_T>(writeIndex_) * deviceBytesPerFrame_, source, first,
         converter);
    if (frames > first) {
        // The source offset uses the caller's frame size, since host frames may be wider or
        // narrower than the device slots they fill.
        Move(buffer_, source + static_cast<SIZE_T>(first) * sourceBytesPerFrame, frames - first,
             converter);
    }
    writeIndex_ = Advance(writeIndex_, frames, slots);
}

void StreamRing::Take(UCHAR* destination, ULONG frames, ULONG destinationBytesPerFrame,
                      SampleConverter converter) {
    if (frames == 0) return;
    const ULONG slots = capacity_ + 1;
    // Reading starts one slot past R, because R holds the last frame already read.
    const ULONG start = Advance(readIndex_, 1, slots);
    if (destination != nullptr) {
        const ULONG toEnd = slots - start;
        const ULONG first = frames < toEnd ? frames : toEnd;
        Move(destination, buffer_ + static_cast<SIZE_T>(start) * deviceBytesPerFrame_, first,
             converter);
        if (frames > first) {
            Move(destination + static_cast<SIZE_T>(first) * destinationBytesPerFrame, buffer_,
                 frames - first, converter);
        }
    }
    readIndex_ = Advance(readIndex_, frames, slots);
}

void StreamRing::Move(void* destination, const void* source, ULONG frames,
                      SampleConverter converter) const {
    if (converter != nullptr) {
        // The converter takes a sample count, not bytes. The copy branch uses device bytes because
        // unconverted frames on both sides are in the device format.
        converter(destination, source, frames * channels_);
    } else {
        std::memcpy(destination, source, static_cast<SIZE_T>(frames) * deviceBytesPerFrame_);
    }
}
