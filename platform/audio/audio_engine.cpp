/*
 * Drives one kernel-streaming pin from the calling thread. Open opens the filter, creates the pin
 * from MakeAudioPinRequest and builds the Slot ring, one period per buffer. SetState runs the pin,
 * and Pump keeps each Slot's overlapped read or write request outstanding: `oldest_` walks the
 * ring in queue order, and Recycle collects an ended request, passes capture data to the sink and
 * sends the slot again. A looped render instead gets a single buffer, sent on the first Pump.
 * Close ends the pin handle and then waits on every queued slot's event before the slots and their
 * buffers are freed.
 */
#include "platform/audio/audio_engine.h"

#include <cstring>

#include "platform/ks/ks_property.h"
#include "platform/ks/ksuser.h"
#include "platform/win32/windows.h"

namespace platform::audio {

// One buffer the engine keeps queued on the pin, with its request.
struct AudioEngine::Slot {
    // header.Data points into this storage from Send on, so it must not be resized or freed while
    // the slot is queued.
    std::vector<BYTE> data;
    KSSTREAM_HEADER header{};
    // Carries the event the pin signals when the request ends. Ended polls it, and Close waits on
    // it.
    OVERLAPPED overlapped{};
    // True from Send until Recycle takes the result. Pump uses it to tell a slot in flight from an
    // idle one, and Close uses it to know which events to wait for.
    bool queued = false;

    explicit Slot(std::size_t bytes) : data(bytes) {
        // Manual reset, so the event stays signalled after Ended has polled it, until Send resets
        // it for the next request.
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Slot() { CloseHandle(overlapped.hEvent); }
    // A zero timeout only polls: the request's result stays for GetOverlappedResult to collect.
    bool Ended() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
};

namespace {

// Sends a KSPROPERTY of `set` and `id` with `flags` through IOCTL_KS_PROPERTY. `data` is the
// output buffer for gets and sets alike, and the BOOL result becomes ERROR_SUCCESS or the thread's
// last error.
DWORD Property(HANDLE pin, const GUID& set, ULONG id, ULONG flags, void* data, DWORD bytes) {
    KSPROPERTY property = {set, id, flags};
    DWORD returned = 0;
    return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof property, data, bytes,
                           &returned, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
}

}  // namespace

AudioPinRequest MakeAudioPinRequest(ULONG pinId, const EngineFormat& format, bool looped) {
    AudioPinRequest request = {};
    request.connect.Interface = {
        KSINTERFACESETID_Standard,
        looped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING, 0};
    request.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    request.connect.PinId = pinId;
    request.connect.Priority = {KSPRIORITY_NORMAL, 1};
    // FormatSize covers the whole extensible structure, since the wave format follows the
    // KSDATAFORMAT header.
    request.format.DataFormat = {sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE),
                                 0,
                                 0,
                                 0,
                                 KSDATAFORMAT_TYPE_AUDIO,
                                 KSDATAFORMAT_SUBTYPE_PCM,
                                 KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    // Bytes per frame: 2 channels of 24 bits give 2 * 3 = 6, so 48000 Hz gives 288000 bytes a
    // second.
    const auto block = static_cast<WORD>(format.channels * (format.bits / 8));
    request.format.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE,
                                           format.channels,
                                           format.rateHz,
                                           format.rateHz * block,
                                           block,
                                           format.bits,
                                           sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)};
    request.format.WaveFormatExt.Samples.wValidBitsPerSample = format.bits;
    // Front left and right for stereo, front centre for mono.
    request.format.WaveFormatExt.dwChannelMask = format.channels == 2 ? 3 : 4;
    request.format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return request;
}

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine() {
    Close();
}

