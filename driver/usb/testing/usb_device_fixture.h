// Test-only: a simulated device on the bus, the host controller over it, and a started
// UsbDevice on top, for every test of the driver's USB side.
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
// Between the host controller and the simulated device sits a tap that records every
// control transfer (Wire()), so a test can check what crossed the wire.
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
#include "platform/io/io_fixture.h"
#include "platform/usb/forwarding_bus_device.h"
#include "platform/usb/host_controller.h"
#include "sim/device/audio_device.h"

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

class UsbDeviceTest : public platform::testing::IoTest {
  protected:
    ~UsbDeviceTest() override {
        scheduler_.Shutdown();
        host_.reset();
        tap_.reset();
        sim_.reset();
    }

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

    // Plugs the simulated device in and creates the host controller over it; a device
    // plugged before is unplugged first.
    void Plug(sim::AudioDeviceOptions options = {}) {
        Unplug();
        sim_ = std::make_unique<sim::AudioDevice>(std::move(options));
        tap_ = std::make_unique<WireTap>(*sim_);
        host_ = std::make_unique<platform::UsbHostController>(*tap_);
    }

    // Outside a run: the host controller goes, then the device under it. Stress
    // scheduling may have parked the frame clock's fiber inside the controller's tick
    // (in a completion routine, at a spin lock); it finishes there first, or the next
    // run would resume it on a freed controller and device.
    void Unplug() {
        if (host_ == nullptr) return;
        const std::optional<std::uint64_t> seed = scheduler_.StressSeed();
        scheduler_.SetStressSeed(std::nullopt);
        RunOk([&] { scheduler_.Yield(); });
        scheduler_.SetStressSeed(seed);
        host_.reset();
        tap_.reset();
        sim_.reset();
    }

    // PASSIVE_LEVEL, inside a running test body. Creates the UsbDevice over the host
    // controller, queries both bus interfaces, starts it and reads its languages; null
    // (with the failures reported) when any of that fails. The fixture keeps it.
    UsbDevice* StartDevice() {
        EXPECT_EQ(device_, nullptr) << "one started device per test";
        UsbDevice* device = nullptr;
        const NTSTATUS created = UsbDevice::Create(Host().DeviceObject(), &device);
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
    platform::UsbHostController& Host() { return *host_; }
    // Control transfers the device has seen since it was plugged in (or ClearWire()).
    const std::vector<WireRequest>& Wire() const { return tap_->Requests(); }
    void ClearWire() { tap_->Clear(); }
    WireTap& Tap() { return *tap_; }

    bool checkPoolAtTearDown = true;

  private:
    std::unique_ptr<sim::AudioDevice> sim_;
    std::unique_ptr<WireTap> tap_;
    std::unique_ptr<platform::UsbHostController> host_;
    UsbDevice* device_ = nullptr;
};
