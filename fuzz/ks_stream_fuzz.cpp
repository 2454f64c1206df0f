// Sends the input's KSSTREAM_HEADER array to the driver's own streaming pin the way a
// user-mode process does: the driver package is installed, the device plugged in, Plug
// and Play has loaded and started the driver, and a process finds the filter through
// SetupAPI, creates its render or capture pin (standard or looped), walks it to the
// state the input names and sends the headers with IOCTL_KS_WRITE_STREAM (render) or
// IOCTL_KS_READ_STREAM (capture), or the other of the two. The stream runs a while,
// the pin is stopped (or its handle closed with the request still out) and the device
// unplugged. A running pin's own kind of request (not looped) must first end by itself
// within the time its data lasts and a margin: frames of any size, whole client frames
// or not, may not stall it.
//
// The header bytes are the input's, Size, counts, DataUsed, FrameExtent, options and
// all, except Data: the process's memory is its own, so each header the framework can
// reach gets a buffer of exactly its FrameExtent bytes (at most 64 KiB; a larger extent
// is taken modulo that), or null when its Data's low byte is even. A sanitizer then
// sees any byte touched beyond a frame's extent.
//
// A crash, a sanitizer or verifier report, a hang, a request that never ends (or one
// that stalls on a running pin), a read
// that reports more bytes than its headers hold or a buffer filled beyond its extent,
// or a pool block left after the unplug all end the run.
//
// Input: [0] what to do: bit 0 capture, bit 1 looped (render), bits 2-3 the pin state
// (STOP, ACQUIRE, PAUSE, RUN), bit 4 the other direction's IOCTL, bit 5 close the pin
// with the request out instead of stopping it, bit 6 send the headers twice; [1] the
// format: 0 48 kHz 24-bit, 1 44.1 kHz 16-bit, 2 96 kHz 32-bit (modulo 3); then the
// headers' bytes (at most 4096).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/driver_machine.h"
#include "platform/audio/audio_engine.h"
#include "platform/ks/ks_property.h"
#include "platform/ks/ks_topology.h"
#include "platform/ks/ksuser.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"

namespace {

constexpr std::size_t kMaxHeaderBytes = 4096;
constexpr ULONG kMaxExtent = 64 * 1024;
// How long the stream runs with the request queued, and how long a request may take to
// end once its pin stopped.
constexpr DWORD kRunMilliseconds = 30;
constexpr DWORD kEndMilliseconds = 1000;
// A running pin's request ends within the time its data lasts and this margin (the ring
// and the transfers ahead of it hold well under it). Requests whose data lasts longer
// than kLongestWatched are not watched, so one input stays quick.
constexpr DWORD kStallMarginMilliseconds = 300;
constexpr DWORD kLongestWatchedMilliseconds = 1000;

constexpr const char* kTarget = "ks_stream_fuzz";

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
    fuzz::Fail(kTarget, what, detail);
}

ULONG PinProperty(HANDLE filter, ULONG id, ULONG pin) {
    KSP_PIN request = {{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
    ULONG value = ~0u;
    DWORD bytes = 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, &value, sizeof value,
                         &bytes, &overlapped) &&
        !(GetLastError() == ERROR_IO_PENDING &&
          GetOverlappedResult(filter, &overlapped, &bytes, TRUE))) {
        value = ~0u;
    }
    CloseHandle(overlapped.hEvent);
    return value;
}

// The streaming pin of the direction, found as the audio stack finds it.
ULONG StreamingPin(HANDLE filter, bool capture) {
    for (ULONG id = 0; id < 16; ++id) {
        const ULONG flow = PinProperty(filter, KSPROPERTY_PIN_DATAFLOW, id);
        const ULONG communication = PinProperty(filter, KSPROPERTY_PIN_COMMUNICATION, id);
        const bool sink = communication == KSPIN_COMMUNICATION_SINK ||
                          (capture && communication == KSPIN_COMMUNICATION_BOTH);
        if (sink && flow == (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) return id;
    }
    Fail("the filter has no streaming pin of that direction");
}

// Waits for an overlapped request on `handle`; false when it has not ended in time.
// `succeeded` says how it ended.
bool Ended(HANDLE handle, OVERLAPPED& overlapped, DWORD milliseconds, DWORD* bytes,
           bool* succeeded) {
    if (WaitForSingleObject(overlapped.hEvent, milliseconds) != WAIT_OBJECT_0) return false;
    *succeeded = GetOverlappedResult(handle, &overlapped, bytes, FALSE) != FALSE;
    return true;
}

DWORD SetState(HANDLE pin, KSSTATE state) {
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    if (!DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state, sizeof state,
                         &bytes, &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = GetOverlappedResult(pin, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS
                                                                        : GetLastError();
        }
    }
    CloseHandle(overlapped.hEvent);
    return error;
}

// One stream request's headers as the process holds them, with the data buffers the
// headers point at.
struct Headers {
    std::vector<std::uint64_t> storage;  // 8-aligned, as a process's allocation is
    ULONG length = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;

    std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(storage.data()); }
};

