// Test-only: a machine with a simulated device plugged in, and a started UsbDevice on the
// physical device object of the device's audio function (no driver is installed for it,
// so Plug and Play leaves the function to the test), for every test of the driver's USB
// side.
//
//     TEST_F(MyTest, Something) {
//         Plug({.speed = platform::UsbSpeed::kFull});
//         RunOk([&] {
//             UsbDevice* device = StartDevice();
//             ASSERT_NE(device, nullptr);
//             ...
//         });
//     }
//
// Between the machine's port and the simulated device sits a tap that records every
// control transfer (Wire()) after the machine's own enumeration, so a test can check
// what the driver sent over the wire.
//
// At teardown the fixture stops and releases the device it started (unless the test
// did with StopDevice()) and then expects the driver's pool tags to hold nothing: a
// fixture deriving from this one releases its own objects before calling
// UsbDeviceTest::TearDown(), or clears checkPoolAtTearDown.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "driver/usb/usb_device.h"
#include "platform/machine/machine_fixture.h"
#include "platform/usb/forwarding_bus_device.h"
#include "platform/usb/host_controller.h"
#include "sim/device/audio_device.h"
#include "sim/device/configuration_index.h"
#include "sim/device/default_device.h"

// One control transfer as the device saw it.
struct WireRequest {
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    std::vector<std::uint8_t> out;  // host-to-device data stage
    platform::ControlOutcome outcome;
    std::vector<std::uint8_t> in;  // device-to-host reply
    platform::VirtualTime at;
};

// Passes everything to the device; records control transfers.
class WireTap : public platform::ForwardingBusDevice {
  public:
    explicit WireTap(platform::UsbBusDevice& device) : ForwardingBusDevice(device) {}

    platform::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   platform::VirtualTime now) override {
        platform::ControlReply reply = device_.Control(setup, outData, now);
        requests_.push_back(
            {setup, {outData.begin(), outData.end()}, reply.outcome, reply.data, now});
        return reply;
    }
    platform::IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                                platform::VirtualTime now) override {
        if (recordIso_) isoOut_.push_back({endpointAddress, {packet.begin(), packet.end()}, now});
        return device_.IsoOut(endpointAddress, packet, now);
    }
    platform::IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                                platform::VirtualTime now) override {
        platform::IsoInResult result = device_.IsoIn(endpointAddress, buffer, now);
        if (inReplyEndpoint_ == endpointAddress && result.bytes > 0) {
            const std::vector<std::uint8_t>& reply =
                inReplied_++ < firstReplies_ ? firstReply_ : inReply_;
            result.bytes = std::min(buffer.size(), reply.size());
            std::copy_n(reply.begin(), result.bytes, buffer.begin());
        }
        return result;
    }

    const std::vector<WireRequest>& Requests() const { return requests_; }
    void Clear() { requests_.clear(); }

    // Isochronous OUT packets, recorded from now on (not by default: long runs would
    // keep every packet).
    struct IsoPacket {
        std::uint8_t endpointAddress;
        std::vector<std::uint8_t> bytes;
        platform::VirtualTime at;
    };
    void RecordIso(bool on) { recordIso_ = on; }
    const std::vector<IsoPacket>& IsoOut() const { return isoOut_; }
    // Every IN packet the device sends on `endpointAddress` carries `reply` instead; the
    // first `firstReplies` of them carry `firstReply`.
    void ReplaceIsoIn(std::uint8_t endpointAddress, std::vector<std::uint8_t> reply,
                      std::size_t firstReplies = 0, std::vector<std::uint8_t> firstReply = {}) {
        inReplyEndpoint_ = endpointAddress;
        inReply_ = std::move(reply);
        firstReplies_ = firstReplies;
        firstReply_ = std::move(firstReply);
        inReplied_ = 0;
    }

  private:
    std::vector<WireRequest> requests_;
    bool recordIso_ = false;
    std::vector<IsoPacket> isoOut_;
    int inReplyEndpoint_ = -1;
    std::vector<std::uint8_t> inReply_;
    std::size_t firstReplies_ = 0;
    std::vector<std::uint8_t> firstReply_;
    std::size_t inReplied_ = 0;
};

class UsbDeviceTest : public platform::testing::MachineTest {
  protected:
    // The device outlives the machine's hold on it: fibers still alive (one may be parked
    // inside the controller's tick) unwind first, and nothing runs after that.
    ~UsbDeviceTest() override { scheduler_.Shutdown(); }

