// The client that streams for `kaldrit ks play/record` and `kaldrit client
// play/record`: either the system's audio engine (as the Windows audio stack opens a
// pin) or the product's KS client classes (as a low-latency client such as the ASIO
// driver does, from its own thread). Both run in a user-mode process of the machine;
// every call may wait. Failures are Win32 errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_engine.h"

namespace kaldrit {

class StreamClient {
  public:
    virtual ~StreamClient() = default;

    // Opens the filter at `filterPath` and creates a pin of the direction in `format`
    // (pin `pinId`, or the client's own choice: PinId() tells which). ERROR_NO_MATCH
    // when no pin takes the format.
    virtual DWORD Open(const std::string& filterPath, ULONG pinId,
                       const platform::audio::EngineFormat& format, bool capture, bool looped) = 0;
    virtual DWORD SetState(KSSTATE state) = 0;
    virtual DWORD Reset() = 0;
    // Streams for `duration` of virtual time and reads the position every period; stops
    // at the first failing request and gives its error.
    virtual DWORD Pump(platform::VirtualTime duration) = 0;
    virtual std::size_t BlockAlign() const = 0;
    virtual std::uint64_t BuffersDropped() const = 0;
    virtual ULONG PinId() const = 0;

    // What renders, where capture goes, who hears of positions; read as the stream
    // needs them, so they may be set after Open.
    void SetSource(platform::audio::RenderSource source) { source_ = std::move(source); }
    void SetSink(platform::audio::CaptureSink sink) { sink_ = std::move(sink); }
    void SetObserver(platform::audio::PositionObserver observer) {
        observer_ = std::move(observer);
    }
    void SetLoopFrames(std::size_t frames) { loopFrames_ = frames; }

  protected:
    platform::audio::RenderSource source_;
    platform::audio::CaptureSink sink_;
    platform::audio::PositionObserver observer_;
    std::size_t loopFrames_ = 0;
};

// The system's audio engine.
std::unique_ptr<StreamClient> MakeEngineClient();
// The product's KS client classes: the filter enumerated and the pin found by the
// format test, four 10 ms buffers kept queued from a streaming thread of its own that
// waits on their overlapped events.
std::unique_ptr<StreamClient> MakeProductClient();

}  // namespace kaldrit
