// The HID interface over the bus: commands by SET_REPORT through the machine's USB
// stack, answers by interrupt IN transfers, and the speed command that takes the device
// off the bus and brings it back at the other speed, where the machine's port enumerates
// it afresh.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/io/cancel.h"
#include "platform/machine/machine_fixture.h"
#include "platform/usb/usb_bus_test_fixture.h"
#include "platform/usb/usb_hid.h"
#include "platform/usb/usbd_helpers.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"

namespace sim {
namespace {

using namespace platform;
using platform::testing::Request;
using platform::testing::SendUrb;
using platform::testing::WaitFor;
using Bytes = std::vector<std::uint8_t>;
using F = HidFirmware;
namespace dd = default_device;

Bytes Report(std::uint8_t tag, std::uint8_t direction, std::uint8_t code, std::uint8_t first,
             std::uint8_t second) {
    Bytes report(F::kReportBytes, 0);
    report[0] = tag;
    report[1] = direction;
    report[2] = code;
    report[3] = first;
    report[4] = second;
    return report;
}

class HidBusTest : public platform::testing::MachineTest {
  protected:
    // The device outlives the machine's hold on it: fibers still alive unwind first, and
    // nothing runs after that.
    ~HidBusTest() override { scheduler_.Shutdown(); }

    // Outside a run: plugs a new device at `speed` (after unplugging the one before), whose
    // HID function the machine leaves without a driver, to the test.
    void Start(UsbSpeed speed) {
        if (device_ != nullptr) {
            EXPECT_TRUE(machine_.Unplug().Ok());
        }
        device_ = std::make_unique<AudioDevice>(
            AudioDeviceOptions{.speed = speed, .keptPlayedFrames = 0});
        const RunOutcome plugged = machine_.PlugUsb(*device_);
        ASSERT_TRUE(plugged.Ok()) << plugged;
        hid_ = machine_.UsbFunction(dd::kHidInterface);
        ASSERT_NE(hid_, nullptr);
    }
    // Inside a run, once the device is back on the bus: waits for the machine's port to
    // have reset it and enumerated it afresh since it counted `reattaches`, and takes the
    // new HID function.
    void AwaitReattach(std::uint64_t reattaches) {
        for (int waited = 0; waited < 100 && machine_.UsbReattaches() == reattaches; ++waited) {
            Sleep(kMillisecond);
        }
        ASSERT_EQ(machine_.UsbReattaches(), reattaches + 1)
            << "the port did not enumerate it again";
        hid_ = machine_.UsbFunction(dd::kHidInterface);
        ASSERT_NE(hid_, nullptr);
    }

    void Send(Request& request, URB* urb) { SendUrb(hid_, request, urb); }
    static NTSTATUS Wait(Request& request) { return WaitFor(request); }
    NTSTATUS SendAndWait(URB* urb) {
        Request request;
        Send(request, urb);
        return Wait(request);
    }

    // Reads the configuration and selects it with the HID interface; gives the
    // interrupt IN pipe.
    USBD_PIPE_HANDLE Configure() {
        configuration_.assign(1024, 0);
        URB descriptor{};
        UsbBuildGetDescriptorRequest(&descriptor, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration_.data(),
                                     nullptr, static_cast<ULONG>(configuration_.size()), nullptr);
        EXPECT_EQ(Nt{SendAndWait(&descriptor)}, Nt{STATUS_SUCCESS});
        configuration_.resize(descriptor.UrbControlDescriptorRequest.TransferBufferLength);
        auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(configuration_.data());
        USBD_INTERFACE_LIST_ENTRY list[] = {
            {USBD_ParseConfigurationDescriptorEx(config, static_cast<ULONG>(configuration_.size()),
                                                 config, dd::kHidInterface, 0, -1, -1, -1),
             nullptr},
            {nullptr, nullptr}};
        URB* select = USBD_CreateConfigurationRequestEx(config, list);
        EXPECT_EQ(Nt{SendAndWait(select)}, Nt{STATUS_SUCCESS});
        const USBD_PIPE_HANDLE pipe = list[0].Interface->Pipes[0].PipeHandle;
        EXPECT_EQ(list[0].Interface->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
        ExFreePool(select);
        return pipe;
    }
    NTSTATUS SetReport(Bytes report) {
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                              sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_OUT, 0, HID_REQUEST_SET_REPORT,
                              HidReportValue(HID_REPORT_TYPE_OUTPUT, 0), dd::kHidInterface,
                              report.data(), nullptr, static_cast<ULONG>(report.size()), nullptr);
        return SendAndWait(&urb);
    }

