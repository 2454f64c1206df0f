// Feeds the HID command channel's reader arbitrary input reports: the device's
// interrupt endpoint sends the input's reports, in order, through the HID stack, and
// the program asks for the volume or reads a codec register. Whatever the replies, the
// reader must not fault, and a value it reports must come from a reply of the right
// kind: tag 0xFA for the volume (its byte 2), the sequence number for a register (its
// byte 3).
//
// Input: [0] bit 0 the question (0 volume, 1 register), [1] the sequence number, then
// records [n] followed by n report bytes (at most 63 are sent).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <vector>

#include "common/hid_channel.h"
#include "platform/hid/hid_class.h"
#include "platform/machine/machine.h"
#include "platform/usb/forwarding_bus_device.h"
#include "sim/device/audio_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "hid_channel_fuzz: %s\n", what);
    std::abort();
}

// The device, with its interrupt endpoint sending the given reports.
class ScriptedReports final : public platform::ForwardingBusDevice {
  public:
    ScriptedReports(platform::UsbBusDevice& device, std::deque<Bytes> reports)
        : ForwardingBusDevice(device), reports_(std::move(reports)) {}
    platform::InterruptInResult InterruptIn(std::uint8_t, std::span<std::uint8_t> buffer,
                                            platform::VirtualTime) override {
        if (reports_.empty()) return {platform::InterruptOutcome::kNak, 0};
        const Bytes report = reports_.front();
        reports_.pop_front();
        const std::size_t n = std::min(buffer.size(), report.size());
        std::copy(report.begin(), report.begin() + n, buffer.begin());
        return {platform::InterruptOutcome::kData, n};
    }
    platform::VirtualTime InterruptReadyAt(std::uint8_t, platform::VirtualTime now) const override {
        return reports_.empty() ? platform::kNever : now;
    }

  private:
    std::deque<Bytes> reports_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool registerRead = (data[0] & 1) != 0;
    const std::uint8_t sequence = data[1];
    std::deque<Bytes> reports;
    std::set<int> volumes;    // what a volume reply could carry
    std::set<int> registers;  // what a register reply could carry
    for (std::size_t at = 2; at < size;) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        Bytes report(data + at + 1, data + at + 1 + n);
        if (report.size() > 63) report.resize(63);
        // The reader sees the report ID byte in front: its byte k is the wire's k - 1.
        if (!report.empty() && report[0] == 0xFA) volumes.insert(report.size() > 1 ? report[1] : 0);
        if (!report.empty() && report[0] == sequence)
            registers.insert(report.size() > 2 ? report[2] : 0);
        reports.push_back(std::move(report));
        at += 1 + n;
    }

    platform::Machine machine;
    sim::AudioDevice device(sim::AudioDeviceOptions{.keptPlayedFrames = 0});
    ScriptedReports tap(device, std::move(reports));
    if (!machine.Run([&] { platform::hid::Install(machine.pnp(), "USB\\VID_2E4A&PID_7A31&MI_00"); })
             .Ok() ||
        !machine.PlugUsb(tap).Ok()) {
        Fail("the device did not start");
    }
    platform::Process& process = machine.NewProcess("service.exe");
    const auto outcome = machine.RunIn(process, [&] {
        kaldrit::HidChannel channel;
        USHORT output = 0;
        USHORT input = 0;
        if (kaldrit::OpenHidChannel(&output, &channel, kaldrit::kHidVendorId,
                                    kaldrit::kHidProductId, &input) != 1) {
            Fail("open failed");
        }
        if (registerRead) {
            std::uint8_t value = 0;
            if (kaldrit::HidRegisterRead(channel, sequence, 9, &value) && !registers.count(value) &&
                value != 0) {
                Fail("a register value no reply carried");
            }
        } else {
            const std::uint8_t volume = kaldrit::HidGetVolume(channel);
            if (volume != 0 && !volumes.count(volume)) Fail("a volume no reply carried");
        }
        kaldrit::CloseHidChannel(channel);
    });
    if (!outcome.Ok()) Fail("the run faulted");
    return 0;
}
