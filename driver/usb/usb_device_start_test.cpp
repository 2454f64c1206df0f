// Bringing the device up and down: the descriptors copied, the configuration and
// its interfaces selected and found by number, the language table, and a start that
// fails on any allocation keeping nothing.
#include "driver/usb/usb_device.h"

#include <gtest/gtest.h>

#include "driver/usb/testing/usb_device_test_util.h"

namespace {

using namespace usb_device_test;

// Test fixture parameterised by UsbSpeed, so the bring-up checks run once at high speed and once
// at full speed (see the instantiation below).
class UsbDeviceStart : public UsbDeviceTest, public ::testing::WithParamInterface<UsbSpeed> {};

TEST_P(UsbDeviceStart, CopiesTheDescriptorsAndConfiguresEveryInterface) {
    const UsbSpeed speed = GetParam();
    Plug({.speed = speed});
    // The expected bytes come from dd::Descriptors for the same speed. The copies the device keeps
    // are compared byte for byte against what the simulated device serves.
    const sim::DeviceDescriptors expected = dd::Descriptors(speed);
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // The comparison covers exactly sizeof(USB_DEVICE_DESCRIPTOR) bytes, which is 18, the same
        // as the wLength of the first request checked below.
        EXPECT_EQ(Bytes(&device->DeviceDescriptor(), sizeof(USB_DEVICE_DESCRIPTOR)),
                  expected.device);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        ASSERT_EQ(Nt{device->ConfigurationDescriptor(&configuration)}, Nt{STATUS_SUCCESS});
        // The copy is compared over its wTotalLength. The whole block, with every interface and
        // endpoint descriptor, must have been kept, not just the 9-byte head.
        EXPECT_EQ(Bytes(configuration, configuration->wTotalLength), expected.configuration);
        // The simulator's current configuration must equal the descriptor's bConfigurationValue,
        // which shows that SET_CONFIGURATION reached the device with that value.
        EXPECT_EQ(Sim().Configuration(), configuration->bConfigurationValue);
        EXPECT_EQ(device->IsHighSpeed(), speed == UsbSpeed::kHigh);

        // Every interface at alternate setting 0; only the HID interface has a pipe
        // there, and as the first interface it may carry transfers of any size.
        for (UCHAR number = 0; number < dd::kInterfaceCount; ++number) {
            const USBD_INTERFACE_INFORMATION* info = nullptr;
            // Lookup is by interface number and alternate setting. The streamed int{number} names
            // the failing interface, since a UCHAR would print as a character.
            ASSERT_EQ(Nt{device->FindInterfaceInformation(number, 0, &info)}, Nt{STATUS_SUCCESS})
                << int{number};
            EXPECT_EQ(info->InterfaceNumber, number);
            EXPECT_NE(info->InterfaceHandle, nullptr);
            EXPECT_EQ(info->NumberOfPipes, number == dd::kHidInterface ? 1u : 0u);
            // Length must follow the pipe count: GET_USBD_INTERFACE_SIZE(0) for pipeless
            // interfaces and GET_USBD_INTERFACE_SIZE(1) for the HID one.
            EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(info->NumberOfPipes));
        }
        const USBD_INTERFACE_INFORMATION* hid = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kHidInterface, 0, &hid)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(hid->Class, USB_DEVICE_CLASS_HUMAN_INTERFACE);
        EXPECT_EQ(hid->Pipes[0].EndpointAddress, dd::kHidInEndpoint);
        EXPECT_EQ(hid->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
        EXPECT_NE(hid->Pipes[0].PipeHandle, nullptr);
        // A MaximumTransferSize of 0xFFFFFFFF is what the loop's comment means by transfers of any
        // size.
        EXPECT_EQ(hid->Pipes[0].MaximumTransferSize, 0xFFFFFFFFu);
        const USBD_INTERFACE_INFORMATION* none = nullptr;
        // Asking for an alternate setting that was never selected gives NOT_FOUND even though the
        // interface exists, so the table holds only each interface's current setting.
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 1, &none)},
                  Nt{STATUS_NOT_FOUND});
        // kInterfaceCount is one past the last interface number in this descriptor set, so it must
        // also miss.
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kInterfaceCount, 0, &none)},
                  Nt{STATUS_NOT_FOUND});

        // What bring-up sent: the device descriptor, the configuration's head and then
        // all of it, the configuration, and the language list.
        struct Expected {
            UCHAR bmRequestType, bRequest;
            USHORT wValue, wLength;
        };
        // 0x80 is a standard device-to-host request to the device. wValue carries the descriptor
        // type in its high byte (1 device, 2 configuration, 3 string) and the index in its low
        // byte. The second configuration read uses the wTotalLength learned from the 9-byte head,
        // and the string read asks for index 0 with 254 bytes.
        const Expected sent[] = {
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 18},
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 9},
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, configuration->wTotalLength},
            {0x00, USB_REQUEST_SET_CONFIGURATION, configuration->bConfigurationValue, 0},
            {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0300, 254},
        };
        // An exact count means bring-up sends no other control transfer, such as a SET_INTERFACE.
        ASSERT_EQ(Wire().size(), std::size(sent));
        for (std::size_t i = 0; i < std::size(sent); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Wire()[i].setup.bmRequestType, sent[i].bmRequestType);
            EXPECT_EQ(Wire()[i].setup.bRequest, sent[i].bRequest);
            EXPECT_EQ(Wire()[i].setup.wValue, sent[i].wValue);
            // wIndex is 0 for all five requests, including the read of string 0, the language
            // list.
            EXPECT_EQ(Wire()[i].setup.wIndex, 0);
            EXPECT_EQ(Wire()[i].setup.wLength, sent[i].wLength);
        }

        // The default simulated device lists a single language, so the table has one entry.
        ASSERT_EQ(device->LanguageCount(), 1u);
        EXPECT_EQ(device->Languages()[0].kind, 2u);
        EXPECT_EQ(device->Languages()[0].langId, USB_LANGID_ENGLISH_US);
    });
}