// The input's header bytes with every Data the framework's walk can reach made the
// process's own: a fresh buffer of FrameExtent bytes, or null.
Headers MakeHeaders(const std::uint8_t* input, std::size_t size) {
    Headers headers;
    headers.length = static_cast<ULONG>(std::min(size, kMaxHeaderBytes));
    headers.storage.assign((headers.length + 7) / 8, 0);
    if (headers.length != 0) std::memcpy(headers.Bytes(), input, headers.length);
    ULONG at = 0;
    while (headers.length - at >= sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER header;
        std::memcpy(&header, headers.Bytes() + at, sizeof header);
        const auto choice =
            static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(header.Data));
        if (header.FrameExtent > kMaxExtent) header.FrameExtent %= kMaxExtent + 1;
        if (choice % 2 == 0) {
            header.Data = nullptr;
        } else {
            auto buffer = std::make_unique<std::uint8_t[]>(header.FrameExtent);
            for (ULONG i = 0; i < header.FrameExtent; ++i) {
                buffer[i] = static_cast<std::uint8_t>(i * 7 + choice);
            }
            header.Data = buffer.get();
            headers.buffers.push_back(std::move(buffer));
        }
        std::memcpy(headers.Bytes() + at, &header, sizeof header);
        if (header.Size < sizeof header || header.Size > headers.length - at) break;
        at += header.Size;
    }
    return headers;
}

// After a read ended well: each filled buffer's header says no more than its extent
// holds.
void CheckFilled(Headers& headers, DWORD bytes) {
    if (bytes > headers.length) Fail("more bytes reported than the headers hold");
    ULONG at = 0;
    while (headers.length - at >= sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER header;
        std::memcpy(&header, headers.Bytes() + at, sizeof header);
        if (header.Size < sizeof header || header.Size > headers.length - at) break;
        if (header.DataUsed > header.FrameExtent) {
            Fail("a header came back with more data than its frame holds",
                 std::to_string(header.DataUsed) + " of " + std::to_string(header.FrameExtent));
        }
        at += header.Size;
    }
}

// The bytes the headers' frames carry (render: DataUsed) or take (capture: FrameExtent).
ULONGLONG FrameBytes(Headers& headers, bool write) {
    ULONGLONG bytes = 0;
    ULONG at = 0;
    while (headers.length - at >= sizeof(KSSTREAM_HEADER)) {
        KSSTREAM_HEADER header;
        std::memcpy(&header, headers.Bytes() + at, sizeof header);
        if (header.Size < sizeof header || header.Size > headers.length - at) break;
        bytes += write ? header.DataUsed : header.FrameExtent;
        at += header.Size;
    }
    return bytes;
}

struct Plan {
    bool capture;
    bool looped;
    KSSTATE state;
    bool otherDirection;
    bool closeWithRequestOut;
    bool twice;
    platform::audio::EngineFormat format;
};

Plan ReadPlan(std::uint8_t what, std::uint8_t format) {
    static const platform::audio::EngineFormat kFormats[] = {
        {48000, 2, 24}, {44100, 2, 16}, {96000, 2, 32}};
    const bool capture = (what & 1) != 0;
    return {.capture = capture,
            .looped = !capture && (what & 2) != 0,
            .state = static_cast<KSSTATE>((what >> 2) & 3),
            .otherDirection = (what & 0x10) != 0,
            .closeWithRequestOut = (what & 0x20) != 0,
            .twice = (what & 0x40) != 0,
            .format = kFormats[format % 3]};
}

