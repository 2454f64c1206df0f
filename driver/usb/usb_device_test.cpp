#include "driver/usb/usb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/usb/usb_device_fixture.h"
#include "platform/io/test_stack.h"
#include "platform/usb/usb_audio.h"
#include "sim/device/default_device.h"

namespace {

using platform::Nt;
using platform::UsbSpeed;
namespace dd = sim::default_device;

std::vector<std::uint8_t> Bytes(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return {bytes, bytes + length};
}

class UsbDeviceStart : public UsbDeviceTest, public ::testing::WithParamInterface<UsbSpeed> {};

TEST_P(UsbDeviceStart, CopiesTheDescriptorsAndConfiguresEveryInterface) {
    const UsbSpeed speed = GetParam();
    Plug({.speed = speed});
    const sim::DeviceDescriptors expected = dd::Descriptors(speed);
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Bytes(&device->DeviceDescriptor(), sizeof(USB_DEVICE_DESCRIPTOR)),
                  expected.device);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        ASSERT_EQ(Nt{device->ConfigurationDescriptor(&configuration)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Bytes(configuration, configuration->wTotalLength), expected.configuration);
        EXPECT_EQ(Sim().Configuration(), configuration->bConfigurationValue);
        EXPECT_EQ(device->IsHighSpeed(), speed == UsbSpeed::kHigh);

        // Every interface at alternate setting 0; only the HID interface has a pipe
        // there, and as the first interface it may carry transfers of any size.
        for (UCHAR number = 0; number < dd::kInterfaceCount; ++number) {
            const USBD_INTERFACE_INFORMATION* info = nullptr;
            ASSERT_EQ(Nt{device->FindInterfaceInformation(number, 0, &info)}, Nt{STATUS_SUCCESS})
                << int{number};
            EXPECT_EQ(info->InterfaceNumber, number);
            EXPECT_NE(info->InterfaceHandle, nullptr);
            EXPECT_EQ(info->NumberOfPipes, number == dd::kHidInterface ? 1u : 0u);
            EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(info->NumberOfPipes));
        }
        const USBD_INTERFACE_INFORMATION* hid = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kHidInterface, 0, &hid)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(hid->Class, USB_DEVICE_CLASS_HUMAN_INTERFACE);
        EXPECT_EQ(hid->Pipes[0].EndpointAddress, dd::kHidInEndpoint);
        EXPECT_EQ(hid->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
        EXPECT_NE(hid->Pipes[0].PipeHandle, nullptr);
        EXPECT_EQ(hid->Pipes[0].MaximumTransferSize, 0xFFFFFFFFu);
        const USBD_INTERFACE_INFORMATION* none = nullptr;
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 1, &none)},
                  Nt{STATUS_NOT_FOUND});
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kInterfaceCount, 0, &none)},
                  Nt{STATUS_NOT_FOUND});

        ASSERT_EQ(device->LanguageCount(), 1u);
        EXPECT_EQ(device->Languages()[0].kind, 2u);
        EXPECT_EQ(device->Languages()[0].langId, USB_LANGID_ENGLISH_US);
    });
}

INSTANTIATE_TEST_SUITE_P(BothSpeeds, UsbDeviceStart,
                         ::testing::Values(UsbSpeed::kHigh, UsbSpeed::kFull), [](const auto& info) {
                             return info.param == UsbSpeed::kHigh ? "High" : "Full";
                         });