// The name generator makes the instances end in /High and /Full.
INSTANTIATE_TEST_SUITE_P(BothSpeeds, UsbDeviceStart,
                         ::testing::Values(UsbSpeed::kHigh, UsbSpeed::kFull), [](const auto& info) {
                             return info.param == UsbSpeed::kHigh ? "High" : "Full";
                         });

TEST_F(UsbDeviceTest, SelectInterfaceUpdatesTheTable) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // Alternate setting 2 of the playback interface has two pipes, an isochronous data
        // endpoint and a feedback endpoint.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 2)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Sim().AlternateSetting(dd::kPlaybackInterface), 2);
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        // After the selection, setting 0 is no longer found: the interface's entry is replaced,
        // not added beside the old one.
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
            // Pipes opened by SelectInterface get the unlimited size, whereas at start only the
            // first interface's pipes do (see InterfaceProbe).
            EXPECT_EQ(info->Pipes[i].MaximumTransferSize, 0xFFFFFFFFu);
        }
        // The handles from the table are accepted by ResetPipe and AbortPipe.
        EXPECT_EQ(Nt{device->ResetPipe(info->Pipes[0].PipeHandle)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Nt{device->AbortPipe(info->Pipes[0].PipeHandle)}, Nt{STATUS_SUCCESS});

        // Back to zero bandwidth; an alternate setting the interface lacks sends nothing.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 0)}, Nt{STATUS_SUCCESS});
        // Reselecting 0 brings back a setting-0 entry, now with no pipes.
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &info)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(info->NumberOfPipes, 0u);
        // The count is taken first, so the rejected selection can be shown to add no transfer.
        const std::size_t sent = Wire().size();
        // Setting 9 is absent from the configuration, so the call fails with INVALID_PARAMETER
        // before anything goes on the wire.
        EXPECT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 9)},
                  Nt{STATUS_INVALID_PARAMETER});
        EXPECT_EQ(Wire().size(), sent);
    });
}

TEST_F(UsbDeviceTest, AFailedSelectionLeavesTheInterfaceWithoutPipes) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // The simulated device stalls SET_INTERFACE, so the selection fails with
        // STATUS_UNSUCCESSFUL.
        Sim().Faults().StallRequest({.bRequest = USB_REQUEST_SET_INTERFACE});
        EXPECT_EQ(Nt{device->SelectInterface(dd::kCaptureInterface, 3)}, Nt{STATUS_UNSUCCESSFUL});
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        // The entry still names setting 3 but is sized for zero pipes. No handle from the earlier
        // setting stays in the table.
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kCaptureInterface, 3, &info)},
                  Nt{STATUS_SUCCESS});
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(0));
        EXPECT_EQ(info->InterfaceNumber, dd::kCaptureInterface);
        EXPECT_EQ(info->NumberOfPipes, 0u);
        // The other interfaces are as they were.
        EXPECT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 0, &info)},
                  Nt{STATUS_SUCCESS});
    });
}

