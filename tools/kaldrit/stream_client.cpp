/*
 * Two ways of driving an audio pin behind one StreamClient interface. EngineClient hands every
 * call to an AudioEngine and forwards the engine's callbacks to the source, sink and observer held
 * by the base. ProductClient opens the pin through the KS filter classes and runs its own
 * streaming thread for each Pump. Render and capture buffers go round a ring of slots, each queued
 * as overlapped I/O. A looped render stream instead sends one buffer once and only reads the
 * position. Open must come before SetState, Reset or Pump; until then they give
 * ERROR_INVALID_HANDLE.
 */
#include "tools/kaldrit/stream_client.h"

#include <cstring>
#include <vector>

#include "common/ks_filter.h"
#include "platform/ks/ks_property.h"
#include "platform/win32/windows.h"

namespace kaldrit {
namespace {

using platform::VirtualTime;
using platform::audio::AudioEngine;
using platform::audio::EngineFormat;

class EngineClient final : public StreamClient {
  public:
    DWORD Open(const std::string& path, ULONG pinId, const EngineFormat& format, bool capture,
               bool looped) override {
        pinId_ = pinId;
        const DWORD error = engine_.Open(path, pinId, format, capture, looped);
        // The callbacks read source_, sink_ and observer_ when called, so ones set after Open
        // still take effect; with no source a buffer is given 0 bytes.
        engine_.SetSource([this](std::span<BYTE> buffer) { return source_ ? source_(buffer) : 0; });
        engine_.SetSink([this](std::span<const BYTE> data) {
            if (sink_) sink_(data);
        });
        engine_.SetObserver([this](const KSAUDIO_POSITION& position) {
            if (observer_) observer_(position);
        });
        return error;
    }
    DWORD SetState(KSSTATE state) override { return engine_.SetState(state); }
    DWORD Reset() override { return engine_.Reset(); }
    DWORD Pump(VirtualTime duration) override {
        // Passed on each pump, so a loop length set between pumps is used.
        engine_.SetLoopFrames(loopFrames_);
        return engine_.Pump(duration);
    }
    std::size_t BlockAlign() const override { return engine_.BlockAlign(); }
    std::uint64_t BuffersDropped() const override { return engine_.BuffersDropped(); }
    ULONG PinId() const override { return pinId_; }

  private:
    AudioEngine engine_;
    ULONG pinId_ = 0;
};

// A Win32 error for a client status: the folded code, or a general failure.
DWORD ErrorOf(HRESULT hr) {
    if (SUCCEEDED(hr)) return ERROR_SUCCESS;
    // A Win32 error folded into an HRESULT gets its code back: 0x80070005 gives 5.
    if ((static_cast<ULONG>(hr) & 0xFFFF0000u) == 0x80070000u) return hr & 0xFFFF;
    return hr == E_OUTOFMEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
}

// Streams through a KS filter and pin of its own, with one period-sized buffer per slot.
class ProductClient final : public StreamClient {
  public:
    static constexpr DWORD kPeriodMilliseconds = AudioEngine::kPeriodMilliseconds;
    static constexpr std::size_t kBuffers = AudioEngine::kBuffersQueued;

    ~ProductClient() override { Close(); }

    DWORD Open(const std::string& path, ULONG, const EngineFormat& format, bool capture,
               bool looped) override {
        // Reopening first releases the previous pin, buffers and events.
        Close();
        capture_ = capture;
        // Only a render stream can be looped.
        looped_ = looped && !capture;
        WAVEFORMATEXTENSIBLE wave = Wave(format);
        CKsAudPin* pin = nullptr;
        HRESULT hr = capture_ ? OpenFilter<CKsAudCapFilter>(path, wave, &pin)
                              : OpenFilter<CKsAudRenFilter>(path, wave, &pin);
        if (FAILED(hr)) return ErrorOf(hr);
        if (pin == nullptr) return ERROR_NO_MATCH;
        if (FAILED(hr = pin->SetFormat(&wave.Format)) || FAILED(hr = pin->Instantiate(looped_))) {
            return ErrorOf(hr);
        }
        pin_ = pin;
        blockAlign_ = wave.Format.nBlockAlign;
        // For example, 48000 Hz with 4-byte frames and a 10 ms period gives 48000·10/1000 = 480
        // frames, 1920 bytes.
        const std::size_t periodBytes =
            std::size_t{format.rateHz} * kPeriodMilliseconds / 1000 * blockAlign_;
        // A looped stream has one slot, left empty until the first Pump sizes it from loopFrames_.
        slots_.assign(looped_ ? 1 : kBuffers, Slot{});
        for (Slot& slot : slots_) {
            slot.data.assign(looped_ ? 0 : periodBytes, 0);
            // Manual-reset events, reset by Send before each request and left signalled by its
            // end.
            slot.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        }
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        loopSent_ = false;
        oldest_ = 0;
        dropped_ = 0;
        return ERROR_SUCCESS;
    }

