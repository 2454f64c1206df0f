// The HID firmware as the host's commands reach it: SET_REPORT on the control pipe, the
// answers it queues for the interrupt endpoint, and the impedance sense of its codec.
#include "sim/device/hid_firmware.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/usb_hid.h"
#include "sim/device/audio_device.h"
#include "sim/device/device_test_host.h"
#include "sim/device/hid_report_descriptor.h"

namespace sim {
namespace {

using platform::ControlOutcome;
using platform::kMillisecond;
using platform::VirtualTime;
using Bytes = std::vector<std::uint8_t>;
using F = HidFirmware;

// An output report as it crosses the wire: the five command bytes, zero-padded.
Bytes Report(std::uint8_t tag, std::uint8_t direction, std::uint8_t code, std::uint8_t first,
             std::uint8_t second, std::size_t length = F::kReportBytes) {
    // The five command bytes are copied only up to length. A 3-byte report carries just tag,
    // direction and code, and a 64-byte one has an extra zero at the end.
    Bytes report(length, 0);
    const std::uint8_t head[] = {tag, direction, code, first, second};
    for (std::size_t i = 0; i < std::min(length, sizeof head); ++i) report[i] = head[i];
    return report;
}

// The default device, configured, with the host's side of its HID interface.
struct Host {
    // The device is configured before any test traffic, and the default headphone is 32 ohms
    // unless a case passes another or nullopt.
    explicit Host(std::optional<std::uint32_t> ohms = 32)
        : device_(AudioDeviceOptions{.keptPlayedFrames = 0, .headphoneOhms = ohms}) {
        EXPECT_EQ(testing::Send(device_, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).outcome,
                  ControlOutcome::kAck);
    }
    // wLength is set to the report's size, so the data stage carries exactly the given bytes,
    // including deliberately wrong lengths.
    platform::ControlReply SetReport(const Bytes& report, VirtualTime now = 0) {
        return testing::Send(
            device_, 0x21, HID_REQUEST_SET_REPORT, HidReportValue(HID_REPORT_TYPE_OUTPUT, 0),
            default_device::kHidInterface, static_cast<USHORT>(report.size()), report, now);
    }
    // The next answer on the interrupt endpoint at `now`, or nullopt on a NAK.
    std::optional<Bytes> Answer(VirtualTime now) {
        // The buffer is one byte longer than a report and filled with 0xEE. It is then cut to the
        // byte count the device returned, so a size check sees exactly what the firmware wrote.
        Bytes buffer(64, 0xEE);
        const platform::InterruptInResult result =
            device_.InterruptIn(default_device::kHidInEndpoint, buffer, now);
        if (result.outcome != platform::InterruptOutcome::kData) return std::nullopt;
        buffer.resize(result.bytes);
        return buffer;
    }