// Interfaces are found by number, whatever numbers the device uses; a configuration
// that claims more than it has cannot be selected.
struct ProbeCase {
    // Suffix for the instance name.
    const char* name;
    // Interface numbers the simulated configuration carries; after a successful start each is
    // expected to have one pipe at setting 0.
    std::vector<UCHAR> numbers;
    // Count of interfaces the configuration claims, which may exceed numbers.size().
    UCHAR claimed;
    // Status that Start must return.
    NTSTATUS expected;
};

class InterfaceProbe : public UsbDeviceTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(InterfaceProbe, FindsEachInterfaceByNumber) {
    const ProbeCase& c = GetParam();
    Plug(WithInterfaces(c.numbers, c.claimed));
    RunOk([&] {
        // CreateOver plus an explicit Start, rather than StartDevice, lets a failing start be
        // observed. The test then stops and releases the device itself.
        UsbDevice* device = CreateOver(Lower());
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(Nt{device->Start()}, Nt{c.expected});
        const bool started = NT_SUCCESS(c.expected);
        // On success the simulator is in configuration 1. After a failed start it reads 0, so no
        // configuration stayed in effect.
        EXPECT_EQ(Sim().Configuration(), started ? 1 : 0);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        // A failed start keeps no configuration copy.
        EXPECT_EQ(Nt{device->ConfigurationDescriptor(&configuration)},
                  Nt{started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL});
        // Only the first interface's pipes are opened up to any transfer size.
        for (UCHAR number : c.numbers) {
            SCOPED_TRACE(int{number});
            const USBD_INTERFACE_INFORMATION* info = nullptr;
            EXPECT_EQ(Nt{device->FindInterfaceInformation(number, 0, &info)},
                      Nt{started ? STATUS_SUCCESS : STATUS_NOT_FOUND});
            // info stays null when the lookup failed, which skips the pipe checks.
            if (info == nullptr) continue;
            ASSERT_EQ(info->NumberOfPipes, 1u);
            // In GapUpToTheLastNumber, interface 0 gets 0xFFFFFFFF, while 7 and 255 keep
            // USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE.
            EXPECT_EQ(info->Pipes[0].MaximumTransferSize, number == c.numbers.front()
                                                              ? 0xFFFFFFFFu
                                                              : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        }
        device->Stop();
        device->Release();
    });
}

// OneMissing claims three interfaces but carries two, and start then fails with
// INSUFFICIENT_RESOURCES. The 255 case checks the largest number a UCHAR holds.
INSTANTIATE_TEST_SUITE_P(
    Numbers, InterfaceProbe,
    ::testing::Values(ProbeCase{"OneNumberedFive", {5}, 1, STATUS_SUCCESS},
                      ProbeCase{"GapUpToTheLastNumber", {0, 7, 255}, 3, STATUS_SUCCESS},
                      ProbeCase{"OneMissing", {0, 1}, 3, STATUS_INSUFFICIENT_RESOURCES}),
    [](const auto& info) { return info.param.name; });

TEST_F(UsbDeviceTest, TheLanguageTableAnswersIndexZeroAndGuardsTheOthers) {
    sim::StringTable strings;
    // 0x0409 is listed twice, and the table below keeps three entries in first-seen order.
    strings.SetLanguages({0x0409, 0x0407, 0x0409, 0x0C0A});
    // Only string 1 in German is defined.
    strings.Set(1, 0x0407, u"Hersteller");
    Plug(WithStrings(strings));
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->LanguageCount(), 3u);
        const USHORT listed[] = {0x0409, 0x0407, 0x0C0A};
        for (ULONG i = 0; i < 3; ++i) {
            EXPECT_EQ(device->Languages()[i].kind, 2u);
            EXPECT_EQ(device->Languages()[i].langId, listed[i]);
        }
        // Clearing the wire record lets the check below prove that none of the following reads
        // reach the device, until the listed-language read.
        ClearWire();

