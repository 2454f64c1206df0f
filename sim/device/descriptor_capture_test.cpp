// The default device's descriptors as a real dissector reads them: the answers to
// GET_DESCRIPTOR written to a capture and read back with tshark show the device's
// identity, its interfaces and endpoints, and the audio function's entities and
// formats, with nothing malformed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/usb/pcap_writer.h"
#include "platform/usb/tshark_test_support.h"
#include "sim/device/default_device.h"

namespace sim {
namespace {

using namespace platform::testing;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Writes each descriptor read as the host controller captures it: the submission, then
// its completion with the device's answer.
void WriteDescriptorReads(const std::string& path, const DeviceDescriptors& descriptors) {
    std::ofstream file(path, std::ios::binary);
    platform::PcapWriter writer(file);
    const platform::CaptureDevice device = {.busNumber = 1, .address = 2};
    const Bytes& config = descriptors.configuration;
    struct Read {
        UCHAR type;
        Bytes answer;
    };
    // The reads follow a host's enumeration order: the device descriptor, then the 9-byte
    // configuration header (which carries wTotalLength), then the whole configuration. Each read
    // becomes a submission frame and a completion frame, so the capture holds 6 frames and the
    // answers sit in frames 1, 3 and 5.
    const Read reads[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, descriptors.device},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, Bytes(config.begin(), config.begin() + 9)},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, config}};
    // Each step is 125 us apart, and the capture starts at one second.
    platform::VirtualTime time = platform::kSecond;
    // The ids start at 1 because of the pre-increment. A submission and its completion share an
    // id, so the dissector can pair them.
    ULONG64 id = 0;
    for (const Read& read : reads) {
        // A bmRequestType of 0x80 is a standard device-to-host request. Setting wLength to the
        // answer's size makes the completion carry exactly the answer.
        const USB_DEFAULT_PIPE_SETUP_PACKET setup = {
            .bmRequestType = 0x80,
            .bRequest = USB_REQUEST_GET_DESCRIPTOR,
            .wValue = UsbDescriptorRequestValue(read.type, 0),
            .wIndex = 0,
            .wLength = static_cast<USHORT>(read.answer.size())};
        // An IN request carries no data on submission.
        writer.ControlSubmit(++id, device, time, setup, {});
        time += 125 * platform::kMicrosecond;
        writer.ControlComplete(id, device, time, setup, USBD_STATUS_SUCCESS,
                               static_cast<ULONG>(read.answer.size()), read.answer);
        time += 125 * platform::kMicrosecond;
    }
}

TEST(DefaultDeviceInTshark, DescriptorsReadAsLaidOut) {
    // Without tshark nothing can be checked, so the test is skipped rather than failed.
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::string path = CapturePath(::testing::TempDir(), "default_device_descriptors");
    const DeviceDescriptors descriptors = default_device::Descriptors(platform::UsbSpeed::kHigh);
    WriteDescriptorReads(path, descriptors);

    const CommandResult problems = TsharkProblems(path);
    EXPECT_EQ(problems.exitStatus, 0) << "the filter must be understood";
    EXPECT_EQ(problems.out, "") << "no descriptor may be malformed or draw a warning";

    const Decoded decoded = TsharkDecode(
        path, {"usb.bcdUSB", "usb.idVendor", "usb.idProduct", "usb.wTotalLength",
               "usb.bNumInterfaces", "usb.bInterfaceNumber", "usb.bAlternateSetting",
               "usb.bEndpointAddress", "usbaudio.ac_if_hdr.bcdADC",
               "usbaudio.ac_if_clksrc.bClockID", "usbaudio.ac_if_input.bTerminalID",
               "usbaudio.ac_if_input.wTerminalType", "usbaudio.ac_if_output.bTerminalID",
               "usbaudio.ac_if_output.bSourceID", "usbaudio.ac_if_fu.bSourceID",
               "usbaudio.ac_if_su.baSourceID", "usbaudio.as_if_gen.bTerminalLink",
               "usbaudio.as_if_ft.bSubslotSize", "usbaudio.as_if_ft.bBitResolution"});
    ASSERT_EQ(decoded.exitStatus, 0);
    const std::vector<DecodedFrame>& frames = decoded.frames;
    // There are three reads, each a submission plus a completion.
    ASSERT_EQ(frames.size(), 6u);
    // wTotalLength must equal the size of the whole configuration blob.
    const std::string total = std::to_string(descriptors.configuration.size());

    EXPECT_EQ(Rows({frames[1]}, {"usb.bcdUSB", "usb.idVendor", "usb.idProduct"}),
              std::vector<std::string>{"0x0200|0x2e4a|0x7a31"});
    // The 9-byte header read and the full read must report the same total length and the same 4
    // interfaces.
    EXPECT_THAT(Rows({frames[3], frames[5]}, {"usb.wTotalLength", "usb.bNumInterfaces"}),
                ElementsAre(total + "|4", total + "|4"));
    const DecodedFrame& whole = frames[5];
    // Interfaces 2 and 3 each appear with alternate settings 0 to 3.
    EXPECT_EQ(whole.at("usb.bInterfaceNumber"), "0,1,2,2,2,2,3,3,3,3");
    EXPECT_EQ(whole.at("usb.bAlternateSetting"), "0,0,0,1,2,3,0,1,2,3");
    EXPECT_EQ(whole.at("usb.bEndpointAddress"),
              "0x83,0x01,0x81,0x01,0x81,0x01,0x81,0x82,0x82,0x82");
    // Clock 9. Playback: USB streaming (1) -> feature unit 10 -> headphones (2).
    // Capture: microphone (3) or line in (4) -> selector 5 -> feature unit 11 -> USB
    // streaming (6).
    EXPECT_THAT(
        Rows({whole}, {"usbaudio.ac_if_hdr.bcdADC", "usbaudio.ac_if_clksrc.bClockID",
                       "usbaudio.ac_if_input.bTerminalID", "usbaudio.ac_if_input.wTerminalType",
                       "usbaudio.ac_if_output.bTerminalID", "usbaudio.ac_if_output.bSourceID",
                       "usbaudio.ac_if_fu.bSourceID", "usbaudio.ac_if_su.baSourceID"}),
        ElementsAre("2|9|1,3,4|0x0101,0x0201,0x0603|2,6|10,11|1,5|3,4"));
    // The terminal links 1 and 6 tie the streaming interfaces to the USB streaming terminals
    // above. Each interface offers 16, 24 and 32 bits in 2, 3 and 4 byte subslots.
    EXPECT_THAT(Rows({whole}, {"usbaudio.as_if_gen.bTerminalLink", "usbaudio.as_if_ft.bSubslotSize",
                               "usbaudio.as_if_ft.bBitResolution"}),
                ElementsAre("1,1,1,6,6,6|2,3,4,2,3,4|16,24,32,16,24,32"));
    // The capture is kept after any failure so it can be opened and inspected.
    if (!::testing::Test::HasFailure()) std::remove(path.c_str());
}

}  // namespace
}  // namespace sim
