// `kaldrit usb play` and `kaldrit usb record` at work: a machine with the simulated
// device plugged in, the driver's USB side brought up over it, one UsbStream put into
// the format asked for (interface claim, alternate setting, sampling frequency, ring
// and engines, as the pin does it) and audio streamed through it on virtual time the
// way an application does: woken every 10 ms, it tops the playback ring up or empties
// the capture ring.
//
// The run ends with what the device and the wire saw: what the DAC played (or the ADC
// sent), its under- and overruns, the packet sizes and feedback on the wire, and
// whether the output is the source bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sched/virtual_time.h"
#include "platform/usb/bus_device.h"
#include "sim/device/signal_source.h"
#include "tools/kaldrit/frame_source.h"
#include "tools/kaldrit/stream_check.h"

namespace kaldrit {

struct UsbStreamRequest {
    bool capture = false;
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    std::int32_t driftPpm = 0;
    std::uint32_t rateHz = 48000;
    unsigned channels = 2;
    unsigned bits = 24;  // the host's sample width
    // Playback: what the application sends, `bits` wide.
    const FrameSource* playSource = nullptr;
    // Capture: what the ADC digitises, and how many frames the application takes.
    sim::SignalSpec adcSignal;
    std::uint64_t captureFrames = 0;
    // Keep every frame played or captured (for a file), not only the first seconds.
    bool keepAllFrames = false;
    // Where the bus traffic goes as a pcap capture; null for none.
    std::ostream* pcap = nullptr;
    // Called about once a virtual second with the part of the work done (0 to 1).
    std::function<void(double)> progress;
};

struct UsbStreamReport {
    enum class Outcome {
        kDone,
        kFormatNotOffered,  // `error` lists what the device offers instead
        kFailed,            // `error` says what went wrong
    };
    Outcome outcome = Outcome::kFailed;
    std::string error;

    // The format set on the device.
    UCHAR interfaceNumber = 0;
    UCHAR alternateSetting = 0;
    ULONG deviceBits = 0;
    ULONG hostBits = 0;
    ULONG rateHz = 0;
    ULONG channels = 0;

    // Playback: source frames the application wrote, and the silence it wrote after
    // them until the device had played them. Capture: frames the ADC put on the wire.
    std::uint64_t framesSent = 0;
    std::uint64_t paddingFrames = 0;
    // Every frame the DAC played (lead and trailing silence included), or the frames
    // the application captured.
    std::uint64_t framesOut = 0;
    StreamComparison comparison;
    // While the source played (the stream's closing aside).
    std::uint64_t underruns = 0;
    std::uint64_t overruns = 0;
    // Capture: frames the driver's ring had no room for, because the application did
    // not read in time.
    std::uint64_t ringFramesDropped = 0;

    std::optional<double> feedbackMin;  // frames per second
    std::optional<double> feedbackMax;
    std::uint64_t feedbackValues = 0;
    std::map<std::size_t, std::uint64_t> packetSizes;  // bytes -> packets

    // The frames played or captured, in the device's format (the first seconds only,
    // unless every frame was asked for).
    std::vector<std::uint8_t> output;
    platform::VirtualTime finishedAt = 0;
};

UsbStreamReport RunUsbStream(const UsbStreamRequest& request);

}  // namespace kaldrit