        // Index 0 from the table, cut to the caller's buffer; nothing past it is written.
        struct {
            // Value put in buffer[0], the size of the caller's buffer.
            UCHAR size;
            // Bytes the buffer must start with. With 255 the whole descriptor is 2 + 3 * 2 = 8
            // bytes, built from the three table entries, not the four listed. With 5, bLength
            // itself becomes 5 and the second language is cut after one byte. With 2, only the
            // header fits.
            std::vector<std::uint8_t> expected;
        } const zeroCases[] = {
            {255, {8, 3, 0x09, 0x04, 0x07, 0x04, 0x0A, 0x0C}},
            {5, {5, 3, 0x09, 0x04, 0x07}},
            {2, {2, 3}},
        };
        for (const auto& c : zeroCases) {
            SCOPED_TRACE(int{c.size});
            UCHAR buffer[256];
            // The 0xEE fill shows any byte written past the expected length.
            std::memset(buffer, 0xEE, sizeof buffer);
            // buffer[0] carries the caller's size into ReadStringDescriptor.
            buffer[0] = c.size;
            EXPECT_EQ(Nt{device->ReadStringDescriptor(0, 0, buffer)}, Nt{STATUS_SUCCESS});
            EXPECT_EQ(Bytes(buffer, c.expected.size()), c.expected);
            EXPECT_EQ(buffer[c.expected.size()], 0xEE);
        }

        // A language the device did not list: an empty string, and not asked for.
        UCHAR buffer[64];
        std::memset(buffer, 0xEE, sizeof buffer);
        buffer[0] = sizeof buffer;
        // 0x0411 is not in the table, so the call returns NOT_SUPPORTED and writes an empty 2-byte
        // string descriptor. The third byte stays untouched.
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0411, buffer)}, Nt{STATUS_NOT_SUPPORTED});
        EXPECT_EQ(Bytes(buffer, 3), (std::vector<std::uint8_t>{2, 3, 0xEE}));
        // A size of 1 cannot hold even the 2-byte header, so the call returns BUFFER_TOO_SMALL,
        // even for a listed language.
        buffer[0] = 1;
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0407, buffer)}, Nt{STATUS_BUFFER_TOO_SMALL});
        // Index 0, the unlisted language and the too-small buffer were all answered without a
        // transfer.
        EXPECT_TRUE(Wire().empty());

        // A listed language goes to the device, and the string gets its end.
        const std::vector<std::uint8_t> expected = *strings.Descriptor(1, 0x0407);
        std::memset(buffer, 0xEE, sizeof buffer);
        buffer[0] = sizeof buffer;
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0407, buffer)}, Nt{STATUS_SUCCESS});
        ASSERT_EQ(Wire().size(), 1u);
        // 0x0301 is string type 3 with index 1. wIndex carries the language, and wLength is the
        // caller's full 64.
        EXPECT_EQ(Wire()[0].setup.wValue, 0x0301);
        EXPECT_EQ(Wire()[0].setup.wIndex, 0x0407);
        EXPECT_EQ(Wire()[0].setup.wLength, sizeof buffer);
        EXPECT_EQ(Bytes(buffer, expected.size()), expected);
        // Two zero bytes after the descriptor end the UTF-16 string, because the buffer had room
        // for them.
        EXPECT_EQ(buffer[expected.size()], 0);
        EXPECT_EQ(buffer[expected.size() + 1], 0);
        // No room for the end: the buffer is left as the device filled it.
        std::memset(buffer, 0xEE, sizeof buffer);
        // A size equal to the descriptor's length leaves no room for the two zero bytes, so the
        // byte after it keeps its fill.
        buffer[0] = static_cast<UCHAR>(expected.size());
        EXPECT_EQ(Nt{device->ReadStringDescriptor(1, 0x0407, buffer)}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Bytes(buffer, expected.size()), expected);
        EXPECT_EQ(buffer[expected.size()], 0xEE);
    });
}

TEST_F(UsbDeviceTest, ADeviceWithoutLanguagesKeepsTheDefault) {
    // An empty string table makes the simulated device stall every string read, string 0 included.
    Plug(WithStrings(sim::StringTable{}));
    RunOk([&] {
        UsbDevice* device = CreateOver(Lower());
        ASSERT_NE(device, nullptr);
        // Start still succeeds even though the language list cannot be read.
        ASSERT_EQ(Nt{device->Start()}, Nt{STATUS_SUCCESS});
        // A direct ReadLanguages fails, and the table keeps its single English US entry.
        EXPECT_EQ(Nt{device->ReadLanguages()}, Nt{STATUS_UNSUCCESSFUL}) << "string 0 stalls";
        ASSERT_EQ(device->LanguageCount(), 1u);
        EXPECT_EQ(device->Languages()[0].langId, USB_LANGID_ENGLISH_US);
        device->Stop();
        device->Release();
    });
}

