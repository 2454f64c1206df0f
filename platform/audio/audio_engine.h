// The system's audio engine, as far as it meets an audio driver: a kernel-streaming
// client of one render or capture pin. It opens the pin with a WAVEFORMATEXTENSIBLE
// format, runs it and keeps it busy on a 10 ms period: a render pin gets four 10 ms
// buffers queued through IOCTL_KS_WRITE_STREAM and refilled as each completes (or one
// looped buffer, sent once), a capture pin four 10 ms buffers through
// IOCTL_KS_READ_STREAM, handed on as each fills. After every period it reads
// KSPROPERTY_AUDIO_POSITION.
//
// It runs in the user-mode thread that calls it, on the machine's virtual time; every
// call may wait. Failures are Win32 errors, as the pin's handle gives them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ks/ks_connect.h"
#include "platform/sched/virtual_time.h"
#include "platform/win32/win32_types.h"

namespace platform::audio {

struct EngineFormat {
    DWORD rateHz = 48000;
    WORD channels = 2;
    WORD bits = 24;  // container and valid bits alike
};

// A pin-create request as the engine sends it: the connection, then its format.
struct alignas(8) AudioPinRequest {
    KSPIN_CONNECT connect;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
};
// Pin `pinId` in `format` (PCM in a WAVEFORMATEXTENSIBLE), on the standard or the
// looped-streaming interface.
AudioPinRequest MakeAudioPinRequest(ULONG pinId, const EngineFormat& format, bool looped);

// Fills `buffer` with the next client frames and gives the bytes written; the rest of
// the buffer is sent as silence.
using RenderSource = std::function<std::size_t(std::span<BYTE> buffer)>;
// Gets each capture buffer as it is filled.
using CaptureSink = std::function<void(std::span<const BYTE> data)>;
// Told of each position read, after a period.
using PositionObserver = std::function<void(const KSAUDIO_POSITION& position)>;

class AudioEngine {
  public:
    static constexpr DWORD kPeriodMilliseconds = 10;
    static constexpr std::size_t kBuffersQueued = 4;

    AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;
    // Closes the pin and the filter.
    ~AudioEngine();

    // Opens the filter at `filterPath` and creates pin `pinId` on it in `format`, with
    // the looped-streaming interface when `looped` (render only).
    DWORD Open(const std::string& filterPath, ULONG pinId, const EngineFormat& format, bool capture,
               bool looped);
    DWORD SetState(KSSTATE state);
    // KSRESET_BEGIN then KSRESET_END: what the pin holds is dropped.
    DWORD Reset();
    // Runs for `duration` of virtual time, a period at a time: keeps the buffers queued
    // (render from `source`, capture into `sink`) and reads the position after each
    // period. A looped render sends its one buffer of `loopFrames` frames the first time.
    // Stops at the first failing request and gives its error.
    DWORD Pump(VirtualTime duration);
    // KSPROPERTY_AUDIO_POSITION.
    DWORD Position(KSAUDIO_POSITION* position) const;
    void Close();

    void SetSource(RenderSource source) { source_ = std::move(source); }
    void SetSink(CaptureSink sink) { sink_ = std::move(sink); }
    void SetObserver(PositionObserver observer) { observer_ = std::move(observer); }
    void SetLoopFrames(std::size_t frames) { loopFrames_ = frames; }

    HANDLE Pin() const { return pin_; }
    bool Capture() const { return capture_; }
    std::size_t BlockAlign() const { return blockAlign_; }
    // Buffers that ended with an error (cancelled by a reset, a pause or a stop).
    std::uint64_t BuffersDropped() const { return dropped_; }

  private:
    struct Slot;
    DWORD Send(Slot& slot);
    DWORD Recycle(Slot& slot);

    HANDLE filter_ = INVALID_HANDLE_VALUE;
    HANDLE pin_ = INVALID_HANDLE_VALUE;
    bool capture_ = false;
    bool looped_ = false;
    std::size_t blockAlign_ = 0;
    std::size_t periodBytes_ = 0;
    std::size_t loopFrames_ = 0;
    bool loopSent_ = false;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t oldest_ = 0;  // the slot queued longest ago, the next to end
    RenderSource source_;
    CaptureSink sink_;
    PositionObserver observer_;
    std::uint64_t dropped_ = 0;
};

}  // namespace platform::audio
