/*
 * Tests PcapWriter in three ways: it decodes the byte layout of an isochronous submission by fixed
 * offsets, it checks how USBD statuses map to usbmon statuses, and it has tshark read back a whole
 * scripted capture. The byte test reads little-endian fields through Reader at offsets taken from
 * the pcap and usbmon layouts, so a writer that agrees only with itself still fails. CaptureScript
 * drives one writer through paired submit and complete calls, advancing a URB id and a virtual
 * clock. The tshark fixture skips when tshark is missing and deletes the capture file only when
 * the test passed.
 */
#include "platform/usb/pcap_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/usb/testing/fake_audio_descriptors.h"
#include "platform/usb/tshark_test_support.h"
#include "platform/usb/urb.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace platform::testing;
namespace fake = platform::testing::fake_audio;

// Bus 3 and address 7 appear in the usbmon header as the 2-byte bus field at offset 12 and the
// 1-byte device field at offset 11.
constexpr CaptureDevice kDevice = {.busNumber = 3, .address = 7};

// Little-endian reads at the offsets of the pcap and usbmon definitions, written from
// them rather than from the writer.
struct Reader {
    // A reference, so a Reader must not outlive the string it reads; the test keeps both as locals
    // in the same scope.
    const std::string& bytes;
    // Builds the value least significant byte first, e.g. bytes D4 C3 B2 A1 at offset 0 with width
    // 4 give 0xA1B2C3D4. bytes.at throws std::out_of_range on a short capture, so a truncated file
    // fails the test instead of reading past the end.
    std::uint64_t At(std::size_t offset, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= std::uint64_t(std::uint8_t(bytes.at(offset + i))) << (8 * i);
        }
        return value;
    }
};