    void TearDown() override {
        if (device_ != nullptr) {
            // A request the device is told never to answer would hold the stop up, and
            // a callback's context may have lived in the finished test body.
            if (sim_ != nullptr) sim_->Faults().ClearRequestFaults();
            device_->SetDeviceGoneCallback(nullptr, nullptr);
            RunOk([&] { StopDevice(); });
        }
        if (checkPoolAtTearDown) {
            EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), 0u)
                << kernel_.pool().LeakReport();
            EXPECT_EQ(kernel_.pool().Counters(kObjectTag).blocksOutstanding(), 0u)
                << kernel_.pool().LeakReport();
        }
    }

    // Plugs the simulated device into the machine, which enumerates it and leaves its
    // audio function without a driver; a device plugged before is unplugged first.
    void Plug(sim::AudioDeviceOptions options = {}) {
        Unplug();
        const UCHAR control = AudioFunctionInterface(options);
        sim_ = std::make_unique<sim::AudioDevice>(std::move(options));
        tap_ = std::make_unique<WireTap>(*sim_);
        const platform::RunOutcome plugged = machine_.PlugUsb(*tap_);
        EXPECT_TRUE(plugged.Ok()) << plugged;
        lower_ = machine_.UsbFunction(control);
        EXPECT_NE(lower_, nullptr)
            << "the device enumerated with no function for interface " << int{control};
        // The machine's enumeration is not the driver's traffic.
        tap_->Clear();
    }

    // Outside a run: the device leaves the machine (its functions are removed), then
    // goes: the machine reaches it no more once it is unplugged.
    void Unplug() {
        if (sim_ == nullptr) return;
        const platform::RunOutcome unplugged = machine_.Unplug();
        EXPECT_TRUE(unplugged.Ok()) << unplugged;
        lower_ = nullptr;
        tap_.reset();
        sim_.reset();
    }

    // PASSIVE_LEVEL, inside a running test body. Creates the UsbDevice over the audio
    // function's physical device object, queries both bus interfaces, starts it and reads its
    // languages; null (with the failures reported) when any of that fails. The fixture keeps it.
    UsbDevice* StartDevice() {
        EXPECT_EQ(device_, nullptr) << "one started device per test";
        UsbDevice* device = nullptr;
        const NTSTATUS created = UsbDevice::Create(Lower(), &device);
        EXPECT_EQ(platform::Nt{created}, platform::Nt{STATUS_SUCCESS});
        if (!NT_SUCCESS(created)) return nullptr;
        device_ = device;
        const NTSTATUS steps[] = {
            device->QueryBusInterface(USB_BUSIF_USBDI_VERSION_0),
            device->QueryBusInterface(USB_BUSIF_USBDI_VERSION_1),
            device->Start(),
            device->ReadLanguages(),
        };
        bool ok = true;
        for (NTSTATUS status : steps) {
            EXPECT_EQ(platform::Nt{status}, platform::Nt{STATUS_SUCCESS});
            ok = ok && NT_SUCCESS(status);
        }
        return ok ? device : nullptr;
    }

    // PASSIVE_LEVEL, inside a running test body: stops and releases the started device.
    void StopDevice() {
        if (device_ == nullptr) return;
        device_->Stop();
        device_->Release();
        device_ = nullptr;
    }

    sim::AudioDevice& Sim() { return *sim_; }
    // The physical device object of the plugged device's audio function: the device
    // object a function driver attaches over.
    PDEVICE_OBJECT Lower() const { return lower_; }
    // The controller the machine has put the device on.
    platform::UsbHostController& Host() { return *machine_.UsbHost(); }
    // Control transfers the device has seen since the machine enumerated it (or
    // ClearWire()).
    const std::vector<WireRequest>& Wire() const { return tap_->Requests(); }
    void ClearWire() { tap_->Clear(); }
    WireTap& Tap() { return *tap_; }

    bool checkPoolAtTearDown = true;

  private:
    // The first AudioControl interface of the device `options` make (the default
    // device's, or the one a test's own descriptors have), or for a device without one,
    // its first interface.
    static UCHAR AudioFunctionInterface(const sim::AudioDeviceOptions& options) {
        if (!options.descriptors) return sim::default_device::kControlInterface;
        const std::vector<std::uint8_t>& bytes = options.descriptors->configuration;
        if (auto control = sim::IndexConfiguration(bytes).controlInterface) return *control;
        for (std::size_t at = 0; at + 4 <= bytes.size() && bytes[at] >= 2; at += bytes[at]) {
            if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) return bytes[at + 2];
        }
        return 0;
    }

    std::unique_ptr<sim::AudioDevice> sim_;
    std::unique_ptr<WireTap> tap_;
    PDEVICE_OBJECT lower_ = nullptr;
    UsbDevice* device_ = nullptr;
};
