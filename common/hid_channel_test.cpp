// The HID command channel against the simulated device through the platform's HID
// stack: finding the device by its identity, the read rules (time-out, tags, attempts),
// register access, and the bytes each command puts on the wire.
#include "common/hid_channel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/hid/hid_class.h"
#include "platform/machine/machine.h"
#include "platform/usb/forwarding_bus_device.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/tshark_test_support.h"
#include "platform/usb/usb_hid.h"
#include "sim/device/audio_device.h"

namespace kaldrit {
namespace {

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

// The machine's clock period (15.625 ms): user-mode time-outs end on its ticks.
constexpr VirtualTime kClockTick = 156'250;

// Records the data stage of every SET_REPORT that reaches the device.
class ReportTap final : public ForwardingBusDevice {
  public:
    using ForwardingBusDevice::ForwardingBusDevice;
    ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                         std::span<const std::uint8_t> outData, VirtualTime now) override {
        if (setup.bRequest == HID_REQUEST_SET_REPORT && (setup.bmRequestType & 0x60) == 0x20)
            reports.emplace_back(outData.begin(), outData.end());
        return ForwardingBusDevice::Control(setup, outData, now);
    }
    std::vector<Bytes> reports;
};

class HidChannelTest : public ::testing::Test {
  protected:
    explicit HidChannelTest(USHORT productId = kHidProductId)
        : device_({.speed = UsbSpeed::kHigh, .productId = productId}) {
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_2E4A&PID_%04X&MI_00", productId);
        Ok(machine_.Run([&] { hid::Install(machine_.pnp(), id); }));
    }
    static void Ok(const RunOutcome& outcome) { ASSERT_TRUE(outcome.Ok()) << outcome; }
    void Plug() { Ok(machine_.PlugUsb(tap_)); }
    void User(std::function<void()> body) { Ok(machine_.RunIn(process_, std::move(body))); }

    // Opens the channel to the primary identity; fails the test when it cannot.
    void Open(HidChannel& channel, USHORT productId = kHidProductId) {
        USHORT output = 0;
        USHORT input = 0;
        ASSERT_EQ(OpenHidChannel(&output, &channel, kHidVendorId, productId, &input), 1);
        EXPECT_EQ(output, 64);
        EXPECT_EQ(input, 64);
    }
    std::size_t OpenHandles() { return process_.Handles().Count(); }