TEST(PcapWriter, FileHeaderAndIsochronousRecordLayout) {
    std::ostringstream out;
    // Room for the header, two descriptors and 10 data bytes: the third descriptor and
    // the rest of the data are not captured.
    PcapWriter writer(out, 64 + 2 * 16 + 10);
    // Three packets laid end to end over the 30-byte buffer: 12 + 12 + 6.
    const CapturedIsoPacket packets[] = {{0, 12}, {12, 12}, {24, 6}};
    Bytes data(30);
    // Values 1..30, so the captured prefix check can tell which bytes were kept.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i + 1);
    // The extra 7 units lie below microsecond resolution, so both time fields must read exactly 3
    // s and 250 µs, with no rounding up.
    writer.IsoSubmit(0x1122334455667788u, kDevice, 3 * kSecond + 250 * kMicrosecond + 7,
                     {.endpointAddress = 0x01,
                      .transferFlags = USBD_START_ISO_TRANSFER_ASAP,
                      .interval = 1,
                      .startFrame = 0x1234,
                      .transferBufferLength = 30,
                      .packets = packets},
                     data);
    // Checked before any read, so a stream error does not surface as a confusing layout mismatch.
    ASSERT_TRUE(writer.Good());
    const std::string bytes = out.str();
    const Reader r{bytes};

    // File header.
    EXPECT_EQ(r.At(0, 4), 0xA1B2C3D4u);
    // Version 2.4 of the pcap format, major then minor.
    EXPECT_EQ(r.At(4, 2), 2u);
    EXPECT_EQ(r.At(6, 2), 4u);
    EXPECT_EQ(r.At(16, 4), 64u + 32 + 10) << "snap length";
    EXPECT_EQ(r.At(20, 4), 220u) << "LINKTYPE_USB_LINUX_MMAPPED";

    // Record header: time, captured and original lengths.
    const std::size_t rec = 24;
    EXPECT_EQ(r.At(rec + 0, 4), 3u);
    EXPECT_EQ(r.At(rec + 4, 4), 250u) << "microseconds; the 100-ns remainder dropped";
    // The captured length equals the writer's limit: 106 bytes.
    EXPECT_EQ(r.At(rec + 8, 4), 64u + 32 + 10);
    // The original length counts everything the URB would have produced: 64 + 3 × 16 + 30 = 142.
    EXPECT_EQ(r.At(rec + 12, 4), 64u + 48 + 30);
    // 24-byte file header + 16-byte record header + 106 captured bytes = 146. This is an ASSERT so
    // later reads cannot run past a shorter file.
    ASSERT_EQ(bytes.size(), rec + 16 + 64 + 32 + 10);

    // usbmon header.
    const std::size_t mon = rec + 16;
    EXPECT_EQ(r.At(mon + 0, 8), 0x1122334455667788u) << "id";
    EXPECT_EQ(char(r.At(mon + 8, 1)), 'S');
    EXPECT_EQ(r.At(mon + 9, 1), 0u) << "isochronous";
    EXPECT_EQ(r.At(mon + 10, 1), 0x01u) << "endpoint";
    EXPECT_EQ(r.At(mon + 11, 1), 7u) << "device";
    EXPECT_EQ(r.At(mon + 12, 2), 3u) << "bus";
    EXPECT_EQ(char(r.At(mon + 14, 1)), '-') << "no setup packet";
    EXPECT_EQ(r.At(mon + 15, 1), 0u) << "data present";
    EXPECT_EQ(r.At(mon + 16, 8), 3u) << "seconds";
    EXPECT_EQ(r.At(mon + 24, 4), 250u) << "microseconds";
    EXPECT_EQ(std::int32_t(r.At(mon + 28, 4)), -115) << "-EINPROGRESS";
    EXPECT_EQ(r.At(mon + 32, 4), 30u) << "URB length";
    // What is left of the 106 bytes after the 64-byte header and two 16-byte descriptors: 106 − 64
    // − 32 = 10.
    EXPECT_EQ(r.At(mon + 36, 4), 10u) << "data captured";
    EXPECT_EQ(r.At(mon + 40, 4), 0u) << "error count";
    // The URB holds three descriptors, but the limit leaves room for only two, as the count at
    // offset 60 shows.
    EXPECT_EQ(r.At(mon + 44, 4), 3u) << "descriptors in the URB";
    EXPECT_EQ(r.At(mon + 48, 4), 1u) << "interval";
    EXPECT_EQ(r.At(mon + 52, 4), 0x1234u) << "start frame";
    // The Windows ASAP flag must be translated to the Linux URB_ISO_ASAP bit 0x0002, not copied as
    // is.
    EXPECT_EQ(r.At(mon + 56, 4), 0x0002u) << "URB_ISO_ASAP";
    EXPECT_EQ(r.At(mon + 60, 4), 2u) << "descriptors captured";

    // Descriptors: status (not yet transferred), offset, length, padding.
    for (std::size_t i = 0; i < 2; ++i) {
        // Descriptors start right after the 64-byte header and are 16 bytes each.
        const std::size_t d = mon + 64 + 16 * i;
        EXPECT_EQ(std::int32_t(r.At(d, 4)), -18) << "-EXDEV";
        EXPECT_EQ(r.At(d + 4, 4), packets[i].offset);
        EXPECT_EQ(r.At(d + 8, 4), packets[i].length);
        EXPECT_EQ(r.At(d + 12, 4), 0u);
    }
    // Data follows the captured descriptors at 64 + 32 = 96 and is cut to its first 10 bytes.
    EXPECT_THAT(Bytes(bytes.begin() + mon + 96, bytes.end()),
                ElementsAreArray(data.begin(), data.begin() + 10));
}

TEST(PcapWriter, UsbmonStatusOfEachKindOfFailure) {
    struct Case {
        USBD_STATUS status;
        LONG expected;
    };
    const Case cases[] = {
        {USBD_STATUS_SUCCESS, 0},
        {USBD_STATUS_PENDING, -115},                // -EINPROGRESS
        {USBD_STATUS_STALL_PID, -32},               // -EPIPE
        {USBD_STATUS_CANCELED, -2},                 // -ENOENT
        {USBD_STATUS_DEV_NOT_RESPONDING, -62},      // -ETIME
        {USBD_STATUS_DEVICE_GONE, -108},            // -ESHUTDOWN
        {USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, -18},  // -EXDEV
        {USBD_STATUS_ISOCH_REQUEST_FAILED, -18},    // -EXDEV: some packets failed
        {USBD_STATUS_CRC, -84},                     // -EILSEQ
        {USBD_STATUS_FIFO, -71},                    // -EPROTO: no closer match
    };
    // Streaming the status name makes a failure say which status was mapped wrongly.
    for (const Case& c : cases) {
        EXPECT_EQ(UsbmonStatus(c.status), c.expected) << UsbdStatusName(c.status);
    }
}