void Stream(const Plan& plan, const std::uint8_t* input, std::size_t size) {
    HANDLE filter =
        CreateFileA(fuzz::DriverFilterPath(kTarget).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (filter == INVALID_HANDLE_VALUE) Fail("the filter does not open");
    const ULONG pinId = StreamingPin(filter, plan.capture);
    const platform::audio::AudioPinRequest request =
        platform::audio::MakeAudioPinRequest(pinId, plan.format, plan.looped);
    HANDLE pin = INVALID_HANDLE_VALUE;
    if (KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin) !=
        ERROR_SUCCESS) {
        Fail("the streaming pin is not made");
    }
    const int target = static_cast<int>(plan.state);
    for (int state = KSSTATE_ACQUIRE; state <= target; ++state) {
        if (SetState(pin, static_cast<KSSTATE>(state)) != ERROR_SUCCESS) {
            Fail("the pin refuses a state", std::to_string(state));
        }
    }
    const bool write = plan.capture == plan.otherDirection;
    const ULONG code = write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM;
    const int sends = plan.twice ? 2 : 1;
    std::vector<Headers> headers;
    std::vector<OVERLAPPED> overlapped(sends);
    std::vector<bool> refused(sends, false);
    for (int i = 0; i < sends; ++i) {
        headers.push_back(MakeHeaders(input, size));
        overlapped[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!DeviceIoControl(pin, code, nullptr, 0,
                             headers[i].length != 0 ? headers[i].Bytes() : nullptr,
                             headers[i].length, nullptr, &overlapped[i]) &&
            GetLastError() != ERROR_IO_PENDING) {
            refused[i] = true;  // nothing is out
            SetEvent(overlapped[i].hEvent);
        }
    }
    Sleep(kRunMilliseconds);
    const bool watched = plan.state == KSSTATE_RUN && !plan.looped && !plan.otherDirection;
    // Silence after a render request carries its last frames out: the engine sends whole
    // transfers only. It stays out until the pin stops, as the input's requests do.
    std::vector<std::uint8_t> silence(static_cast<std::size_t>(plan.format.rateHz) / 50 *
                                      plan.format.channels * (plan.format.bits / 8));
    KSSTREAM_HEADER tail = {};
    tail.Size = sizeof tail;
    tail.FrameExtent = tail.DataUsed = static_cast<ULONG>(silence.size());
    tail.Data = silence.data();
    OVERLAPPED tailDone{};
    tailDone.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const bool tailOut = watched && write;
    if (tailOut &&
        !DeviceIoControl(pin, code, nullptr, 0, &tail, sizeof tail, nullptr, &tailDone) &&
        GetLastError() != ERROR_IO_PENDING) {
        Fail("a running pin refuses a plain frame of silence");
    }
    if (watched) {
        const ULONGLONG perMillisecond =
            ULONGLONG{plan.format.rateHz} * plan.format.channels * (plan.format.bits / 8) / 1000;
        for (int i = 0; i < sends; ++i) {
            if (refused[i]) continue;
            const ULONGLONG lasts = FrameBytes(headers[i], write) * sends / perMillisecond;
            if (lasts > kLongestWatchedMilliseconds) continue;
            if (WaitForSingleObject(overlapped[i].hEvent,
                                    static_cast<DWORD>(lasts) + kStallMarginMilliseconds) !=
                WAIT_OBJECT_0) {
                Fail("a stream request stalled on a running pin",
                     std::to_string(FrameBytes(headers[i], write)) + " bytes");
            }
        }
    }
    if (plan.closeWithRequestOut) {
        (void)CloseHandle(pin);
        pin = INVALID_HANDLE_VALUE;
    } else {
        for (int state = target - 1; state >= 0; --state) {  // down to STOP
            if (SetState(pin, static_cast<KSSTATE>(state)) != ERROR_SUCCESS) {
                Fail("the pin refuses to step down to a state", std::to_string(state));
            }
        }
    }
    for (int i = 0; i < sends; ++i) {
        DWORD bytes = 0;
        bool succeeded = false;
        if (!Ended(pin != INVALID_HANDLE_VALUE ? pin : filter, overlapped[i], kEndMilliseconds,
                   &bytes, &succeeded)) {
            Fail("a stream request outlived its stopped pin");
        }
        if (!write && !refused[i] && succeeded) CheckFilled(headers[i], bytes);
        CloseHandle(overlapped[i].hEvent);
    }
    if (tailOut) {
        DWORD bytes = 0;
        bool succeeded = false;
        if (!Ended(pin != INVALID_HANDLE_VALUE ? pin : filter, tailDone, kEndMilliseconds, &bytes,
                   &succeeded)) {
            Fail("a frame of silence outlived its stopped pin");
        }
    }
    CloseHandle(tailDone.hEvent);
    if (pin != INVALID_HANDLE_VALUE) (void)CloseHandle(pin);
    (void)CloseHandle(filter);
}

void RunOne(const std::uint8_t* input, std::size_t size) {
    if (size < 2) return;
    const Plan plan = ReadPlan(input[0], input[1]);
    sim::AudioDevice device{sim::AudioDeviceOptions{.keptPlayedFrames = 0}};
    fuzz::RunWithDriver(kTarget, device, [&] { Stream(plan, input + 2, size - 2); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
