// Feeds the device's HID firmware arbitrary output reports, as a host (or a buggy
// program on it) may send them through SET_REPORT, interleaved with polls of the
// interrupt endpoint, GET_REPORT, the passing of time and the bus reset after a speed
// change. The firmware must take any bytes without harm, keep its answers within the
// report length, and echo only tags the host sent with a get.
//
// Input: a sequence of records, each
//   [0] what: bits 0..1 the step (0 SET_REPORT, 1 poll, 2 GET_REPORT, 3 wait), bits 2..7
//       the step's size: report length (plus 60, so full reports are common) or wait in ms
//   then, for SET_REPORT, that many report bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "platform/usb/usb_hid.h"
#include "sim/device/audio_device.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "hid_report_fuzz: %s\n", what);
    std::abort();
}

platform::ControlReply Send(sim::AudioDevice& device, UCHAR bmRequestType, UCHAR bRequest,
                            USHORT wValue, USHORT wLength, std::span<const std::uint8_t> out,
                            platform::VirtualTime now) {
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = {bmRequestType, bRequest, wValue,
                                                 sim::default_device::kHidInterface, wLength};
    return device.Control(setup, out, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sim::HidFirmware;
    sim::AudioDevice device(sim::AudioDeviceOptions{.keptPlayedFrames = 0});
    platform::VirtualTime now = 0;
    const auto configure = [&] {
        const USB_DEFAULT_PIPE_SETUP_PACKET setup = {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0};
        if (device.Control(setup, {}, now).outcome != platform::ControlOutcome::kAck)
            Fail("the device refused its configuration");
    };
    configure();
    std::set<std::uint8_t> tagsAsked;
    const auto checkAnswer = [&](std::span<const std::uint8_t> answer) {
        if (answer.size() > HidFirmware::kReportBytes) Fail("an answer longer than a report");
        if (!answer.empty() && tagsAsked.count(answer[0]) == 0) Fail("an answer nobody asked for");
    };

    std::span<const std::uint8_t> input(data, size);
    while (!input.empty()) {
        const std::uint8_t what = input[0];
        input = input.subspan(1);
        const std::size_t amount = what >> 2;
        switch (what & 3) {
            case 0: {
                const std::size_t length = std::min(input.size(), amount + 60);
                const std::span<const std::uint8_t> report = input.first(length);
                input = input.subspan(length);
                if (report.size() >= 2 && report[1] == HidFirmware::kGet)
                    tagsAsked.insert(report[0]);
                Send(device, 0x21, HID_REQUEST_SET_REPORT,
                     HidReportValue(HID_REPORT_TYPE_OUTPUT, 0), static_cast<USHORT>(length), report,
                     now);
                break;
            }
            case 1: {
                std::uint8_t buffer[64];
                const platform::InterruptInResult result =
                    device.InterruptIn(sim::default_device::kHidInEndpoint, buffer, now);
                if (result.outcome == platform::InterruptOutcome::kData)
                    checkAnswer({buffer, result.bytes});
                break;
            }
            case 2: {
                const platform::ControlReply reply =
                    Send(device, 0xA1, HID_REQUEST_GET_REPORT,
                         HidReportValue(HID_REPORT_TYPE_INPUT, 0), 64, {}, now);
                // GET_REPORT without an answer waiting gives zeros; tag 0 may not be asked.
                if (reply.data.size() > HidFirmware::kReportBytes) Fail("GET_REPORT too long");
                if (!reply.data.empty() && reply.data[0] != 0) checkAnswer(reply.data);
                break;
            }
            default:
                now += static_cast<platform::VirtualTime>(amount) * platform::kMillisecond * 10;
                break;
        }
        // A device that left for a speed change is brought back as a hub would.
        if (device.SpeedChangeBackAt() <= now) {
            device.PortReset(now);
            configure();
        }
    }
    return 0;
}