// ---- reading our captures back with tshark ----

USB_DEFAULT_PIPE_SETUP_PACKET GetDescriptor(UCHAR type, USHORT length) {
    // 0x80 is a device-to-host standard request to the device; the descriptor index is always 0
    // here.
    return {.bmRequestType = 0x80,
            .bRequest = USB_REQUEST_GET_DESCRIPTOR,
            .wValue = UsbDescriptorRequestValue(type, 0),
            .wIndex = 0,
            .wLength = length};
}

// Writes a capture the way the host controller will: each transfer submitted, then
// completed a little later on the virtual clock.
class CaptureScript {
  public:
    // file_ is declared before writer_, so it is constructed first and is already open when the
    // writer takes it.
    explicit CaptureScript(const std::string& path)
        : file_(path, std::ios::binary), writer_(file_) {}

    // The submission carries no data and the completion carries the reply, so tshark shows
    // data_len 0 on 'S' and the reply size on 'C'. Each call advances the clock 125 µs.
    void ControlIn(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const Bytes& reply) {
        // The pre-increment gives submit and completion the same id; the first URB gets id 1.
        writer_.ControlSubmit(++id_, kDevice, time_, setup, {});
        time_ += 125 * kMicrosecond;
        writer_.ControlComplete(id_, kDevice, time_, setup, USBD_STATUS_SUCCESS,
                                ULONG(reply.size()), reply);
        time_ += 125 * kMicrosecond;
    }
    // Reverse of ControlIn: the data stage goes with the submission and the completion reports its
    // length but carries no bytes.
    void ControlOut(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const Bytes& data) {
        writer_.ControlSubmit(++id_, kDevice, time_, setup, data);
        time_ += 125 * kMicrosecond;
        writer_.ControlComplete(id_, kDevice, time_, setup, USBD_STATUS_SUCCESS, ULONG(data.size()),
                                {});
        time_ += 125 * kMicrosecond;
    }
    // One 1 ms isochronous OUT transfer of 8 microframe packets at high speed.
    void IsoOut(ULONG startFrame, ULONG bytesPerPacket, std::uint8_t fill) {
        // Packet k starts at k × bytesPerPacket; with 36 that is 0, 36, …, 252, 288 bytes in all.
        std::vector<CapturedIsoPacket> packets;
        for (ULONG k = 0; k < 8; ++k) packets.push_back({k * bytesPerPacket, bytesPerPacket});
        const Bytes data(8 * bytesPerPacket, fill);
        CapturedIsoTransfer transfer{.endpointAddress = fake::kPlaybackDataEndpoint,
                                     .transferFlags = USBD_START_ISO_TRANSFER_ASAP,
                                     .interval = 1,
                                     .startFrame = startFrame,
                                     .transferBufferLength = ULONG(data.size()),
                                     .packets = packets};
        // The submission and completion share the same transfer and data and sit 1 ms apart on the
        // clock.
        writer_.IsoSubmit(++id_, kDevice, time_, transfer, data);
        time_ += kMillisecond;
        writer_.IsoComplete(id_, kDevice, time_, USBD_STATUS_SUCCESS, transfer, data);
    }
    // One read of the explicit feedback endpoint: a single 4-byte packet.
    void FeedbackIn(ULONG startFrame, const Bytes& value) {
        // One packet at offset 0 whose length is the size of the expected value.
        CapturedIsoPacket packet{.offset = 0, .length = ULONG(value.size())};
        CapturedIsoTransfer transfer{.endpointAddress = fake::kPlaybackFeedbackEndpoint,
                                     .transferFlags = USBD_TRANSFER_DIRECTION_IN |
                                                      USBD_SHORT_TRANSFER_OK |
                                                      USBD_START_ISO_TRANSFER_ASAP,
                                     .interval = 8,
                                     .startFrame = startFrame,
                                     .transferBufferLength = ULONG(value.size()),
                                     .packets = {&packet, 1}};
        // An IN submission has nothing to send, so it passes no data; the value arrives only with
        // the completion.
        writer_.IsoSubmit(++id_, kDevice, time_, transfer, {});
        time_ += kMillisecond;
        writer_.IsoComplete(id_, kDevice, time_, USBD_STATUS_SUCCESS, transfer, value);
    }
    // Closing flushes the stream; false means a write or the close failed and the file cannot be
    // trusted for decoding.
    bool Close() {
        file_.close();
        return !file_.fail();
    }

