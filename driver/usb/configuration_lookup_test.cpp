/*
 * Tests the configuration look-ups against the simulated default device's descriptors and against
 * hand-built layouts. ConfigurationBuilder produces the byte copies, and Config reinterprets a
 * vector's bytes as the configuration descriptor, so each vector must outlive the pointers found
 * in it. A parameterised suite passes broken layouts through FindEndpointByAddress and
 * FindClassInterfaceDescriptor. It checks each outcome and that no returned descriptor reaches
 * past the copy's declared wTotalLength.
 */
#include "driver/usb/configuration_lookup.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/usb/usb_audio.h"
#include "sim/device/default_device.h"
#include "sim/device/descriptor_builder.h"

namespace {

using platform::Nt;
namespace dd = sim::default_device;

// The pointer aliases the vector's storage; growing the vector afterwards would leave it dangling.
USB_CONFIGURATION_DESCRIPTOR* Config(std::vector<std::uint8_t>& bytes) {
    return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(bytes.data());
}

// An isochronous OUT endpoint and its class descriptor inside interface 0, alternate 1.
sim::ConfigurationBuilder Streaming() {
    sim::ConfigurationBuilder config({.bConfigurationValue = 1});
    // Alternate 0 comes first with no endpoint. The endpoint sought sits in alternate 1, behind
    // its class interface descriptor, and is followed by its class endpoint descriptor.
    config.Interface({.bInterfaceNumber = 0, .bInterfaceClass = 1, .bInterfaceSubClass = 2})
        .Interface({.bInterfaceNumber = 0, .bAlternateSetting = 1, .bInterfaceClass = 1})
        .AsGeneral({.bTerminalLink = 1, .bFormatType = 1, .bmFormats = 1, .bNrChannels = 2})
        .Endpoint({.bEndpointAddress = 0x01, .bmAttributes = 0x05, .wMaxPacketSize = 64})
        .AsIsochronousEndpoint({});
    return config;
}

TEST(ConfigurationLookup, FindsEndpointsAndClassDescriptorsOfTheDefaultDevice) {
    std::vector<std::uint8_t> bytes = dd::Descriptors(platform::UsbSpeed::kHigh).configuration;
    USB_CONFIGURATION_DESCRIPTOR* config = Config(bytes);
    USB_ENDPOINT_DESCRIPTOR* endpoint = nullptr;

    // Endpoints are counted from 0 in descriptor order: the data endpoint first, the feedback
    // endpoint second. A third index fails and resets the out-pointer to null.
    ASSERT_EQ(Nt{FindEndpointDescriptor(config, dd::kPlaybackInterface, 2, 0, &endpoint)},
              Nt{STATUS_SUCCESS});
    EXPECT_EQ(endpoint->bEndpointAddress, dd::kPlaybackDataEndpoint);
    ASSERT_EQ(Nt{FindEndpointDescriptor(config, dd::kPlaybackInterface, 2, 1, &endpoint)},
              Nt{STATUS_SUCCESS});
    EXPECT_EQ(endpoint->bEndpointAddress, dd::kPlaybackFeedbackEndpoint);
    EXPECT_EQ(Nt{FindEndpointDescriptor(config, dd::kPlaybackInterface, 2, 2, &endpoint)},
              Nt{STATUS_UNSUCCESSFUL});
    EXPECT_EQ(endpoint, nullptr);
    EXPECT_EQ(Nt{FindEndpointDescriptor(config, dd::kPlaybackInterface, 0, 0, &endpoint)},
              Nt{STATUS_UNSUCCESSFUL});

    ASSERT_EQ(Nt{FindEndpointByAddress(config, dd::kCaptureInterface, 3, dd::kCaptureDataEndpoint,
                                       &endpoint)},
              Nt{STATUS_SUCCESS});
    EXPECT_EQ(endpoint->wMaxPacketSize & 0x7FF, endpoint->wMaxPacketSize);
    // An address that exists elsewhere in the configuration is not found under the wrong
    // interface.
    EXPECT_EQ(Nt{FindEndpointByAddress(config, dd::kCaptureInterface, 3, dd::kPlaybackDataEndpoint,
                                       &endpoint)},
              Nt{STATUS_UNSUCCESSFUL});

    UCHAR* descriptor = nullptr;
    ASSERT_EQ(Nt{FindClassInterfaceDescriptor(config, dd::kPlaybackInterface, 1, &descriptor)},
              Nt{STATUS_SUCCESS});
    EXPECT_EQ(descriptor[2], usb_audio::AS_GENERAL);
    ASSERT_EQ(Nt{FindClassInterfaceDescriptor(config, dd::kControlInterface, 0, &descriptor)},
              Nt{STATUS_SUCCESS});
    EXPECT_EQ(descriptor[2], usb_audio::HEADER);
    // Alternate 0 of a streaming interface is followed by the next interface.
    EXPECT_EQ(Nt{FindClassInterfaceDescriptor(config, dd::kPlaybackInterface, 0, &descriptor)},
              Nt{STATUS_UNSUCCESSFUL});

    ASSERT_EQ(Nt{FindClassEndpointDescriptor(config, dd::kPlaybackInterface, 1,
                                             dd::kPlaybackDataEndpoint, &descriptor)},
              Nt{STATUS_SUCCESS});
    EXPECT_EQ(descriptor[1], usb_audio::CS_ENDPOINT);
    // The feedback endpoint has no class descriptor after it.
    EXPECT_EQ(Nt{FindClassEndpointDescriptor(config, dd::kPlaybackInterface, 1,
                                             dd::kPlaybackFeedbackEndpoint, &descriptor)},
              Nt{STATUS_UNSUCCESSFUL});
}

// endpointFound and classInterfaceFound are the expected results of FindEndpointByAddress and
// FindClassInterfaceDescriptor for interface 0, alternate 1, address 0x01.
struct BrokenCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool endpointFound;
    bool classInterfaceFound;
};