    // The device outlives the machine, whose end unplugs it.
    sim::AudioDevice device_;
    ReportTap tap_{device_};
    Machine machine_;
    Process& process_ = machine_.NewProcess("service.exe");
};

TEST_F(HidChannelTest, WithoutTheDeviceOpenFailsAndLeavesNothingOpen) {
    User([&] {
        const std::size_t before = OpenHandles();
        HidChannel channel;
        USHORT output = 7;
        USHORT input = 7;
        EXPECT_EQ(OpenHidChannel(&output, &channel, kHidVendorId, kHidProductId, &input), 0);
        EXPECT_EQ(output, 0);
        EXPECT_EQ(input, 0);
        EXPECT_EQ(channel.writeHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(channel.readHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(OpenHandles(), before);
        EXPECT_EQ(SendHidCommand(kHidVendorId, kHidProductId, HidSetVolumeReport(1)), E_FAIL);

        EXPECT_EQ(OpenHidChannel(nullptr, &channel, kHidVendorId, kHidProductId, &input), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        EXPECT_EQ(OpenHidChannel(&output, &channel, kHidVendorId, kHidProductId, nullptr), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    });
}

class AlternateIdTest : public HidChannelTest {
  protected:
    AlternateIdTest() : HidChannelTest(kHidAlternateProductId) {}
};

TEST_F(AlternateIdTest, TheDeviceIsFoundByTheIdItHasAndOtherIdsPassItBy) {
    Plug();
    User([&] {
        const std::size_t before = OpenHandles();
        HidChannel channel;
        USHORT output = 0;
        USHORT input = 0;
        EXPECT_EQ(OpenHidChannel(&output, &channel, kHidVendorId, kHidProductId, &input), 0)
            << "an interface with another product id is skipped";
        EXPECT_EQ(OpenHandles(), before) << "its handle is closed again";
        EXPECT_EQ(OpenHidChannel(&output, &channel, 0x1234, kHidAlternateProductId, &input), 0);
        Open(channel, kHidAlternateProductId);
        EXPECT_EQ(OpenHandles(), before + 3) << "write handle, read handle, event";
        EXPECT_EQ(OpenHidChannel(&output, &channel, kHidVendorId, kHidAlternateProductId, &input),
                  1)
            << "already open";
        EXPECT_EQ(OpenHandles(), before + 3);
        CloseHidChannel(channel);
        EXPECT_EQ(OpenHandles(), before);
        EXPECT_EQ(channel.inputLength, 0);

        EXPECT_EQ(SendHidCommand(kHidVendorId, kHidAlternateProductId, HidSetVolumeReport(90)),
                  S_OK);
        EXPECT_EQ(OpenHandles(), before);
    });
    EXPECT_EQ(device_.Firmware().DacLevel(), 90);
}

TEST_F(HidChannelTest, AReadWithoutAnswerTimesOutAfterFiveSecondsAndLosesNothing) {
    Plug();
    User([&] {
        HidChannel channel;
        Open(channel);
        HidReport reply{};
        const VirtualTime start = machine_.Now();
        EXPECT_EQ(ReadHidChannel(channel, reply), kHidReadTimedOut);
        // The wait's time-out ends on the first clock tick at or after 5 s.
        EXPECT_GE(machine_.Now() - start, 5000 * kMillisecond);
        EXPECT_LT(machine_.Now() - start, 5000 * kMillisecond + kClockTick);
        // The cancelled read took nothing: the next answer reaches the next read.
        WriteHidChannel(channel, HidSetVolumeReport(77));
        EXPECT_EQ(HidGetVolume(channel), 77);
        // A buffer shorter than a report is refused rather than overrun.
        std::uint8_t small[8];
        EXPECT_EQ(ReadHidChannel(channel, small), 0u);
        CloseHidChannel(channel);
        EXPECT_EQ(ReadHidChannel(channel, reply), 0u) << "closed";
    });
}

// Every open handle of the HID collection has its own queue of input reports: two
// channels open at once each read every reply, so one skipping the other's reply takes
// nothing from it; and a reply that came to a channel now closed is gone with it, not
// left for the next one to read as its own.
TEST_F(HidChannelTest, EachChannelReadsTheRepliesThatCameWhileItWasOpen) {
    Plug();
    User([&] {
        HidChannel first;
        HidChannel second;
        Open(first);
        Open(second);
        EXPECT_TRUE(HidRegisterWrite(first, 1, 9, 0x5A));
        WriteHidChannel(second, HidRegisterReadReport(2, 9));
        std::uint8_t value = 0;
        EXPECT_TRUE(HidRegisterRead(first, 3, 9, &value)) << "after skipping the reply tagged 2";
        EXPECT_EQ(value, 0x5A);
        HidReport reply{};
        EXPECT_EQ(ReadHidChannel(second, reply), 64u);
        EXPECT_EQ(reply[1], 2) << "its own reply, though the other channel passed it by";
        CloseHidChannel(first);
        CloseHidChannel(second);

        HidChannel earlier;
        Open(earlier);
        WriteHidChannel(earlier, HidSetVolumeReport(10));
        WriteHidChannel(earlier, HidGetVolumeReport());  // its reply comes, never read
        Sleep(10);
        CloseHidChannel(earlier);
        HidChannel later;
        Open(later);
        WriteHidChannel(later, HidSetVolumeReport(20));
        EXPECT_EQ(HidGetVolume(later), 20) << "not the reply left to a closed channel";
        CloseHidChannel(later);
    });
}

TEST_F(HidChannelTest, GetVolumeSkipsOtherTagsAndStopsAtTheFirstVolumeReply) {
    Plug();
    User([&] {
        HidChannel channel;
        Open(channel);
        WriteHidChannel(channel, HidSetVolumeReport(200));
        WriteHidChannel(channel, HidRegisterReadReport(7, 6));  // an answer tagged 7
        WriteHidChannel(channel, HidGetVolumeReport());         // an answer of 200
        WriteHidChannel(channel, HidSetVolumeReport(100));
        EXPECT_EQ(HidGetVolume(channel), 200) << "the first volume reply, after skipping tag 7";
        HidReport reply{};
        EXPECT_EQ(ReadHidChannel(channel, reply), 64u);
        EXPECT_EQ(reply[1], 0xFA);
        EXPECT_EQ(reply[2], 100) << "its own request's reply was left unread";

        const VirtualTime start = machine_.Now();
        device_.Disconnect(start);  // from here nothing answers
        EXPECT_EQ(HidGetVolume(channel), 0);
        // The write waits until the hub notices the device gone, at most 32 ms, and the
        // read's wait ends on a clock tick.
        EXPECT_LE(machine_.Now() - start, 5000 * kMillisecond + 40 * kMillisecond + kClockTick)
            << "gives up at the first time-out, or at once when the device is gone";
        CloseHidChannel(channel);
    });
}

TEST_F(HidChannelTest, RegisterAccessMatchesRepliesBySequenceNumber) {
    Plug();
    User([&] {
        HidChannel channel;
        Open(channel);
        EXPECT_TRUE(HidRegisterWrite(channel, 1, 9, 0x5A));
        std::uint8_t value = 0;
        EXPECT_TRUE(HidRegisterRead(channel, 2, 9, &value));
        EXPECT_EQ(value, 0x5A);
        EXPECT_TRUE(HidRegisterRead(channel, 3, 0, &value));
        EXPECT_EQ(value, 0x08) << "the power register's reset value";

        // Three answers of other sequence numbers wait: the read gives up after them,
        // and its own answer, the fourth, stays for the next reader.
        for (std::uint8_t seq : {10, 11, 12})
            WriteHidChannel(channel, HidRegisterReadReport(seq, 9));
        value = 0;
        EXPECT_FALSE(HidRegisterRead(channel, 13, 9, &value));
        EXPECT_EQ(value, 0);
        HidReport reply{};
        EXPECT_EQ(ReadHidChannel(channel, reply), 64u);
        EXPECT_EQ(reply[1], 13);
        EXPECT_EQ(reply[3], 0x5A);

        // A register the codec lacks is not answered: the read times out, failed.
        const VirtualTime start = machine_.Now();
        EXPECT_FALSE(HidRegisterRead(channel, 14, 200, &value));
        EXPECT_GE(machine_.Now() - start, 5000 * kMillisecond);
        EXPECT_LT(machine_.Now() - start, 5001 * kMillisecond + kClockTick)
            << "the write's transfer and one wait, ending on a clock tick";
        CloseHidChannel(channel);
    });
}

TEST_F(HidChannelTest, EveryCommandPutsItsBytesOnTheWireAndTheDeviceActs) {
    struct Case {
        const char* name;
        HidReport report;
        Bytes wire;  // bytes 1..5 of the report, as the device gets them
        std::function<bool(const sim::HidFirmware&)> acted;
    };
    using F = sim::HidFirmware;
    const Case cases[] = {
        {"register write",
         HidRegisterWriteReport(5, 8, 0x33),
         {5, 0x21, 0x05, 8, 0x33},
         [](const F& f) { return const_cast<F&>(f).Codec().Read(8, 0) == 0x33; }},
        {"register read", HidRegisterReadReport(6, 8), {6, 0x22, 0x05, 8, 0}, nullptr},
        {"jack-sense flags: on, 6.3 mm, microphone",
         HidJackSenseFlagsReport(true, false, false),
         {0xF9, 0x21, 0x06, 0, 0x02},
         [](const F& f) { return f.JackSenseFlags() == 0x02; }},
        {"jack-sense flags: all",
         HidJackSenseFlagsReport(true, true, true),
         {0xF9, 0x21, 0x06, 0, 0x0E},
         [](const F& f) { return f.JackSenseFlags() == 0x0E; }},
        {"set volume",
         HidSetVolumeReport(180),
         {0xFA, 0x21, 0x07, 0, 180},
         [](const F& f) { return f.DacLevel() == 180; }},
        {"get volume", HidGetVolumeReport(), {0xFA, 0x22, 0x07, 0, 0}, nullptr},
        {"jack-sense volume",
         HidJackSenseVolumeReport(12),
         {0xF9, 0x21, 0x0A, 0, 12},
         [](const F& f) { return f.JackSenseVolume() == 12; }},
        {"first-install mute",
         HidFirstInstallMuteReport(true),
         {0xF9, 0x21, 0x0B, 0, 1},
         [](const F& f) { return f.FirstInstallMuted(); }},
        {"first-install unmute",
         HidFirstInstallMuteReport(false),
         {0xF9, 0x21, 0x0B, 0, 0},
         [](const F& f) { return !f.FirstInstallMuted(); }},
        {"DSD64 on",
         HidNativeDsdReport(64, true),
         {0xF5, 0x21, 0x32, 0x2E, 0},
         [](const F& f) { return f.Mode() == sim::DacMode::kDsd64; }},
        {"DSD64 off",
         HidNativeDsdReport(64, false),
         {0xF5, 0x21, 0x32, 0x08, 0},
         [](const F& f) { return f.Mode() == sim::DacMode::kPcm; }},
        {"DSD128 on",
         HidNativeDsdReport(128, true),
         {0xF6, 0x21, 0x33, 0x2E, 0},
         [](const F& f) { return f.Mode() == sim::DacMode::kDsd128; }},
        {"DSD256 on",
         HidNativeDsdReport(256, true),
         {0xF7, 0x21, 0x34, 0x2E, 0},
         [](const F& f) { return f.Mode() == sim::DacMode::kDsd256; }},
        {"DSD256 off",
         HidNativeDsdReport(256, false),
         {0xF7, 0x21, 0x34, 0x08, 0},
         [](const F& f) { return f.Mode() == sim::DacMode::kPcm; }},
        {"DoP on",
         HidDopReport(true),
         {0xF8, 0x21, 0x35, 1, 0},
         [](const F& f) { return f.Mode() == sim::DacMode::kDop; }},
        {"DoP off",
         HidDopReport(false),
         {0xF8, 0x21, 0x35, 0, 0},
         [](const F& f) { return f.Mode() == sim::DacMode::kPcm; }},
        // Last: the device leaves the bus for the other speed.
        {"speed: full",
         HidSpeedModeReport(false),
         {0xF9, 0x21, 0x09, 0, 0x00},
         [](const F& f) { return f.SpeedMode() == UsbSpeed::kFull; }},
    };
    Plug();
    const std::string pcap = platform::testing::CapturePath(::testing::TempDir(), "hid_commands");
    std::ofstream capture(pcap, std::ios::binary);
    Ok(machine_.Run([&] { machine_.UsbHost()->StartCapture(&capture); }));
    for (const Case& c : cases) {
        tap_.reports.clear();
        User([&] { EXPECT_EQ(SendHidCommand(kHidVendorId, kHidProductId, c.report), S_OK); });
        ASSERT_EQ(tap_.reports.size(), 1u) << c.name;
        Bytes expected(63, 0);
        std::copy(c.wire.begin(), c.wire.end(), expected.begin());
        EXPECT_EQ(tap_.reports[0], expected) << c.name << ": no report id on the wire";
        if (c.acted) {
            EXPECT_TRUE(c.acted(device_.Firmware())) << c.name;
        }
    }
    EXPECT_EQ(device_.Firmware().counters().reportsIgnored, 0u);
    EXPECT_EQ(HidSpeedModeReport(true)[5], 0xFF);

    // The device has left for the other speed: its controller, and the capture with it,
    // are gone once the port has followed it.
    Ok(machine_.Advance(sim::AudioDevice::kSpeedChangeLeaveDelay +
                        sim::AudioDevice::kSpeedChangeAbsence + 100 * kMillisecond));
    EXPECT_EQ(machine_.UsbReattaches(), 1u);
    capture.close();
    if (!platform::testing::TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";

    // The same bytes as a real dissector reads them: each command a class SET_REPORT of
    // an output report to interface 0 with its 63 bytes as the data stage, each get's
    // answer an interrupt IN completion on 0x83 that echoes the tag.
    using platform::testing::Rows;
    EXPECT_EQ(platform::testing::TsharkProblems(pcap).out, "");
    const auto setReports = platform::testing::TsharkDecode(
        pcap,
        {"usb.bmRequestType", "usbhid.setup.bRequest", "usbhid.setup.ReportType",
         "usbhid.setup.ReportID", "usbhid.setup.wIndex", "usbhid.setup.wLength",
         "usb.data_fragment"},
        // Submissions ('S') of class requests to an interface.
        "usb.urb_type == 83 && usb.transfer_type == 0x02 && usb.bmRequestType == 0x21");
    ASSERT_EQ(setReports.exitStatus, 0);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        std::string data;
        for (std::size_t i = 0; i < 63; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", i < c.wire.size() ? c.wire[i] : 0);
            data += hex;
        }
        expected.push_back("0x21|0x09|2|0|0|63|" + data);
    }
    EXPECT_EQ(Rows(setReports.frames,
                   {"usb.bmRequestType", "usbhid.setup.bRequest", "usbhid.setup.ReportType",
                    "usbhid.setup.ReportID", "usbhid.setup.wIndex", "usbhid.setup.wLength",
                    "usb.data_fragment"}),
              expected);

    const auto answers = platform::testing::TsharkDecode(
        pcap, {"usb.endpoint_address", "usb.urb_status", "usb.data_len", "usbhid.data"},
        // Completions ('C') of interrupt transfers that brought data.
        "usb.urb_type == 67 && usb.transfer_type == 0x01 && usb.data_len > 0");
    ASSERT_EQ(answers.exitStatus, 0);
    EXPECT_EQ(Rows(answers.frames, {"usb.endpoint_address", "usb.urb_status", "usb.data_len"}),
              (std::vector<std::string>{"0x83|0|63", "0x83|0|63"}));
    ASSERT_EQ(answers.frames.size(), 2u);
    // Register 8 read under sequence 6 holds 0x33; the volume is the DAC level 180.
    EXPECT_EQ(answers.frames[0].at("usbhid.data").substr(0, 6), "060833");
    EXPECT_EQ(answers.frames[1].at("usbhid.data").substr(0, 4), "fab4");
}

}  // namespace
}  // namespace kaldrit