    DWORD SetState(KSSTATE state) override {
        return pin_ == nullptr ? ERROR_INVALID_HANDLE : ErrorOf(pin_->SetState(state));
    }
    DWORD Reset() override {
        return pin_ == nullptr ? ERROR_INVALID_HANDLE : ErrorOf(pin_->Reset());
    }

    // The caller's thread starts the streaming thread, lets it run for `duration` and
    // stops it; the stream's pin and buffers stay as they are between calls.
    DWORD Pump(VirtualTime duration) override {
        if (pin_ == nullptr) return ERROR_INVALID_HANDLE;
        // The loop buffer is filled and sent on the first Pump only: loopFrames_ frames from the
        // source, zero-padded when the source runs short.
        if (looped_ && !loopSent_) {
            Slot& slot = slots_.front();
            slot.data.assign(loopFrames_ * blockAlign_, 0);
            const std::size_t filled = source_ ? source_(slot.data) : 0;
            std::memset(slot.data.data() + filled, 0, slot.data.size() - filled);
            if (const DWORD error = Send(slot); error != ERROR_SUCCESS) return error;
            loopSent_ = true;
        }
        // Clears the last run's error and stop signal before a new thread reads them.
        error_ = ERROR_SUCCESS;
        ResetEvent(stop_);
        const HANDLE thread = CreateThread(nullptr, 0, StreamThread, this, 0, nullptr);
        if (thread == nullptr) return GetLastError();
        // Truncated to whole milliseconds.
        const auto milliseconds = static_cast<DWORD>(duration / platform::kMillisecond);
        // Stream returns only on a stop or an error, so an early end means an error. Otherwise the
        // thread is told to stop and joined before error_ is read.
        if (WaitForSingleObject(thread, milliseconds) != WAIT_OBJECT_0) {
            SetEvent(stop_);
            (void)WaitForSingleObject(thread, INFINITE);
        }
        CloseHandle(thread);
        return error_;
    }

    std::size_t BlockAlign() const override { return blockAlign_; }
    std::uint64_t BuffersDropped() const override { return dropped_; }
    ULONG PinId() const override { return pin_ != nullptr ? pin_->GetId() : 0; }

  private:
    // The pin refers to header and overlapped by address while a request is out. The slot vector
    // is therefore left unchanged until Close has waited for every queued slot.
    struct Slot {
        std::vector<BYTE> data;
        KSSTREAM_HEADER header{};
        OVERLAPPED overlapped{};
        bool queued = false;
    };

    // Opens the filter of the direction, enumerates its pins and finds the one that
    // takes `wave`; *pin stays null when none does.
    template <typename Filter>
    HRESULT OpenFilter(const std::string& path, const WAVEFORMATEXTENSIBLE& wave, CKsAudPin** pin) {
        // filter_ is set before any check, so that Close deletes the filter even when opening
        // fails.
        HRESULT hr = S_OK;
        auto* filter = new Filter(path.c_str(), "", &hr);
        filter_ = filter;
        if (filter == nullptr) return E_OUTOFMEMORY;
        if (SUCCEEDED(hr)) hr = filter->Instantiate();
        if (SUCCEEDED(hr)) hr = filter->EnumeratePins();
        if (SUCCEEDED(hr)) *pin = filter->FindViablePin(&wave.Format, kKsFormatAll);
        return hr;
    }

    static WAVEFORMATEXTENSIBLE Wave(const EngineFormat& format) {
        return platform::audio::MakeAudioPinRequest(0, format, false).format.WaveFormatExt;
    }

    // Thread entry: the result goes to error_, which Pump reads once the thread has ended.
    static DWORD StreamThread(LPVOID self) {
        auto* client = static_cast<ProductClient*>(self);
        client->error_ = client->Stream();
        return 0;
    }

    // The streaming thread: keeps every buffer queued, takes each back in order as its
    // event says it ended and reads the position then (once a 10 ms period), until told
    // to stop.
    DWORD Stream() {
        for (;;) {
            if (!looped_) {
                for (Slot& slot : slots_) {
                    if (slot.queued) continue;
                    if (const DWORD error = Send(slot); error != ERROR_SUCCESS) return error;
                }
                // In order: the oldest buffer comes back first and goes to the back.
                while (WaitForSingleObject(slots_[oldest_].overlapped.hEvent, 0) == WAIT_OBJECT_0) {
                    if (const DWORD error = Recycle(slots_[oldest_]); error != ERROR_SUCCESS) {
                        return error;
                    }
                    // Wraps round the ring: with three slots, slot 2 is followed by slot 0.
                    oldest_ = (oldest_ + 1) % slots_.size();
                }
            }
            // Wake for the stop, the oldest buffer's end, or the period's end.
            const HANDLE handles[2] = {stop_,
                                       looped_ ? nullptr : slots_[oldest_].overlapped.hEvent};
            // When looped only the stop event is waited on; for a non-looped stream a buffer's end
            // or a timeout just goes round again.
            const DWORD wait =
                WaitForMultipleObjects(looped_ ? 1 : 2, handles, FALSE, kPeriodMilliseconds);
            // A stop is not an error.
            if (wait == WAIT_OBJECT_0) return ERROR_SUCCESS;
            // A looped buffer never comes back: its position is read once a period.
            if (wait == WAIT_TIMEOUT && looped_) {
                if (const DWORD error = Observe(); error != ERROR_SUCCESS) return error;
            }
        }
    }

