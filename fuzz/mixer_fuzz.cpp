// The mixer's outside input: what the device sends on its AudioControl status endpoint,
// and the buffers a user-mode process hands the driver's node and vendor properties.
// The front-panel device's status endpoint sends the input's packets, in order, to the
// driver's reader while a process, with a control-change event enabled on every node,
// sends the input's bytes as a vendor request (get and set) and as a request to every
// node, each with the input's data length. The device is unplugged at the end.
// A crash, a sanitizer or verifier report, a hang, an answer longer than its buffer, or a
// pool block of the driver left after the unplug all end the run.
//
// Input: [0] how many packets follow, then each packet as [n] and n bytes (at most 6 are
// sent); then two bytes of data length (at most 2047), then the request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "driver/ks/audio_device.h"
#include "driver/ks/filter_properties.h"
#include "driver/ks/installation.h"
#include "driver/usb/usb_device.h"
#include "platform/machine/machine.h"
#include "platform/usb/forwarding_bus_device.h"
#include "platform/win32/sync.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"
#include "tools/kaldrit/mixer_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "mixer_fuzz: %s\n", what.c_str());
    std::abort();
}

// The device, its status endpoint sending the input's packets instead of its own.
class ScriptedStatus final : public platform::ForwardingBusDevice {
  public:
    ScriptedStatus(platform::UsbBusDevice& device, std::deque<Bytes> packets)
        : ForwardingBusDevice(device), packets_(std::move(packets)) {}
    platform::InterruptInResult InterruptIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                            platform::VirtualTime now) override {
        if (endpoint != sim::default_device::kStatusEndpoint) {
            return device_.InterruptIn(endpoint, buffer, now);
        }
        if (packets_.empty()) return {platform::InterruptOutcome::kNak, 0};
        const Bytes packet = std::move(packets_.front());
        packets_.pop_front();
        const std::size_t n = std::min(buffer.size(), packet.size());
        std::copy_n(packet.begin(), n, buffer.begin());
        return {platform::InterruptOutcome::kData, n};
    }
    platform::VirtualTime InterruptReadyAt(std::uint8_t endpoint,
                                           platform::VirtualTime now) const override {
        if (endpoint != sim::default_device::kStatusEndpoint) {
            return device_.InterruptReadyAt(endpoint, now);
        }
        return packets_.empty() ? platform::kNever : now;
    }

  private:
    std::deque<Bytes> packets_;
};

// One request with exactly the caller's sizes, so the sanitizer sees any access past them.
void Send(HANDLE filter, Bytes request, DWORD outputLength) {
    Bytes output(outputLength);
    const std::size_t filled = std::min<std::size_t>(outputLength, request.size());
    if (filled != 0) std::memcpy(output.data(), request.data(), filled);
    DWORD bytes = 0;
    if (DeviceIoControl(filter, IOCTL_KS_PROPERTY, request.empty() ? nullptr : request.data(),
                        static_cast<DWORD>(request.size()),
                        output.empty() ? nullptr : output.data(), outputLength, &bytes, nullptr) &&
        bytes > outputLength) {
        Fail("more bytes reported than the buffer holds: " + std::to_string(bytes));
    }
}

// The request with its first 24 bytes made a property of `set` and `flags`, and a node id
// at 24 when `node` is not negative.
Bytes Addressed(const Bytes& request, const GUID& set, ULONG flags, long node) {
    Bytes out = request;
    if (out.size() < 32) out.resize(32);
    std::memcpy(&out[0], &set, sizeof set);
    std::memcpy(&out[20], &flags, 4);
    if (node >= 0) {
        const ULONG id = static_cast<ULONG>(node);
        std::memcpy(&out[24], &id, 4);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t at = 1;
    std::deque<Bytes> packets;
    for (unsigned i = 0; i < data[0] && at < size; ++i) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        Bytes packet(data + at + 1, data + at + 1 + n);
        if (packet.size() > sim::default_device::kStatusMaxPacketBytes) {
            packet.resize(sim::default_device::kStatusMaxPacketBytes);
        }
        packets.push_back(std::move(packet));
        at += 1 + n;
    }
    DWORD outputLength = 0;
    if (at + 2 <= size) {
        outputLength = (data[at] | (data[at + 1] << 8)) & 0x7FF;
        at += 2;
    }
    const Bytes request(data + std::min(at, size), data + size);

    platform::Machine machine;
    sim::AudioDevice device(
        sim::AudioDeviceOptions{.keptPlayedFrames = 0, .frontPanel = sim::FrontPanelPlan{}});
    ScriptedStatus tap(device, std::move(packets));
    if (!machine.Run([&] { kaldrit_setup::InstallDriverPackage(machine.pnp()); }).Ok() ||
        !machine.PlugUsb(tap).Ok()) {
        Fail("the device did not start");
    }
    platform::Process& process = machine.NewProcess("mixer.exe");
    std::optional<kaldrit::MixerFilter> opened;
    HANDLE filter = INVALID_HANDLE_VALUE;
    std::vector<HANDLE> events;
    if (!machine
             .RunIn(process,
                    [&] {
                        opened.emplace();
                        if (!opened->Ok()) Fail("no filter");
                        filter = opened->Handle();
                        for (ULONG node = 0; node < 16; ++node) {
                            HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
                            KSEVENTDATA eventData{};
                            eventData.NotificationType = KSEVENTF_EVENT_HANDLE;
                            eventData.EventHandle.Event = event;
                            KSE_NODE enable = {
                                {KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                 KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                                node,
                                0};
                            DWORD bytes = 0;
                            (void)DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &enable,
                                                  sizeof enable, &eventData, sizeof eventData,
                                                  &bytes, nullptr);
                            events.push_back(event);
                        }
                        for (ULONG flags : {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET}) {
                            Send(filter, Addressed(request, KSPROPSETID_VendorControl, flags, -1),
                                 outputLength);
                        }
                        for (long node = 0; node < 16; ++node) {
                            const ULONG flags =
                                KSPROPERTY_TYPE_TOPOLOGY |
                                (request.empty()
                                     ? KSPROPERTY_TYPE_GET
                                     : (request[0] & 0x03) | 0x200 * ((request[0] >> 2) & 1));
                            Send(filter, Addressed(request, KSPROPSETID_Audio, flags, node),
                                 outputLength);
                        }
                    })
             .Ok()) {
        Fail("the client's run faulted");
    }
    // Whatever is left of the packets arrives meanwhile.
    if (!machine.Advance(20 * platform::kMillisecond).Ok()) Fail("the reader faulted");
    if (!machine
             .RunIn(process,
                    [&] {
                        opened.reset();
                        for (HANDLE event : events) (void)CloseHandle(event);
                    })
             .Ok() ||
        !machine.Unplug().Ok() || !machine.Advance(0).Ok()) {
        Fail("the unplug faulted");
    }
    auto& pool = machine.kernel().pool();
    if (pool.Counters(kObjectTag).blocksOutstanding() +
            pool.Counters(kBufferTag).blocksOutstanding() !=
        0) {
        Fail("driver pool left: " + pool.LeakReport());
    }
    return 0;
}