  private:
    std::ofstream file_;
    PcapWriter writer_;
    ULONG64 id_ = 0;
    // The clock starts at 1 s and each script call moves it forward.
    VirtualTime time_ = kSecond;
};

class TsharkReadsOurCapture : public ::testing::Test {
  protected:
    // GTEST_SKIP here skips the test body. path_ is then still empty, so TearDown removes nothing.
    void SetUp() override {
        if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
        path_ = CapturePath(::testing::TempDir(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        // On failure the capture is kept in the temp directory for inspection.
        if (!path_.empty() && !HasFailure()) std::remove(path_.c_str());
    }

    CommandResult Problems() const { return TsharkProblems(path_); }

    // EXPECT rather than ASSERT, so the frames are still returned and compared even when tshark
    // exits nonzero.
    std::vector<DecodedFrame> Decode(const std::vector<std::string>& fields) const {
        const Decoded decoded = TsharkDecode(path_, fields);
        EXPECT_EQ(decoded.exitStatus, 0);
        return decoded.frames;
    }

    std::string path_;
};

// Each ControlIn, ControlOut, IsoOut and FeedbackIn writes two frames, and the script's block
// scope closes the writer and file before tshark reads them.
TEST_F(TsharkReadsOurCapture, EnumerationThenIsochronousPlayback) {
    const Bytes config = fake::ConfigurationDescriptor();
    {
        CaptureScript script(path_);
        script.ControlIn(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 18), fake::DeviceDescriptor());
        script.ControlIn(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 9),
                         Bytes(config.begin(), config.begin() + 9));
        script.ControlIn(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, USHORT(config.size())),
                         config);
        // bmRequestType is left at 0: host-to-device, standard, device recipient, which decodes as
        // 0x00.
        script.ControlOut({.bRequest = USB_REQUEST_SET_CONFIGURATION, .wValue = 1}, {});
        // 0x01 addresses an interface; wValue selects alternate setting 2.
        script.ControlOut({.bmRequestType = 0x01,
                           .bRequest = USB_REQUEST_SET_INTERFACE,
                           .wValue = 2,
                           .wIndex = fake::kPlaybackInterface},
                          {});
        // Sampling frequency 48 kHz to the data endpoint, 24-bit little-endian.
        script.ControlOut({.bmRequestType = 0x22,
                           .bRequest = 0x01,
                           .wValue = 0x0100,
                           .wIndex = fake::kPlaybackDataEndpoint,
                           .wLength = 3},
                          {0x80, 0xBB, 0x00});
        // 48 kHz, 24-bit stereo: 6 frames of 6 bytes per microframe.
        for (ULONG i = 0; i < 3; ++i) script.IsoOut(100 + 8 * i, 36, std::uint8_t(0xA0 + i));
        // 6.0 frames per microframe in 16.16.
        script.FeedbackIn(124, {0x00, 0x00, 0x06, 0x00});
        // An ASSERT inside the block leaves the test before tshark is run on an incomplete file.
        ASSERT_TRUE(script.Close());
    }

    // Problems asks tshark about the whole file; a nonzero exit or any output counts against the
    // writer.
    const CommandResult problems = Problems();
    EXPECT_EQ(problems.exitStatus, 0) << "the filter must be understood";
    EXPECT_EQ(problems.out, "") << "no frame may be malformed or draw a warning";

    const std::vector<DecodedFrame> frames = Decode(
        {"usb.urb_type", "usb.transfer_type", "usb.endpoint_address", "usb.urb_status",
         "usb.urb_len", "usb.data_len", "usb.bmRequestType", "usb.setup.bRequest",
         "usb.setup.wLength", "usb.bDescriptorType", "usb.idVendor", "usb.idProduct", "usb.bcdUSB",
         "usb.wTotalLength", "usb.bNumInterfaces", "usb.bInterfaceNumber", "usb.bAlternateSetting",
         "usb.bEndpointAddress", "usb.iso.error_count", "usb.iso.numdesc", "usb.iso.iso_off",
         "usb.iso.iso_len", "usb.iso.iso_status", "usb.iso.data", "usb.data_fragment",
         // The audio class descriptors of the configuration.
         "usbaudio.ac_if_hdr.bcdADC", "usbaudio.ac_if_clksrc.bClockID",
         "usbaudio.ac_if_input.bTerminalID", "usbaudio.ac_if_input.wTerminalType",
         "usbaudio.ac_if_output.bTerminalID", "usbaudio.ac_if_output.bSourceID",
         "usbaudio.ac_if_fu.bSourceID", "usbaudio.as_if_gen.bTerminalLink",
         "usbaudio.as_if_ft.bSubslotSize", "usbaudio.as_if_ft.bBitResolution"});
    // Six control, three isochronous and one feedback transfer, two frames each: 20.
    ASSERT_EQ(frames.size(), 20u);
    // wTotalLength and the URB length of the full configuration read are both printed as this
    // decimal size.
    const std::string total = std::to_string(config.size());

    // Every frame: submission or completion, type, endpoint, status, URB and data length.
    EXPECT_THAT(
        Rows(frames, {"usb.urb_type", "usb.transfer_type", "usb.endpoint_address", "usb.urb_status",
                      "usb.urb_len", "usb.data_len"}),
        ElementsAre("'S'|0x02|0x80|-115|18|0", "'C'|0x02|0x80|0|18|18",  // device descriptor
                    "'S'|0x02|0x80|-115|9|0", "'C'|0x02|0x80|0|9|9",     // configuration head
                    "'S'|0x02|0x80|-115|" + total + "|0", "'C'|0x02|0x80|0|" + total + "|" + total,
                    "'S'|0x02|0x00|-115|0|0", "'C'|0x02|0x00|0|0|0",  // SET_CONFIGURATION
                    "'S'|0x02|0x00|-115|0|0", "'C'|0x02|0x00|0|0|0",  // SET_INTERFACE
                    "'S'|0x02|0x00|-115|3|3", "'C'|0x02|0x00|0|3|0",  // sampling frequency
                    "'S'|0x00|0x01|-115|288|288", "'C'|0x00|0x01|0|288|0",
                    "'S'|0x00|0x01|-115|288|288", "'C'|0x00|0x01|0|288|0",
                    "'S'|0x00|0x01|-115|288|288", "'C'|0x00|0x01|0|288|0", "'S'|0x00|0x81|-115|4|0",
                    "'C'|0x00|0x81|0|4|4"));  // feedback

    // The setup packets of the control submissions, and the class request's data stage.
    std::vector<DecodedFrame> controlSubmissions;
    // Frames alternate submission and completion, so the even indices 0 to 10 are the six control
    // submissions.
    for (std::size_t i = 0; i < 12; i += 2) controlSubmissions.push_back(frames[i]);
    EXPECT_THAT(
        Rows(controlSubmissions, {"usb.bmRequestType", "usb.setup.bRequest", "usb.setup.wLength",
                                  "usb.bDescriptorType", "usb.data_fragment"}),
        ElementsAre("0x80|6|18|0x01|", "0x80|6|9|0x02|", "0x80|6|" + total + "|0x02|", "0x00|9|0||",
                    "0x01|11|0||", "0x22|1|3||80bb00"));

    // The device descriptor, and both configuration reads.
    EXPECT_EQ(Rows({frames[1]}, {"usb.bcdUSB", "usb.idVendor", "usb.idProduct"}),
              std::vector<std::string>{"0x0200|0x2e4a|0x7a31"});
    // The 9-byte head read already carries wTotalLength and bNumInterfaces, so both configuration
    // completions decode the same values.
    EXPECT_THAT(Rows({frames[3], frames[5]}, {"usb.wTotalLength", "usb.bNumInterfaces"}),
                ElementsAre(total + "|4", total + "|4"));
    // The completion of the full-length read, the only frame holding the whole configuration.
    const DecodedFrame& whole = frames[5];
    // Interfaces 2 and 3 each list alternate settings 0 to 3, and tshark joins repeated fields
    // with commas.
    EXPECT_EQ(whole.at("usb.bInterfaceNumber"), "0,1,2,2,2,2,3,3,3,3");
    EXPECT_EQ(whole.at("usb.bAlternateSetting"), "0,0,0,1,2,3,0,1,2,3");
    EXPECT_EQ(whole.at("usb.bEndpointAddress"),
              "0x83,0x01,0x81,0x01,0x81,0x01,0x81,0x82,0x82,0x82");

    // The audio function, as the audio class dissector reads it.
    EXPECT_THAT(
        Rows({whole}, {"usbaudio.ac_if_hdr.bcdADC", "usbaudio.ac_if_clksrc.bClockID",
                       "usbaudio.ac_if_input.bTerminalID", "usbaudio.ac_if_input.wTerminalType",
                       "usbaudio.ac_if_output.bTerminalID", "usbaudio.ac_if_output.bSourceID",
                       "usbaudio.ac_if_fu.bSourceID"}),
        ElementsAre("2|9|1,3|0x0101,0x0201|2,6|5,3|1"));
    EXPECT_THAT(Rows({whole}, {"usbaudio.as_if_gen.bTerminalLink", "usbaudio.as_if_ft.bSubslotSize",
                               "usbaudio.as_if_ft.bBitResolution"}),
                ElementsAre("1,1,1,6,6,6|2,3,4,2,3,4|16,24,32,16,24,32"));

    // The isochronous transfers: packets laid end to end, not yet transferred on
    // submission and transferred on completion. usbmon's header and its descriptor count
    // both carry the packet count, hence two 8s.
    const std::string offsets = "0,36,72,108,144,180,216,252";
    const std::string lengths = "36,36,36,36,36,36,36,36";
    const std::string notYet = "-18,-18,-18,-18,-18,-18,-18,-18";
    const std::string done = "0,0,0,0,0,0,0,0";
    // Frames 12 to 17 are the three IsoOut transfers, submission then completion.
    const std::vector<DecodedFrame> iso(frames.begin() + 12, frames.begin() + 18);
    // This check accepts either status row for every frame; the next check pins which row belongs
    // to which frame.
    EXPECT_THAT(Rows(iso, {"usb.iso.error_count", "usb.iso.numdesc", "usb.iso.iso_off",
                           "usb.iso.iso_len", "usb.iso.iso_status"}),
                ::testing::Each(::testing::AnyOf("0|8,8|" + offsets + "|" + lengths + "|" + notYet,
                                                 "0|8,8|" + offsets + "|" + lengths + "|" + done)));
    // Statuses must be -18 on each submission and 0 on each completion, in that order.
    EXPECT_THAT(Rows(iso, {"usb.urb_type", "usb.iso.iso_status"}),
                ElementsAre("'S'|" + notYet, "'C'|" + done, "'S'|" + notYet, "'C'|" + done,
                            "'S'|" + notYet, "'C'|" + done));
    // The feedback read: its value arrives with the completion.
    EXPECT_THAT(
        Rows({frames[18], frames[19]}, {"usb.iso.numdesc", "usb.iso.iso_off", "usb.iso.iso_len",
                                        "usb.iso.iso_status", "usb.iso.data"}),
        ElementsAre("1,1|0|4|-18|", "1,1|0|4|0|00000600"));
}

}  // namespace
}  // namespace platform