    DWORD Observe() {
        // With no observer no position is read.
        if (!observer_) return ERROR_SUCCESS;
        KSAUDIO_POSITION position{};
        const HRESULT hr = pin_->GetPropertySimple(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION,
                                                   &position, sizeof position);
        if (FAILED(hr)) return ERROR_GEN_FAILURE;
        observer_(position);
        return ERROR_SUCCESS;
    }

    DWORD Send(Slot& slot) {
        slot.header = {};
        slot.header.Size = sizeof slot.header;
        // The whole buffer is offered; render marks it all used, while capture leaves DataUsed 0
        // for the pin to fill.
        slot.header.FrameExtent = static_cast<ULONG>(slot.data.size());
        slot.header.Data = slot.data.data();
        if (looped_) {
            slot.header.DataUsed = slot.header.FrameExtent;
            slot.header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA;
        } else if (!capture_) {
            const std::size_t filled = source_ ? source_(slot.data) : 0;
            // A short source is padded with silence: 1000 bytes from it in a 1920-byte buffer
            // leaves the last 920 zero.
            std::memset(slot.data.data() + filled, 0, slot.data.size() - filled);
            slot.header.DataUsed = slot.header.FrameExtent;
        }
        // Reset first, so that the previous request's signal cannot be taken for this one's end.
        ResetEvent(slot.overlapped.hEvent);
        slot.queued = true;
        const HRESULT hr = capture_ ? pin_->ReadData(&slot.header, &slot.overlapped)
                                    : pin_->WriteData(&slot.header, &slot.overlapped);
        if (SUCCEEDED(hr)) return ERROR_SUCCESS;
        // Not marked queued on failure, so Close does not wait for an event that will never be
        // set.
        slot.queued = false;
        return GetLastError();
    }

    DWORD Recycle(Slot& slot) {
        DWORD bytes = 0;
        // No wait: the slot's event has already said that it ended.
        const bool ok = GetOverlappedResult(pin_->GetHandle(), &slot.overlapped, &bytes, FALSE);
        slot.queued = false;
        if (!ok) {
            const DWORD error = GetLastError();
            // A buffer the pin let go of (a reset, a pause, a stop) is dropped, not fatal.
            if (error != ERROR_OPERATION_ABORTED) return error;
            ++dropped_;
        } else {
            if (capture_ && sink_) {
                // Only the bytes the pin filled go to the sink.
                sink_(std::span<const BYTE>(slot.data.data(), slot.header.DataUsed));
            }
            if (const DWORD error = Observe(); error != ERROR_SUCCESS) return error;
        }
        // Every slot that comes back is queued again, dropped or not.
        return Send(slot);
    }

    void Close() {
        // Closing the pin ends the requests still out, so the waits below return.
        if (pin_ != nullptr) pin_->ClosePin();
        // Requests still out end with the pin's handle; their buffers may go after that.
        for (Slot& slot : slots_) {
            if (slot.queued) (void)WaitForSingleObject(slot.overlapped.hEvent, INFINITE);
            CloseHandle(slot.overlapped.hEvent);
        }
        slots_.clear();
        if (stop_ != nullptr) CloseHandle(stop_);
        stop_ = nullptr;
        delete filter_;  // deletes the pin too
        filter_ = nullptr;
        pin_ = nullptr;
    }

    CKsAudFilter* filter_ = nullptr;
    CKsAudPin* pin_ = nullptr;
    bool capture_ = false;
    bool looped_ = false;
    bool loopSent_ = false;
    std::size_t blockAlign_ = 0;
    std::vector<Slot> slots_;
    std::size_t oldest_ = 0;  // the buffer that was queued first of those out
    HANDLE stop_ = nullptr;
    DWORD error_ = ERROR_SUCCESS;
    std::uint64_t dropped_ = 0;
};

}  // namespace

// Each call gives a new, unopened client.
std::unique_ptr<StreamClient> MakeEngineClient() {
    return std::make_unique<EngineClient>();
}

std::unique_ptr<StreamClient> MakeProductClient() {
    return std::make_unique<ProductClient>();
}

}  // namespace kaldrit
