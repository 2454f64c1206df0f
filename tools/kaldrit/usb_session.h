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
#include <span>
#include <string>
#include <vector>

#include "platform/sched/virtual_time.h"
#include "platform/usb/bus_device.h"
#include "sim/device/signal_source.h"
#include "tools/kaldrit/frame_source.h"
#include "tools/kaldrit/stream_check.h"

namespace kaldrit {

// A control request by its bmRequestType and bRequest, as --stall and --no-answer name it.
struct ControlRequestCode {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
};

// Faults the run meets on purpose.
struct UsbFaults {
    // The device is unplugged at this virtual time of the run.
    std::optional<platform::VirtualTime> unplugAt;
    // Isochronous packets damaged on the wire, parts per million, drawn from `seed`.
    std::uint32_t damagePpm = 0;
    std::vector<ControlRequestCode> stall;
    std::vector<ControlRequestCode> noAnswer;
    // The driver's pool allocations fail one in this many (0: none), drawn from `seed`.
    std::uint64_t poolFailOneIn = 0;
    std::uint64_t seed = 0;
};

// The faults the run met.
struct UsbFaultCounts {
    std::optional<platform::VirtualTime> unpluggedAt;  // when the device went, if it did
    std::uint64_t packetsDamaged = 0;   // isochronous packets, any endpoint, either way
    std::uint64_t dataPacketsLost = 0;  // of them, data packets that never arrived
    std::uint64_t stalls = 0;           // control requests the device stalled
    std::uint64_t timeOuts = 0;         // control requests the device never answered
    // Which requests they were ("a1:02"), each once.
    std::vector<std::string> stalledRequests;
    std::vector<std::string> unansweredRequests;
    std::uint64_t allocationFailures = 0;
};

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
    // Given every frame the DAC played (lead and closing silence too) or the application
    // captured, as they come, in the device's format: for a file. None when empty.
    std::function<void(std::span<const std::uint8_t>)> output;
    // Where the bus traffic goes as a pcap capture; null for none.
    std::ostream* pcap = nullptr;
    // Called about once a virtual second with the part of the work done (0 to 1).
    std::function<void(double)> progress;
    UsbFaults faults;
};

struct UsbStreamReport {
    enum class Outcome {
        kDone,
        kFormatNotOffered,  // `error` lists what the device offers instead
        kFailed,            // `error` says what went wrong
        kDeviceFault,       // the device or the system failed the run: `error` says how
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
    // Capture: packets the driver's data endpoint counted as lost on the wire.
    std::uint64_t packetsLost = 0;

    std::optional<double> feedbackMin;  // frames per second
    std::optional<double> feedbackMax;
    std::uint64_t feedbackValues = 0;
    std::map<std::size_t, std::uint64_t> packetSizes;  // bytes -> packets

    platform::VirtualTime finishedAt = 0;
    UsbFaultCounts faults;
};

// True when the run met a fault of the device or the system: an unplug, a stalled or
// unanswered request, a failed allocation. Packets damaged on the wire are not one.
bool DeviceOrSystemFault(const UsbFaultCounts& hit);
// The faults met, the one that explains most first ("the device was unplugged at ...").
std::string FaultText(const UsbFaultCounts& hit);

UsbStreamReport RunUsbStream(const UsbStreamRequest& request);

// The most bytes `output` can get in a run of `request`.
std::uint64_t MaxOutputBytes(const UsbStreamRequest& request);

}  // namespace kaldrit