    AudioDevice device_;
};

// Through Host, each TEST_F starts with its own freshly configured device.
class HidFirmwareTest : public ::testing::Test, public Host {};

TEST_F(HidFirmwareTest, DescribesItsReportsToTheHost) {
    // A standard GET_DESCRIPTOR aimed at the interface (0x81) for the 9-byte HID class descriptor.
    // Its byte 6 names the report descriptor type, and bytes 7 and 8 hold that descriptor's
    // length, low byte first.
    const auto hid = testing::Send(device_, 0x81, USB_REQUEST_GET_DESCRIPTOR,
                                   HID_HID_DESCRIPTOR_TYPE << 8, default_device::kHidInterface, 9);
    ASSERT_EQ(hid.outcome, ControlOutcome::kAck);
    ASSERT_EQ(hid.data.size(), 9u);
    EXPECT_EQ(hid.data[6], HID_REPORT_DESCRIPTOR_TYPE);
    // The length is rebuilt little-endian from bytes 7 and 8.
    const std::size_t announced = hid.data[7] | hid.data[8] << 8;
    // wLength 0xFF is larger than the descriptor, so the reply's size shows the descriptor's true
    // length rather than the requested one.
    const auto report =
        testing::Send(device_, 0x81, USB_REQUEST_GET_DESCRIPTOR, HID_REPORT_DESCRIPTOR_TYPE << 8,
                      default_device::kHidInterface, 0xFF);
    ASSERT_EQ(report.outcome, ControlOutcome::kAck);
    EXPECT_EQ(report.data.size(), announced) << "the class descriptor names the report's length";
    EXPECT_EQ(report.data, Bytes(std::begin(kHidReportDescriptor), std::end(kHidReportDescriptor)));

    // No feature reports, no report IDs, and nothing of HID for the audio interfaces.
    EXPECT_EQ(testing::Send(device_, 0x21, HID_REQUEST_SET_REPORT,
                            HidReportValue(HID_REPORT_TYPE_FEATURE, 0), 0, 63, Bytes(63))
                  .outcome,
              ControlOutcome::kStall);
    // Report ID 1 stalls because only output report 0 exists.
    EXPECT_EQ(testing::Send(device_, 0x21, HID_REQUEST_SET_REPORT,
                            HidReportValue(HID_REPORT_TYPE_OUTPUT, 1), 0, 63, Bytes(63))
                  .outcome,
              ControlOutcome::kStall);
    // The control interface has no report descriptor, so the request stalls.
    EXPECT_EQ(testing::Send(device_, 0x81, USB_REQUEST_GET_DESCRIPTOR,
                            HID_REPORT_DESCRIPTOR_TYPE << 8, default_device::kControlInterface, 64)
                  .outcome,
              ControlOutcome::kStall);
}

// What the host can observe of the firmware's settings.
struct Settings {
    // The defaults equal the firmware's starting values and a zero ignored count, so each case
    // lists only the fields its reports change.
    std::uint8_t dacLevel = 255;
    std::uint8_t jackSenseVolume = 0;
    std::uint8_t jackSenseFlags = 0;
    bool muted = false;
    DacMode mode = DacMode::kPcm;
    std::uint64_t ignored = 0;
    bool operator==(const Settings&) const = default;
};

TEST_F(HidFirmwareTest, EverySetCommandActsOnTheHardwareAndBadReportsChangeNothing) {
    struct Case {
        const char* what;
        std::vector<Bytes> reports;
        Settings expected;
    };
    const Case cases[] = {
        {"set volume: the DAC level",
         {Report(0xFA, F::kSet, F::kVolume, 0, 232)},
         {.dacLevel = 232}},
        {"jack sense on, 3.5 mm, line input",
         {Report(0xF9, F::kSet, F::kJackSenseFlags, 0, 0x0E)},
         {.jackSenseFlags = 0x0E}},
        {"jack sense on with the 6.3 mm jack and the microphone is 0x02",
         {Report(0xF9, F::kSet, F::kJackSenseFlags, 0, 0x02)},
         {.jackSenseFlags = 0x02}},
        {"jack-sense flags with a bit outside the three are refused",
         {Report(0xF9, F::kSet, F::kJackSenseFlags, 0, 0x03)},
         {.ignored = 1}},
        {"jack-sense volume",
         {Report(0xF9, F::kSet, F::kJackSenseVolume, 0, 20)},
         {.jackSenseVolume = 20}},
        {"first-install mute, then its release",
         {Report(0xF9, F::kSet, F::kFirstInstallMute, 0, 1),
          Report(0xF9, F::kSet, F::kFirstInstallMute, 0, 0)},
         {}},
        {"first-install mute",
         {Report(0xF9, F::kSet, F::kFirstInstallMute, 0, 1)},
         {.muted = true}},
        {"first-install mute 2 is no value of it",
         {Report(0xF9, F::kSet, F::kFirstInstallMute, 0, 2)},
         {.ignored = 1}},
        {"native DSD64",
         {Report(0xF5, F::kSet, F::kDsd64, F::kDsdOn, 0)},
         {.mode = DacMode::kDsd64}},
        {"native DSD128",
         {Report(0xF6, F::kSet, F::kDsd128, F::kDsdOn, 0)},
         {.mode = DacMode::kDsd128}},
        {"native DSD256",
         {Report(0xF7, F::kSet, F::kDsd256, F::kDsdOn, 0)},
         {.mode = DacMode::kDsd256}},
        {"DSD128 on then off returns to PCM",
         {Report(0xF6, F::kSet, F::kDsd128, F::kDsdOn, 0),
          Report(0xF6, F::kSet, F::kDsd128, F::kDsdOff, 0)},
         {}},
        {"DoP on", {Report(0xF8, F::kSet, F::kDop, 1, 0)}, {.mode = DacMode::kDop}},
        {"the three DSD offs of a buffer disposal leave a DoP stream alone",
         {Report(0xF8, F::kSet, F::kDop, 1, 0), Report(0xF5, F::kSet, F::kDsd64, F::kDsdOff, 0),
          Report(0xF6, F::kSet, F::kDsd128, F::kDsdOff, 0),
          Report(0xF7, F::kSet, F::kDsd256, F::kDsdOff, 0)},
         {.mode = DacMode::kDop}},
        {"a DSD value other than on and off",
         {Report(0xF5, F::kSet, F::kDsd64, 0x01, 0)},
         {.ignored = 1}},
        {"an unknown command", {Report(0xF9, F::kSet, 0x40, 0, 1)}, {.ignored = 1}},
        {"a direction other than set and get",
         {Report(0xFA, 0x23, F::kVolume, 0, 7)},
         {.ignored = 1}},
        {"a get of a set-only command",
         {Report(0xF9, F::kGet, F::kJackSenseFlags, 0, 0)},
         {.ignored = 1}},
        {"a report of another length",
         {Report(0xFA, F::kSet, F::kVolume, 0, 7, 64)},
         {.ignored = 1}},
        {"a report of three bytes", {Report(0xFA, F::kSet, F::kVolume, 0, 7, 3)}, {.ignored = 1}},
        {"an empty report", {Bytes{}}, {.ignored = 1}},
    };
    // Every case gets a new Host, so no case sees another case's settings or counters.
    for (const Case& c : cases) {
        Host fresh;
        for (const Bytes& report : c.reports)
            EXPECT_EQ(fresh.SetReport(report).outcome, ControlOutcome::kAck) << c.what;
        const HidFirmware& f = fresh.device_.Firmware();
        const Settings seen{f.DacLevel(),       f.JackSenseVolume(),
                            f.JackSenseFlags(), f.FirstInstallMuted(),
                            f.Mode(),           f.counters().reportsIgnored};
        EXPECT_EQ(seen, c.expected) << c.what;
        // Polling at 10 ms is well past the 1 ms answer latency, so a NAK here means no answer was
        // ever queued.
        EXPECT_FALSE(fresh.Answer(10 * kMillisecond)) << c.what << ": sets are not answered";
    }
}

TEST_F(HidFirmwareTest, TheModesChangeWhatTheDacPlaysAndTheLevelWhatItSounds) {
    // Playback is opened at 88200 Hz, and the DSD bit rates below scale from that rate.
    ASSERT_TRUE(testing::OpenStream(device_, default_device::kPlaybackInterface, 3,
                                    default_device::kPlaybackDataEndpoint, 88200));
    EXPECT_EQ(device_.DsdBitRateHz(), 0u);
    SetReport(Report(0xF5, F::kSet, F::kDsd64, F::kDsdOn, 0));
    EXPECT_EQ(device_.PlaybackMode(), DacMode::kDsd64);
    // 88200 × 32 = 2822400.
    EXPECT_EQ(device_.DsdBitRateHz(), 2822400u) << "32 DSD bits in each 32-bit sample";
    SetReport(Report(0xF5, F::kSet, F::kDsd64, F::kDsdOff, 0));
    SetReport(Report(0xF8, F::kSet, F::kDop, 1, 0));
    // 88200 × 16 = 1411200.
    EXPECT_EQ(device_.DsdBitRateHz(), 1411200u) << "16 DSD bits in each DoP sample";

    SetReport(Report(0xFA, F::kSet, F::kVolume, 0, 235));
    // 0.5 × (255 − 235) = 10 dB.
    EXPECT_DOUBLE_EQ(device_.Firmware().OutputAttenuationDb(), 10.0);
    EXPECT_FALSE(device_.Firmware().OutputSilent());
    SetReport(Report(0xF9, F::kSet, F::kFirstInstallMute, 0, 1));
    // The mute makes the output silent even though the level is 235.
    EXPECT_TRUE(device_.Firmware().OutputSilent());
}

TEST_F(HidFirmwareTest, GetsAreAnsweredWithTheirTagOnceTheFirmwareHasRunThem) {
    SetReport(Report(0xFA, F::kSet, F::kVolume, 0, 232), 0);
    SetReport(Report(0xF9, F::kSet, F::kJackSenseVolume, 0, 20), 0);
    // The DAC level is 232 and the jack-sense volume is 20, so the get should report 232 + 20 =
    // 252.
    SetReport(Report(0xFA, F::kGet, F::kVolume, 0, 0), 10 * kMillisecond);
    // Sent at 10 ms, the answer is ready at 11 ms, so this poll NAKs.
    EXPECT_FALSE(Answer(10 * kMillisecond)) << "the firmware has not run it yet";
    const std::optional<Bytes> volume = Answer(11 * kMillisecond);
    ASSERT_TRUE(volume);
    ASSERT_EQ(volume->size(), F::kReportBytes);
    EXPECT_EQ((*volume)[0], 0xFA);
    EXPECT_EQ((*volume)[1], 252) << "the volume before the jack-sense offset";

    // Register reads echo the caller's sequence number; their answers queue in order.
    SetReport(Report(7, F::kGet, F::kRegister, HeadphoneCodec::kPowerControl, 0),
              20 * kMillisecond);
    // The set is acked but not answered, so only the two gets that succeed leave answers behind
    // it.
    SetReport(Report(8, F::kSet, F::kRegister, 9, 0x5A), 20 * kMillisecond);
    SetReport(Report(9, F::kGet, F::kRegister, 9, 0), 20 * kMillisecond);
    // The register at index kRegisterCount does not exist, so this get is counted as ignored and
    // queues nothing.
    SetReport(Report(10, F::kGet, F::kRegister, HeadphoneCodec::kRegisterCount, 0),
              20 * kMillisecond);
    const std::optional<Bytes> power = Answer(21 * kMillisecond);
    const std::optional<Bytes> stored = Answer(21 * kMillisecond);
    ASSERT_TRUE(power && stored);
    // Byte 1 of an answer echoes the register number given in the get.
    EXPECT_EQ(Bytes(power->begin(), power->begin() + 3),
              (Bytes{7, 0, HeadphoneCodec::kPowerAmplifier}));
    EXPECT_EQ(Bytes(stored->begin(), stored->begin() + 3), (Bytes{9, 9, 0x5A}));
    EXPECT_FALSE(Answer(100 * kMillisecond)) << "a register the codec lacks is not answered";
    // The single ignored report is the read of the missing register.
    EXPECT_EQ(device_.Firmware().counters().reportsIgnored, 1u);
}

TEST_F(HidFirmwareTest, AnswersBeyondTheQueueAreDroppedAndABusResetLosesThem) {
    // Ten register-0 gets are sent at time 0. Eight fill the queue and the last two are dropped.
    for (std::size_t i = 0; i < F::kQueuedReports + 2; ++i)
        SetReport(Report(static_cast<std::uint8_t>(i + 1), F::kGet, F::kRegister, 0, 0));
    EXPECT_EQ(device_.Firmware().counters().answersDropped, 2u);
    // Tag 1, readable at 1 ms, shows that the oldest answer comes out first.
    EXPECT_EQ((*Answer(kMillisecond))[0], 1) << "the oldest first";
    device_.PortReset(2 * kMillisecond);
    // The seven answers left before the reset are gone, so the endpoint reports kNever.
    EXPECT_EQ(device_.InterruptReadyAt(default_device::kHidInEndpoint, 0), platform::kNever);
    EXPECT_EQ(device_.Firmware().DacLevel(), 255) << "settings outlive the reset";
}

// The host's impedance measurement, as the control panel runs it: the register writes
// and reads in order with their waits, then its arithmetic.
std::int32_t MeasureOhms(Host& t, VirtualTime conversionWait) {
    // The sequence runs on its own clock, which every write and read moves forward.
    VirtualTime now = 0;
    std::uint8_t seq = 0;
    // A write sends the set and then waits the given time before the next step.
    const auto write = [&](std::uint8_t reg, std::uint8_t value, VirtualTime wait) {
        t.SetReport(Report(++seq, F::kSet, F::kRegister, reg, value), now);
        now += wait;
    };
    // A read waits the 1 ms answer latency and then polls once. It checks that the answer carries
    // this read's tag and returns byte 2, or -1 when no answer came.
    const auto read = [&](std::uint8_t reg) -> std::int32_t {
        t.SetReport(Report(++seq, F::kGet, F::kRegister, reg, 0), now);
        now += kMillisecond;
        const std::optional<Bytes> answer = t.Answer(now);
        EXPECT_TRUE(answer && (*answer)[0] == seq);
        return answer ? (*answer)[2] : -1;
    };
    // These power, source, range and command values are the ones the codec test below shows
    // yielding kReferenceHigh. Their result becomes A.
    write(0, 0x88, kMillisecond);
    write(3, 0x02, kMillisecond);
    write(2, 0x01, kMillisecond);
    write(1, 0xE3, conversionWait);
    // Registers 4 and 5 give the low and high byte of a 16-bit result.
    const std::int32_t a = read(4) | read(5) << 8;
    write(1, 0xD3, conversionWait);
    const std::int32_t b = read(4) | read(5) << 8;
    write(1, 0xF5, 100 * kMillisecond);
    write(1, 0xC1, 10 * kMillisecond);
    write(3, 0x03, kMillisecond);
    write(2, 0xC0, kMillisecond);
    // With this power, source, range and command, the codec test below shows a load reading. Its
    // result becomes M.
    write(1, 0xCB, conversionWait);
    const std::int32_t m = read(4) | read(5) << 8;
    write(1, 0xC9, kMillisecond);
    // M is placed linearly between B (26 ohms) and A (26 + 478 ohms). With B = 0x1000, A = 0xC000
    // and M = 0xFFFF, that gives 61439 × 478 / 45056 + 26 = 651 + 26 = 677. When B is not below A,
    // the result is 0.
    return b < a ? (m - b) * 478 / (a - b) + 26 : 0;
}

TEST(HeadphoneCodecTest, TheMeasurementSequenceReadsTheHeadphonesImpedance) {
    struct Case {
        std::optional<std::uint32_t> ohms;
        VirtualTime wait;
        std::int32_t measured;
        const char* why;
    };
    // Every case but the last waits this long after each conversion command.
    constexpr VirtualTime kPanelWait = 400 * kMillisecond;  // the shortest wait it gives
    const Case cases[] = {
        {32, kPanelWait, 32, "a low-impedance headphone (gain 20)"},
        {16, kPanelWait, 16, "below the 26-ohm offset: the load reads below the low reference"},
        {80, kPanelWait, 80, "medium (gain 10)"},
        {300, kPanelWait, 300, "high (gain 0)"},
        {std::nullopt, kPanelWait, (0xFFFF - 0x1000) * 478 / (0xC000 - 0x1000) + 26,
         "nothing plugged in: the open input reads full scale, far into high"},
        {32, 50 * kMillisecond, 0,
         "read before the conversions settle: results still 0, so A <= B and 0 ohms"},
    };
    for (const Case& c : cases) {
        // Each case uses its own device built with that headphone's impedance.
        Host t(c.ohms);
        EXPECT_EQ(MeasureOhms(t, c.wait), c.measured) << c.why;
    }
}

TEST(HeadphoneCodecTest, AConversionNeedsTheSenseBlockPoweredAndItsOwnSourceAndRange) {
    HeadphoneCodec codec(32);
    // All four registers are written at time 0, and both result bytes are read at exactly
    // kConversionTime, when a conversion started at 0 is due.
    const auto convert = [&codec](std::uint8_t power, std::uint8_t source, std::uint8_t range,
                                  std::uint8_t command) {
        codec.Write(HeadphoneCodec::kPowerControl, power, 0);
        codec.Write(HeadphoneCodec::kSenseSource, source, 0);
        codec.Write(HeadphoneCodec::kSenseRange, range, 0);
        codec.Write(HeadphoneCodec::kSenseCommand, command, 0);
        const VirtualTime done = HeadphoneCodec::kConversionTime;
        return *codec.Read(HeadphoneCodec::kResultLow, done) |
               *codec.Read(HeadphoneCodec::kResultHigh, done) << 8;
    };
    EXPECT_EQ(convert(0x88, 0x01, 0x02, 0xE3), HeadphoneCodec::kReferenceHigh);
    // Power byte 0x08 instead of 0x88 leaves the result at 0.
    EXPECT_EQ(convert(0x08, 0x01, 0x02, 0xE3), 0) << "sense block off";
    EXPECT_EQ(convert(0x88, 0xC0, 0x03, 0xE3), 0) << "the load's source for a reference";
    EXPECT_EQ(convert(0x88, 0xC0, 0x03, 0xCB), HeadphoneCodec::LoadReading(32));
    // The write is accepted, but the next check shows the result byte unchanged.
    EXPECT_TRUE(codec.Write(HeadphoneCodec::kResultLow, 0x12, 0)) << "read-only, but no error";
    EXPECT_EQ(*codec.Read(HeadphoneCodec::kResultLow, 0), HeadphoneCodec::LoadReading(32) & 0xFF);
    // A write past the last register fails, and that failure is what makes Run count such a report
    // as ignored.
    EXPECT_FALSE(codec.Write(HeadphoneCodec::kRegisterCount, 0, 0));
}

}  // namespace
}  // namespace sim