std::vector<std::uint8_t> Build(sim::ConfigurationBuilder config) {
    return config.Build();
}

// The streaming layout with `bytes` placed before everything else.
std::vector<std::uint8_t> Prefixed(std::vector<std::uint8_t> bytes) {
    sim::ConfigurationBuilder config({.bConfigurationValue = 1});
    config.Raw(std::move(bytes));
    config.Interface({.bInterfaceNumber = 0, .bAlternateSetting = 1, .bInterfaceClass = 1})
        .AsGeneral({.bTerminalLink = 1})
        .Endpoint({.bEndpointAddress = 0x01, .bmAttributes = 0x05});
    return config.Build();
}

// wTotalLength sits at bytes 2 and 3, low byte first. Only the declared total changes while the
// bytes stay, so the look-ups must stop at the declared length, not at the vector's end.
std::vector<std::uint8_t> WithTotal(std::vector<std::uint8_t> bytes, USHORT total) {
    bytes[2] = static_cast<std::uint8_t>(total);
    bytes[3] = static_cast<std::uint8_t>(total >> 8);
    return bytes;
}

class BrokenLayouts : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenLayouts, EndTheWalkInsideTheCopy) {
    std::vector<std::uint8_t> bytes = GetParam().bytes;
    USB_CONFIGURATION_DESCRIPTOR* config = Config(bytes);
    USB_ENDPOINT_DESCRIPTOR* endpoint = nullptr;
    UCHAR* descriptor = nullptr;
    EXPECT_EQ(NT_SUCCESS(FindEndpointByAddress(config, 0, 1, 0x01, &endpoint)),
              GetParam().endpointFound);
    EXPECT_EQ(NT_SUCCESS(FindClassInterfaceDescriptor(config, 0, 1, &descriptor)),
              GetParam().classInterfaceFound);
    // The bound is wTotalLength, not the vector's size, since after WithTotal the vector holds
    // bytes beyond the declared total.
    if (descriptor != nullptr) {
        EXPECT_LE(descriptor + descriptor[0], bytes.data() + config->wTotalLength);
    }
}

std::vector<std::uint8_t> ZeroLengthInTheMiddle() {
    sim::ConfigurationBuilder config({.bConfigurationValue = 1});
    // A bLength of 0 right after the interface ends the walk there. The endpoint is never reached,
    // and the interface has no class descriptor to return.
    config.Interface({.bInterfaceNumber = 0, .bAlternateSetting = 1, .bInterfaceClass = 1})
        .Raw({0x00, 0x24, 0x01})
        .Endpoint({.bEndpointAddress = 0x01, .bmAttributes = 0x05});
    return config.Build();
}