    // An interrupt IN transfer of one 64-byte buffer, as a HID class driver keeps posted.
    struct Read {
        Request request;
        URB urb{};
        Bytes buffer = Bytes(64, 0xEE);
        Bytes Received() const {
            return {buffer.begin(),
                    buffer.begin() + urb.UrbBulkOrInterruptTransfer.TransferBufferLength};
        }
    };
    void StartRead(Read& read, USBD_PIPE_HANDLE pipe) {
        UsbBuildInterruptOrBulkTransferRequest(
            &read.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, read.buffer.data(), nullptr,
            static_cast<ULONG>(read.buffer.size()),
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        Send(read.request, &read.urb);
    }
    void Sleep(VirtualTime duration) {
        LARGE_INTEGER delay{.QuadPart = -duration};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    static bool Done(const Request& request) { return request.status != STATUS_PENDING; }

    std::unique_ptr<AudioDevice> device_;
    PDEVICE_OBJECT hid_ = nullptr;  // the HID function's physical device object
    Bytes configuration_;
};

TEST_F(HidBusTest, AGetIsAnsweredOnTheInterruptEndpointAndASilentDeviceCostsNoPolls) {
    Start(UsbSpeed::kHigh);
    RunOk([&] {
        const USBD_PIPE_HANDLE pipe = Configure();
        Read read;
        StartRead(read, pipe);
        EXPECT_EQ(Nt{SetReport(Report(0xFA, F::kSet, F::kVolume, 0, 232))}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{SetReport(Report(0xF9, F::kSet, F::kJackSenseVolume, 0, 20))},
                  Nt{STATUS_SUCCESS});
        Sleep(5 * kSecond);
        EXPECT_FALSE(Done(read.request)) << "sets are not answered";
        EXPECT_EQ(device_->InterruptPolls(), 0u)
            << "nothing to send: the controller leaves the endpoint alone, the clock leaps";

        const VirtualTime asked = scheduler_.Now();
        EXPECT_EQ(Nt{SetReport(Report(0xFA, F::kGet, F::kVolume, 0, 0))}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{Wait(read.request)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(read.request.completionIrql, DISPATCH_LEVEL);
        EXPECT_GE(read.request.completedAt, asked + F::kAnswerLatency);
        EXPECT_LE(read.request.completedAt, asked + F::kAnswerLatency + 2 * kMillisecond)
            << "polled at the first 1 ms interval after the answer is ready";
        const Bytes answer = read.Received();
        ASSERT_EQ(answer.size(), F::kReportBytes) << "a short packet ends the transfer";
        EXPECT_EQ(answer[0], 0xFA);
        EXPECT_EQ(answer[1], 252);
        EXPECT_EQ(device_->InterruptPolls(), 1u);

        // A register the codec lacks: no answer, and the read stays until cancelled.
        Read unanswered;
        StartRead(unanswered, pipe);
        EXPECT_EQ(Nt{SetReport(Report(3, F::kGet, F::kRegister, 200, 0))}, Nt{STATUS_SUCCESS});
        Sleep(5 * kSecond);
        EXPECT_FALSE(Done(unanswered.request));
        IoCancelIrp(unanswered.request.irp);
        EXPECT_EQ(Nt{Wait(unanswered.request)}, Nt{STATUS_CANCELLED});
    });
}

// A transfer on the wire when the device leaves fails at once: with a bus error until
// the hub notices the departure, with a removal status after.
bool EndedByTheDepartureOfTheDevice(NTSTATUS status, USBD_STATUS urbStatus) {
    if (status == STATUS_UNSUCCESSFUL) return urbStatus != USBD_STATUS_SUCCESS;
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_CANCELLED;
}

TEST_F(HidBusTest, AReadOnAnInterruptPipeFailsWhenTheDeviceIsUnplugged) {
    Start(UsbSpeed::kFull);
    RunOk([&] {
        const USBD_PIPE_HANDLE pipe = Configure();
        // Planned before the read: the controller learns of the device's plans when it
        // schedules, as a hub's port change would interrupt it.
        device_->Disconnect(scheduler_.Now() + 3 * kSecond);
        Read read;
        StartRead(read, pipe);
        const NTSTATUS status = Wait(read.request);
        EXPECT_TRUE(EndedByTheDepartureOfTheDevice(status, read.urb.UrbHeader.Status));
        EXPECT_LE(read.request.completedAt, 3 * kSecond + 2 * kMillisecond)
            << "noticed at the unplug, though nothing else was on the bus";
    });
}

TEST_F(HidBusTest, TheSpeedCommandReenumeratesTheDeviceAtTheOtherSpeed) {
    struct Case {
        UsbSpeed from;
        std::uint8_t value;
        UsbSpeed to;
        ULONG topRateHz;  // the clock's highest rate at the new speed
    };
    const Case cases[] = {
        {UsbSpeed::kHigh, F::kSpeedFull, UsbSpeed::kFull, 96000},
        {UsbSpeed::kFull, F::kSpeedHigh, UsbSpeed::kHigh, 384000},
    };
    for (const Case& c : cases) {
        Start(c.from);
        RunOk([&] {
            const USBD_PIPE_HANDLE pipe = Configure();
            EXPECT_EQ(Nt{SetReport(Report(0xFA, F::kSet, F::kVolume, 0, 200))}, Nt{STATUS_SUCCESS});
            Read read;
            StartRead(read, pipe);
            // The same speed, and a value that is no speed, leave the device where it is.
            const std::uint8_t same = c.from == UsbSpeed::kHigh ? F::kSpeedHigh : F::kSpeedFull;
            EXPECT_EQ(Nt{SetReport(Report(0xF9, F::kSet, F::kSpeedMode, 0, same))},
                      Nt{STATUS_SUCCESS});
            EXPECT_EQ(Nt{SetReport(Report(0xF9, F::kSet, F::kSpeedMode, 0, 0x01))},
                      Nt{STATUS_SUCCESS});
            EXPECT_EQ(device_->SpeedChangeLeavesAt(), kNever);

            const std::uint64_t reattaches = machine_.UsbReattaches();
            const VirtualTime sent = scheduler_.Now();
            EXPECT_EQ(Nt{SetReport(Report(0xF9, F::kSet, F::kSpeedMode, 0, c.value))},
                      Nt{STATUS_SUCCESS})
                << "the firmware acknowledges before it leaves";
            const NTSTATUS status = Wait(read.request);
            EXPECT_TRUE(EndedByTheDepartureOfTheDevice(status, read.urb.UrbHeader.Status));
            const VirtualTime left = device_->SpeedChangeLeavesAt();
            EXPECT_LE(left, sent + 2 * kMillisecond + AudioDevice::kSpeedChangeLeaveDelay);
            EXPECT_GE(read.request.completedAt, left);
            EXPECT_LE(read.request.completedAt, left + kMillisecond);
            EXPECT_FALSE(device_->IsConnected(scheduler_.Now()));

            const VirtualTime back = device_->SpeedChangeBackAt();
            EXPECT_EQ(device_->NextConnectionChange(scheduler_.Now()), back);
            Sleep(back - scheduler_.Now());
            EXPECT_TRUE(device_->IsConnected(scheduler_.Now()));
            AwaitReattach(reattaches);
            EXPECT_EQ(device_->Speed(), c.to);
            EXPECT_EQ(device_->Configuration(), 0) << "a new enumeration";
            Configure();
            EXPECT_EQ(configuration_, dd::Descriptors(c.to).configuration)
                << "the other speed's descriptors";
            EXPECT_EQ(device_->Controls().RatesHz().back(), c.topRateHz);
            EXPECT_EQ(device_->Firmware().DacLevel(), 200) << "the firmware keeps its settings";
            EXPECT_EQ(device_->NextConnectionChange(scheduler_.Now()), kNever);
        });
    }
}

}  // namespace
}  // namespace sim