// Bring-up allocates the configuration copy, the interface list, the select request,
// the table and one copy per interface; whichever fails, start fails and keeps nothing.
struct StartFailure {
    const char* name;
    // Pool tag whose allocation is made to fail.
    ULONG tag;
    std::uint64_t skip;  // allocations of the tag that succeed first
};

class StartAllocation : public UsbDeviceTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartAllocation, FailsStartAndKeepsNothing) {
    const StartFailure& c = GetParam();
    Plug();
    RunOk([&] {
        UsbDevice* device = CreateOver(Lower());
        ASSERT_NE(device, nullptr);
        // The first c.skip allocations with the tag succeed, per the field's comment.
        kernel_.pool().FailTag(c.tag, c.skip, 1);
        EXPECT_EQ(Nt{device->Start()}, Nt{STATUS_INSUFFICIENT_RESOURCES});
        // The failures are cleared before the checks, so the counters and the second Start below
        // run with a normal pool.
        kernel_.pool().ClearFailures();
        // Zero outstanding blocks under this tag and under USBD_POOL_TAG means each allocation
        // made before the failure was freed. LeakReport shows what remained.
        EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), 0u)
            << kernel_.pool().LeakReport();
        EXPECT_EQ(kernel_.pool().Counters(USBD_POOL_TAG).blocksOutstanding(), 0u);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        // Neither the configuration copy nor any interface entry survives the failed start.
        EXPECT_EQ(Nt{device->ConfigurationDescriptor(&configuration)}, Nt{STATUS_UNSUCCESSFUL});
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        EXPECT_EQ(Nt{device->FindInterfaceInformation(0, 0, &info)}, Nt{STATUS_NOT_FOUND});
        // With the pool back, the same object starts.
        EXPECT_EQ(Nt{device->Start()}, Nt{STATUS_SUCCESS});
        device->Stop();
        device->Release();
    });
}

// The kBufferTag skips follow the order of bring-up: the configuration copy is 0, the interface
// list 1, the table 2, and then one copy per interface from 3. The last copy is therefore at 3 +
// kInterfaceCount - 1.
INSTANTIATE_TEST_SUITE_P(Allocations, StartAllocation,
                         ::testing::Values(StartFailure{"RequestPacket", kIrpPoolTag, 0},
                                           StartFailure{"ConfigurationCopy", kBufferTag, 0},
                                           StartFailure{"InterfaceList", kBufferTag, 1},
                                           StartFailure{"SelectRequest", USBD_POOL_TAG, 0},
                                           StartFailure{"InterfaceTable", kBufferTag, 2},
                                           StartFailure{"FirstInterfaceCopy", kBufferTag, 3},
                                           StartFailure{"LastInterfaceCopy", kBufferTag,
                                                        3 + dd::kInterfaceCount - 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UsbDeviceTest, StopDeconfiguresAndLeavesNoPool) {
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // A non-zero alternate setting is selected first, so Stop is checked while an interface
        // has open pipes.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 3)}, Nt{STATUS_SUCCESS});
        ClearWire();
        device->Stop();
        EXPECT_EQ(Sim().Configuration(), 0);
        // Stop sends exactly one transfer, SET_CONFIGURATION with value 0, and no SET_INTERFACE
        // back to setting 0.
        ASSERT_EQ(Wire().size(), 1u);
        EXPECT_EQ(Wire()[0].setup.bRequest, USB_REQUEST_SET_CONFIGURATION);
        EXPECT_EQ(Wire()[0].setup.wValue, 0);
        USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
        EXPECT_EQ(Nt{device->ConfigurationDescriptor(&configuration)}, Nt{STATUS_UNSUCCESSFUL});
        EXPECT_EQ(kernel_.pool().Counters(kBufferTag).blocksOutstanding(), 0u);
        StopDevice();
        // After StopDevice, none of the four tags has blocks outstanding. TagName labels the tag
        // that fails.
        for (ULONG tag : {kBufferTag, kObjectTag, USBD_POOL_TAG, kIrpPoolTag}) {
            EXPECT_EQ(kernel_.pool().Counters(tag).blocksOutstanding(), 0u)
                << platform::TagName(tag);
        }
    });
}

}  // namespace