std::vector<std::uint8_t> ClassDescriptorPastTheEnd() {
    sim::ConfigurationBuilder config({.bConfigurationValue = 1});
    // The raw descriptor claims 16 bytes with only 4 present, so the walk stops before handing it
    // out.
    config.Interface({.bInterfaceNumber = 0, .bAlternateSetting = 1, .bInterfaceClass = 1})
        .Raw({0x10, 0x24, 0x01, 0x01});
    return config.Build();
}

std::vector<std::uint8_t> InterfaceOfTenBytes() {
    sim::ConfigurationBuilder config({.bConfigurationValue = 1});
    // An interface descriptor of 10 bytes breaks the 9-or-11 rule, so nothing at or after it is
    // found.
    config.Raw({10, 4, 0, 1, 1, 1, 2, 0x20, 0, 0})
        .AsGeneral({.bTerminalLink = 1})
        .Endpoint({.bEndpointAddress = 0x01, .bmAttributes = 0x05});
    return config.Build();
}

// TotalCutsTheEndpoint: 9+9+9+16+3 = 46 covers the configuration descriptor, both interface
// descriptors, the class interface descriptor and 3 bytes of the endpoint. The class descriptor
// lies wholly inside and is found, while the endpoint's bLength runs past the 3 bytes left and
// ends the walk. A total of 5 is under the configuration descriptor's 9, so nothing is walked. An
// endpoint or association descriptor ahead of any interface ends the walk at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenLayouts,
    ::testing::Values(
        BrokenCase{"WellFormed", Build(Streaming()), true, true},
        BrokenCase{"ZeroLength", ZeroLengthInTheMiddle(), false, false},
        BrokenCase{"ClassDescriptorPastTheEnd", ClassDescriptorPastTheEnd(), false, false},
        BrokenCase{"TotalCutsTheEndpoint",
                   WithTotal(Build(Streaming()), static_cast<USHORT>(9 + 9 + 9 + 16 + 3)), false,
                   true},
        BrokenCase{"TotalBelowTheConfigurationDescriptor", WithTotal(Build(Streaming()), 5), false,
                   false},
        BrokenCase{"EndpointBeforeAnyInterface", Prefixed({7, 5, 0x02, 0x05, 64, 0, 1}), false,
                   false},
        BrokenCase{"AssociationBeforeAnyInterface", Prefixed({8, 0x0B, 0, 2, 1, 0, 0x20, 0}), false,
                   false},
        BrokenCase{"InterfaceOfTenBytes", InterfaceOfTenBytes(), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationLookup, AnEndpointCountPastWhatIsThereFindsNothingMore) {
    // The first interface's bNumEndpoints says 3 while one endpoint follows before alternate 2
    // begins.
    sim::ConfigurationBuilder config({.bConfigurationValue = 1});
    config
        .Interface({.bInterfaceNumber = 0, .bAlternateSetting = 1, .bNumEndpoints = 3},
                   sim::Fill::AsGiven)
        .Endpoint({.bEndpointAddress = 0x01, .bmAttributes = 0x05})
        .Interface({.bInterfaceNumber = 0, .bAlternateSetting = 2})
        .Endpoint({.bEndpointAddress = 0x02, .bmAttributes = 0x05});
    std::vector<std::uint8_t> bytes = config.Build();
    USB_ENDPOINT_DESCRIPTOR* endpoint = nullptr;
    EXPECT_EQ(Nt{FindEndpointDescriptor(Config(bytes), 0, 1, 0, &endpoint)}, Nt{STATUS_SUCCESS});
    // The next interface's endpoint is not this one's second.
    EXPECT_EQ(Nt{FindEndpointDescriptor(Config(bytes), 0, 1, 1, &endpoint)},
              Nt{STATUS_UNSUCCESSFUL});
    // 0x02 belongs to alternate 2; the search in alternate 1 ends at that interface descriptor.
    EXPECT_EQ(Nt{FindEndpointByAddress(Config(bytes), 0, 1, 0x02, &endpoint)},
              Nt{STATUS_UNSUCCESSFUL});
}

}  // namespace
