// Sends one IOCTL_KS_PROPERTY request from the input to the driver's own filter the way
// Windows delivers it: the driver package is installed, the device plugged in, Plug and
// Play has loaded and started the driver, and a user-mode process finds the filter
// through SetupAPI and sends the request with DeviceIoControl: as the input gives it,
// then addressed to every node of the filter and to one node beyond them, then to each
// item of the driver's vendor control set, then to the filter and to its render pin
// (created in a format it takes) while the pin is open, stopped and then running: the
// pin properties of the filter (the instance count among them) then answer for an open
// pin.
// The input is laid out as ks_property_fuzz's, so the two share seeds: the first two
// bytes are the data length (at most 2047); the rest is the property, whose first bytes
// also fill the data buffer.
// A crash, a sanitizer report, a verifier fault, a hang or a pool block left after the
// device is unplugged and the driver unloaded all end the run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ks/filter_properties.h"
#include "fuzz/driver_machine.h"
#include "platform/ks/ks_property.h"
#include "platform/ks/ksuser.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"

namespace {

constexpr const char* kTarget = "ks_driver_property_fuzz";

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    fuzz::Fail(kTarget, what, detail);
}

void Property(HANDLE filter, std::vector<std::uint8_t> request, DWORD outputLength) {
    // Exactly the caller's sizes, so the sanitizer sees any read or write past them.
    std::vector<std::uint8_t> data(outputLength);
    const std::size_t filled = std::min<std::size_t>(outputLength, request.size());
    if (filled != 0) std::memcpy(data.data(), request.data(), filled);
    DWORD bytes = 0;
    const BOOL ok =
        DeviceIoControl(filter, IOCTL_KS_PROPERTY, request.empty() ? nullptr : request.data(),
                        static_cast<DWORD>(request.size()), data.empty() ? nullptr : data.data(),
                        outputLength, &bytes, nullptr);
    if (ok && bytes > outputLength) {
        Fail("more bytes reported than the buffer holds", std::to_string(bytes));
    }
}

// How many nodes the filter reports.
ULONG NodeCount(HANDLE filter) {
    KSPROPERTY nodes{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
    std::vector<std::uint8_t> answer(4096);
    DWORD bytes = 0;
    if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, &nodes, sizeof nodes, answer.data(),
                         static_cast<DWORD>(answer.size()), &bytes, nullptr) ||
        bytes < sizeof(KSMULTIPLE_ITEM)) {
        Fail("the filter does not list its nodes", std::to_string(GetLastError()));
    }
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, answer.data(), sizeof list);
    return list.Count;
}

// The render pin (pin 0) in 48000 Hz, 24-bit stereo; null when it is not made.
HANDLE RenderPin(HANDLE filter) {
    struct alignas(8) {
        KSPIN_CONNECT connect;
        KSDATAFORMAT_WAVEFORMATEX format;
    } request = {};
    request.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    request.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    request.connect.PinId = 0;
    request.format.DataFormat = {sizeof(KSDATAFORMAT_WAVEFORMATEX),
                                 0,
                                 0,
                                 0,
                                 KSDATAFORMAT_TYPE_AUDIO,
                                 KSDATAFORMAT_SUBTYPE_PCM,
                                 KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    request.format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 6, 6, 24, 0};
    HANDLE pin = INVALID_HANDLE_VALUE;
    if (KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin) !=
        ERROR_SUCCESS) {
        Fail("the render pin is not made", "");
    }
    return pin;
}

void SetState(HANDLE pin, KSSTATE state) {
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    DWORD bytes = 0;
    if (!DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state, sizeof state,
                         &bytes, nullptr)) {
        Fail("the render pin refuses a state", std::to_string(GetLastError()));
    }
}

void RunOne(const std::uint8_t* input, std::size_t size) {
    if (size < 2) return;
    const DWORD outputLength = (input[0] | (input[1] << 8)) & 0x7FF;
    const std::vector<std::uint8_t> request(input + 2, input + size);
    sim::AudioDevice device{sim::AudioDeviceOptions{}};
    fuzz::RunWithDriver(kTarget, device, [&] {
        HANDLE filter =
            CreateFileA(fuzz::DriverFilterPath(kTarget).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (filter == INVALID_HANDLE_VALUE) Fail("the filter does not open", "");
        Property(filter, request, outputLength);
        if (request.size() >= sizeof(KSP_NODE)) {
            const ULONG nodes = NodeCount(filter);
            for (ULONG node = 0; node <= nodes; ++node) {
                std::vector<std::uint8_t> addressed = request;
                KSP_NODE header;
                std::memcpy(&header, addressed.data(), sizeof header);
                header.Property.Flags |= KSPROPERTY_TYPE_TOPOLOGY;
                header.NodeId = node;
                std::memcpy(addressed.data(), &header, sizeof header);
                Property(filter, addressed, outputLength);
            }
        }
        // The vendor set, whatever set the input names: each item with the input's flags
        // and the rest of its bytes (a USB request goes to wherever they point).
        if (request.size() >= sizeof(KSPROPERTY)) {
            for (ULONG id :
                 {KSPROPERTY_VENDORCONTROL_IDENTIFY, KSPROPERTY_VENDORCONTROL_STREAM_STATUS,
                  KSPROPERTY_VENDORCONTROL_USB_REQUEST}) {
                std::vector<std::uint8_t> vendor = request;
                KSPROPERTY header;
                std::memcpy(&header, vendor.data(), sizeof header);
                header.Set = KSPROPSETID_VendorControl;
                header.Id = id;
                std::memcpy(vendor.data(), &header, sizeof header);
                Property(filter, vendor, outputLength);
            }
        }
        HANDLE pin = RenderPin(filter);
        Property(filter, request, outputLength);
        Property(pin, request, outputLength);
        SetState(pin, KSSTATE_RUN);
        Property(filter, request, outputLength);
        Property(pin, request, outputLength);
        (void)CloseHandle(pin);
        (void)CloseHandle(filter);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