DWORD AudioEngine::Open(const std::string& filterPath, ULONG pinId, const EngineFormat& format,
                        bool capture, bool looped) {
    Close();
    capture_ = capture;
    // Looping is for render only; a capture pin always streams.
    looped_ = looped && !capture;
    filter_ = CreateFileA(filterPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (filter_ == INVALID_HANDLE_VALUE) return GetLastError();

    blockAlign_ = std::size_t{format.channels} * (format.bits / 8);
    const AudioPinRequest request = MakeAudioPinRequest(pinId, format, looped_);
    const DWORD error = KsCreatePin(filter_, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin_);
    if (error != ERROR_SUCCESS) {
        // Set back before Close, so Close releases only the filter.
        pin_ = INVALID_HANDLE_VALUE;
        Close();
        return error;
    }
    // Multiplying before dividing keeps whole frames: 48000 * 10 / 1000 = 480 frames, times 6
    // bytes = 2880 bytes a buffer.
    periodBytes_ = std::size_t{format.rateHz} * kPeriodMilliseconds / 1000 * blockAlign_;
    slots_.clear();
    if (looped_) {
        // The one looped slot starts empty; the first Pump sizes it to loopFrames_ frames.
        slots_.push_back(std::make_unique<Slot>(0));
    } else {
        // The slots stay idle here; Pump's first pass sends them.
        for (std::size_t i = 0; i < kBuffersQueued; ++i) {
            slots_.push_back(std::make_unique<Slot>(periodBytes_));
        }
    }
    loopSent_ = false;
    oldest_ = 0;
    dropped_ = 0;
    return ERROR_SUCCESS;
}

DWORD AudioEngine::SetState(KSSTATE state) {
    return Property(pin_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
                    &state, sizeof state);
}

DWORD AudioEngine::Reset() {
    // A failing KSRESET_BEGIN returns at once, so KSRESET_END is only sent after BEGIN succeeded.
    for (KSRESET value : {KSRESET_BEGIN, KSRESET_END}) {
        DWORD bytes = 0;
        if (!DeviceIoControl(pin_, IOCTL_KS_RESET_STATE, &value, sizeof value, nullptr, 0, &bytes,
                             nullptr)) {
            return GetLastError();
        }
    }
    return ERROR_SUCCESS;
}

DWORD AudioEngine::Position(KSAUDIO_POSITION* position) const {
    *position = {};
    return Property(pin_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET,
                    position, sizeof *position);
}

DWORD AudioEngine::Send(Slot& slot) {
    // Rebuilt from scratch on each send, so OptionsFlags or DataUsed from the previous request
    // never carry over.
    slot.header = {};
    slot.header.Size = sizeof slot.header;
    slot.header.FrameExtent = static_cast<ULONG>(slot.data.size());
    slot.header.Data = slot.data.data();
    if (capture_) {
        // The pin reports the bytes it filled in DataUsed; Recycle hands exactly that many to the
        // sink.
        slot.header.DataUsed = 0;
    } else if (looped_) {
        slot.header.DataUsed = static_cast<ULONG>(slot.data.size());
        slot.header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA;
    } else {
        const std::size_t filled = source_ ? source_(slot.data) : 0;
        // With 1000 of 2880 bytes filled, the last 1880 go out as silence; without a source the
        // whole period is silence.
        std::memset(slot.data.data() + filled, 0, slot.data.size() - filled);
        slot.header.DataUsed = static_cast<ULONG>(slot.data.size());
    }
    // Reset before issuing, so Ended does not see the previous request's completion.
    ResetEvent(slot.overlapped.hEvent);
    // Set before the call, since the request may end at once.
    slot.queued = true;
    const BOOL done =
        DeviceIoControl(pin_, capture_ ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM, nullptr, 0,
                        &slot.header, sizeof slot.header, nullptr, &slot.overlapped);
    // An immediate completion and a pending one are handled alike: both signal the event, and Pump
    // picks them up later.
    if (done || GetLastError() == ERROR_IO_PENDING) return ERROR_SUCCESS;
    slot.queued = false;
    return GetLastError();
}

// A slot whose request ended: its data goes on (capture), and it is queued again.
DWORD AudioEngine::Recycle(Slot& slot) {
    DWORD bytes = 0;
    // FALSE: no waiting, since Pump calls this only after Ended.
    const bool ok = GetOverlappedResult(pin_, &slot.overlapped, &bytes, FALSE) != FALSE;
    slot.queued = false;
    if (!ok) {
        const DWORD error = GetLastError();
        // A buffer the pin let go of (a reset, a pause, a stop) is dropped, not fatal.
        if (error != ERROR_OPERATION_ABORTED) return error;
        ++dropped_;
    } else if (capture_ && sink_) {
        sink_(std::span<const BYTE>(slot.data.data(), slot.header.DataUsed));
    }
    // Every ended slot is sent again, dropped ones included, so the ring stays full.
    return Send(slot);
}

DWORD AudioEngine::Pump(VirtualTime duration) {
    if (pin_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (looped_ && !loopSent_) {
        Slot& slot = *slots_.front();
        // Built on the first Pump only, e.g. 4800 frames of 6 bytes give a 28800-byte loop.
        slot.data.assign(loopFrames_ * blockAlign_, 0);
        const std::size_t filled = source_ ? source_(slot.data) : 0;
        std::memset(slot.data.data() + filled, 0, slot.data.size() - filled);
        const DWORD error = Send(slot);
        if (error != ERROR_SUCCESS) return error;
        loopSent_ = true;
    }
    // Whole periods only: 25 ms gives 2, and anything under 10 ms gives none, so only the looped
    // send can happen.
    const VirtualTime periods = duration / (kPeriodMilliseconds * kMillisecond);
    for (VirtualTime period = 0; period < periods; ++period) {
        if (!looped_) {
            // In the order the buffers were queued, from the oldest: a buffer that is not
            // done holds those after it back, so a capture reaches the sink in the order
            // the pin filled it even when several buffers ended within one period.
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                Slot& slot = *slots_[oldest_];
                if (slot.queued && !slot.Ended()) break;
                // An idle slot, as after Open, is sent for the first time; an ended one is
                // collected and sent again.
                const DWORD error = slot.queued ? Recycle(slot) : Send(slot);
                if (error != ERROR_SUCCESS) return error;
                // At most one trip round the ring per period, so each slot is handled at most
                // once.
                oldest_ = (oldest_ + 1) % slots_.size();
            }
        }
        Sleep(kPeriodMilliseconds);
        // The position is read only when someone observes it.
        if (observer_) {
            KSAUDIO_POSITION position;
            const DWORD error = Position(&position);
            if (error != ERROR_SUCCESS) return error;
            observer_(position);
        }
    }
    return ERROR_SUCCESS;
}

void AudioEngine::Close() {
    if (pin_ != INVALID_HANDLE_VALUE) CloseHandle(pin_);
    pin_ = INVALID_HANDLE_VALUE;
    // Requests still out end with the handle; their buffers may go after that.
    for (auto& slot : slots_) {
        // The event is manual-reset, so a request that already ended returns at once.
        if (slot->queued) (void)WaitForSingleObject(slot->overlapped.hEvent, INFINITE);
    }
    slots_.clear();
    // The filter is closed last, after its pin.
    if (filter_ != INVALID_HANDLE_VALUE) CloseHandle(filter_);
    filter_ = INVALID_HANDLE_VALUE;
}

}  // namespace platform::audio
