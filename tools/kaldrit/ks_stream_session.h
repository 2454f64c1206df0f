// `kaldrit ks play` and `kaldrit ks record` at work: a machine with the driver
// installed and the simulated device plugged in, Plug and Play loading the driver, and
// the system's audio engine in a user-mode process streaming through the filter's
// render or capture pin as the Windows audio stack does, with scripted events (pause,
// reset, sleep, unplug) on the way.
//
// The run ends with what the device saw (what the DAC played or the ADC sent, under-
// and overruns, the feedback it reported) and the pin's view: the state path, and the
// position it reported against the frames the DAC had really brought to its analog
// output, past its FIFO and output pipeline (or the ADC had sent: a capture position
// counts what the client can have, the frames on their way to it) at each read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/sched/virtual_time.h"
#include "platform/usb/bus_device.h"
#include "sim/device/signal_source.h"
#include "tools/kaldrit/frame_source.h"
#include "tools/kaldrit/stream_check.h"

namespace kaldrit {

struct KsStreamRequest {
    bool capture = false;
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    std::int32_t driftPpm = 0;
    std::uint32_t rateHz = 48000;
    unsigned bits = 24;
    bool looped = false;
    // Stream through the product's KS client classes from a thread of their own, as a
    // low-latency client does, instead of the system's audio engine.
    bool productClient = false;
    // Playback: what the application plays (the loop, when looped).
    const FrameSource* playSource = nullptr;
    // Capture: what the ADC digitises, and how many frames to record.
    sim::SignalSpec adcSignal;
    std::uint64_t captureFrames = 0;
    // Scripted events, in virtual time from the start of streaming; each as often as
    // asked. An event whose time an earlier one took up (a sleep, a pause) comes as soon
    // as the machine can run it, and says so; the first unplug ends the run.
    std::vector<platform::VirtualTime> pauseAt;
    std::vector<platform::VirtualTime> resetAt;
    std::vector<platform::VirtualTime> sleepAt;
    std::vector<platform::VirtualTime> unplugAt;
    // Every frame the DAC played, or the application captured, as they come.
    std::function<void(std::span<const std::uint8_t>)> output;
    // Where the bus traffic goes as a pcap capture; null for none.
    std::ostream* pcap = nullptr;
};

struct KsStreamReport {
    enum class Outcome { kDone, kFormatNotOffered, kFailed, kDeviceFault };
    Outcome outcome = Outcome::kFailed;
    std::string error;

    std::uint64_t framesSent = 0;  // source frames written (or ADC frames sent)
    std::uint64_t framesOut = 0;   // frames the DAC played, or the application captured
    StreamComparison comparison;
    bool bitExactLoop = false;  // looped: the loop played whole
    std::uint64_t underruns = 0;
    std::uint64_t overruns = 0;
    std::optional<double> feedbackMin;  // frames per second
    std::optional<double> feedbackMax;
    std::map<std::size_t, std::uint64_t> packetSizes;  // bytes -> data packets
    UCHAR alternateSetting = 0;

    std::vector<std::string> pnpLog;     // what Plug and Play did to the driver
    std::string filterPath;              // the filter's interface the engine opened
    std::optional<unsigned long> pinId;  // the streaming pin it created
    std::vector<std::string> statePath;  // "STOP", "ACQUIRE", ...
    std::vector<std::string> events;     // what the scripted events did, or that they did not
    bool unplugged = false;              // an unplug event came within the run
    std::uint64_t buffersDropped = 0;    // by resets, pauses and the unplug

    // The reported position against the device, after the feedback settled and before
    // any reset or sleep (which start the pin's counts again).
    std::uint64_t positionReads = 0;
    double positionLargestErrorFrames = 0;
    double positionMeanErrorFrames = 0;
    double positionNoiseMilliseconds = 0;

    // Driver pool blocks still out once the device was gone: a leak.
    std::optional<std::uint64_t> driverPoolLeft;
    platform::VirtualTime finishedAt = 0;
};

KsStreamReport RunKsStream(const KsStreamRequest& request);

}  // namespace kaldrit