TEST_F(UsbDeviceTest, ClassRequestsCrossTheWireAsEncoded) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ClearWire();

        // The clock's rate range: the 14-byte head says how many subranges follow.
        UCHAR range[14] = {};
        ULONG moved = 0;
        const USHORT clockIndex = dd::kClockSourceId << 8 | dd::kControlInterface;
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::RANGE, 0x0100, clockIndex, range,
                                                   sizeof range, &moved,
                                                   RequestDirection::kDeviceToHost)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(moved, sizeof range);
        ASSERT_EQ(Wire().size(), 1u);
        const WireRequest& get = Wire()[0];
        EXPECT_EQ(get.setup.bmRequestType, 0xA1);
        EXPECT_EQ(get.setup.bRequest, usb_audio::RANGE);
        EXPECT_EQ(get.setup.wValue, 0x0100);
        EXPECT_EQ(get.setup.wIndex, clockIndex);
        EXPECT_EQ(get.setup.wLength, sizeof range);
        EXPECT_EQ(Bytes(range, sizeof range), get.in);
        EXPECT_EQ(range[0] | range[1] << 8, std::size(dd::kHighSpeedRatesHz));

        // The playback volume, written and read back.
        const USHORT volumeValue = usb_audio::FU_VOLUME_CONTROL << 8 | 1;
        const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;
        UCHAR volume[2] = {0x00, 0xF6};  // -10 dB
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::SET_CUR, volumeValue, unitIndex,
                                                   volume, sizeof volume, nullptr,
                                                   RequestDirection::kHostToDevice)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().Controls().FeatureValue(dd::kPlaybackFeatureUnitId,
                                                usb_audio::FU_VOLUME_CONTROL, 1),
                  -10 * 256);
        ASSERT_EQ(Wire().size(), 2u);
        EXPECT_EQ(Wire()[1].setup.bmRequestType, 0x21);
        EXPECT_EQ(Wire()[1].out, Bytes(volume, sizeof volume));
        UCHAR readBack[2] = {};
        EXPECT_EQ(Nt{device->ClassInterfaceRequest(usb_audio::GET_CUR, volumeValue, unitIndex,
                                                   readBack, sizeof readBack, &moved,
                                                   RequestDirection::kDeviceToHost)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(Bytes(readBack, 2), Bytes(volume, 2));

        // The endpoint's sampling frequency, 24 bits little-endian.
        UCHAR rate[3] = {0x00, 0x77, 0x01};  // 96000
        EXPECT_EQ(
            Nt{device->ClassEndpointRequest(usb_audio::SET_CUR, 0x0100, dd::kPlaybackDataEndpoint,
                                            rate, RequestDirection::kHostToDevice)},
            Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().SampleRateHz(), 96000u);
        ASSERT_EQ(Wire().size(), 4u);
        EXPECT_EQ(Wire()[3].setup.bmRequestType, 0x22);
        EXPECT_EQ(Wire()[3].setup.wIndex, dd::kPlaybackDataEndpoint);
        EXPECT_EQ(Wire()[3].setup.wLength, 3);
        UCHAR current[3] = {};
        EXPECT_EQ(
            Nt{device->ClassEndpointRequest(usb_audio::GET_CUR, 0x0100, dd::kPlaybackDataEndpoint,
                                            current, RequestDirection::kDeviceToHost)},
            Nt{STATUS_SUCCESS});
        EXPECT_EQ(Wire()[4].setup.bmRequestType, 0xA2);
        EXPECT_EQ(Bytes(current, 3), Bytes(rate, 3));
    });
}

TEST_F(UsbDeviceTest, SelectInterfaceUpdatesTheTable) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 2)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 2);
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &info)},
                  Nt{STATUS_NOT_FOUND});
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 2, &info)},
                  Nt{STATUS_SUCCESS});
        ASSERT_EQ(info->NumberOfPipes, 2u);
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(2));
        EXPECT_EQ(info->Pipes[0].EndpointAddress, dd::kPlaybackDataEndpoint);
        EXPECT_EQ(info->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(info->Pipes[1].EndpointAddress, dd::kPlaybackFeedbackEndpoint);
        for (ULONG i = 0; i < 2; ++i) {
            EXPECT_NE(info->Pipes[i].PipeHandle, nullptr);
            EXPECT_EQ(info->Pipes[i].MaximumTransferSize, 0xFFFFFFFFu);
        }
        EXPECT_EQ(Nt{device->ResetPipe(info->Pipes[0].PipeHandle)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{device->AbortPipe(info->Pipes[0].PipeHandle)}, Nt{STATUS_SUCCESS});

        // Back to zero bandwidth; an alternate setting the interface lacks sends nothing.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 0)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &info)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(info->NumberOfPipes, 0u);
        const std::size_t sent = Wire().size();
        EXPECT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 9)},
                  Nt{STATUS_INVALID_PARAMETER});
        EXPECT_EQ(Wire().size(), sent);
    });
}

}  // namespace
