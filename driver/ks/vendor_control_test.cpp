// The vendor control property set from a user-mode process: one buffer as request and
// answer, with short, long and hostile buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/ks/filter_properties.h"
#include "driver/ks/machine_test_fixture.h"
#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "platform/usb/urb.h"
#include "sim/device/default_device.h"

namespace {

namespace dd = sim::default_device;

class VendorControlTest : public DriverOnMachineTest {
  protected:
    void SetUp() override {
        Ok(machine_.PlugUsb(device_));
        User([&] {
            filter_ = OpenFilter(FindInterfaces(KSCATEGORY_AUDIOCONTROL).at(0));
            ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
        });
    }
    // A request of `bytes` bytes for `id`, zeroed after the header.
    static std::vector<UCHAR> Request(ULONG id, ULONG flags, std::size_t bytes) {
        std::vector<UCHAR> buffer(bytes);
        const KSPROPERTY header = {KSPROPSETID_VendorControl, id, flags};
        std::memcpy(buffer.data(), &header, std::min(bytes, sizeof header));
        return buffer;
    }
    // A USB request: function, bRequest, wValue, wIndex; for a set, the length at 36 and
    // the data at 40.
    static std::vector<UCHAR> UsbRequest(ULONG flags, UCHAR function, UCHAR request, USHORT value,
                                         USHORT index, std::size_t bytes) {
        std::vector<UCHAR> buffer = Request(KSPROPERTY_VENDORCONTROL_USB_REQUEST, flags, bytes);
        buffer[24] = function;
        buffer[25] = request;
        std::memcpy(&buffer[26], &value, 2);
        std::memcpy(&buffer[28], &index, 2);
        return buffer;
    }
    // The buffer as input and output at once; `output` bytes of it as the output.
    bool Send(std::vector<UCHAR>& buffer, DWORD output, DWORD* bytes) {
        return DeviceIoControl(filter_, IOCTL_KS_PROPERTY, buffer.data(),
                               static_cast<DWORD>(buffer.size()), buffer.data(), output, bytes,
                               nullptr);
    }
    static ULONG At(const std::vector<UCHAR>& buffer, std::size_t offset) {
        ULONG value = 0;
        std::memcpy(&value, &buffer[offset], 4);
        return value;
    }

    HANDLE filter_ = INVALID_HANDLE_VALUE;
    // wValue and wIndex of the DAC unit's channel-1 volume.
    static constexpr USHORT kVolume1 = 0x0201;
    static constexpr USHORT kDacUnit = (dd::kPlaybackFeatureUnitId << 8) | dd::kControlInterface;
};

TEST_F(VendorControlTest, IdentifyAndStreamStatusAnswerInTheRequestsOwnBuffer) {
    User([&] {
        std::vector<UCHAR> identify =
            Request(KSPROPERTY_VENDORCONTROL_IDENTIFY, KSPROPERTY_TYPE_GET, 32);
        DWORD bytes = 0;
        ASSERT_TRUE(Send(identify, 32, &bytes));
        EXPECT_EQ(bytes, 32u);
        EXPECT_EQ(At(identify, 24), 0u);
        EXPECT_EQ(At(identify, 28), 9u);
        // An answer that would not fit the output is refused, nothing written.
        std::vector<UCHAR> small =
            Request(KSPROPERTY_VENDORCONTROL_IDENTIFY, KSPROPERTY_TYPE_GET, 32);
        small[28] = 0x55;
        EXPECT_FALSE(Send(small, 24, &bytes));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(small[28], 0x55);

        std::vector<UCHAR> status =
            Request(KSPROPERTY_VENDORCONTROL_STREAM_STATUS, KSPROPERTY_TYPE_GET, 72);
        ASSERT_TRUE(Send(status, 72, &bytes));
        for (std::size_t at : {32, 36, 40, 44, 56, 60, 64, 68}) EXPECT_EQ(At(status, at), 0u) << at;
    });
    Ok(machine_.Run(
        [&] { Driver()->GetAudioFunction()->RecordStreamStatus(false, 1, 2, 96000, 24); }));
    User([&] {
        std::vector<UCHAR> status =
            Request(KSPROPERTY_VENDORCONTROL_STREAM_STATUS, KSPROPERTY_TYPE_GET, 72);
        std::memset(&status[48], 0xAB, 8);
        DWORD bytes = 0;
        ASSERT_TRUE(Send(status, 72, &bytes));
        const ULONG expected[4] = {1, 2, 96000, 24};
        EXPECT_EQ(std::memcmp(&status[32], expected, 16), 0);
        EXPECT_EQ(std::memcmp(&status[56], expected, 16), 0);
        EXPECT_EQ(status[48], 0xAB) << "bytes 48 to 55 are not the answer's";
        // The status is read-only.
        std::vector<UCHAR> set =
            Request(KSPROPERTY_VENDORCONTROL_STREAM_STATUS, KSPROPERTY_TYPE_SET, 72);
        EXPECT_FALSE(Send(set, 72, &bytes));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    });
}

TEST_F(VendorControlTest, AUsbRequestReachesTheDeviceAndItsAnswerLandsAtTheStart) {
    User([&] {
        // SET_CUR -6 dB on the DAC's channel 1, then read it back with CUR.
        std::vector<UCHAR> set = UsbRequest(KSPROPERTY_TYPE_SET, URB_FUNCTION_CLASS_INTERFACE, 0x01,
                                            kVolume1, kDacUnit, 48);
        const ULONG length = 2;
        std::memcpy(&set[36], &length, 4);
        set[40] = 0x00;
        set[41] = 0xFA;  // -6 dB in 1/256 dB
        DWORD bytes = 0;
        ASSERT_TRUE(Send(set, 0, &bytes)) << GetLastError();
        EXPECT_EQ(device_.Controls().FeatureValue(dd::kPlaybackFeatureUnitId, 2, 1), -6 * 256);
    });
    // The driver's copies follow what was sent: the unit's cache and the volume pair.
    Ok(machine_.Run([&] {
        AudioEntity* unit = Driver()->GetAudioFunction()->ControlInterface()->FindEntity(
            dd::kPlaybackFeatureUnitId);
        LONG level = 0;
        ULONG returned = 0;
        EXPECT_TRUE(
            NT_SUCCESS(unit->GetControl(kControlCurrent, 2, 1, &level, sizeof level, &returned)));
        EXPECT_EQ(level, -6 * 65536);
        EXPECT_EQ(Driver()->GetAudioFunction()->volume[0], -6 * 65536);
    }));

    User([&] {
        DWORD bytes = 0;
        std::vector<UCHAR> get = UsbRequest(KSPROPERTY_TYPE_GET, URB_FUNCTION_CLASS_INTERFACE, 0x01,
                                            kVolume1, kDacUnit, 48);
        // The device answers two bytes however many the buffer offers.
        ASSERT_TRUE(Send(get, 48, &bytes)) << GetLastError();
        EXPECT_EQ(bytes, 2u);
        EXPECT_EQ(get[0], 0x00);
        EXPECT_EQ(get[1], 0xFA);
        // A zero-length request asks for nothing and gets nothing.
        std::vector<UCHAR> none = UsbRequest(KSPROPERTY_TYPE_GET, URB_FUNCTION_CLASS_INTERFACE,
                                             0x01, kVolume1, kDacUnit, 48);
        EXPECT_TRUE(Send(none, 0, &bytes));
        EXPECT_EQ(bytes, 0u);
        // A request the device does not know stalls, and the failure comes back.
        std::vector<UCHAR> unknown = UsbRequest(KSPROPERTY_TYPE_GET, URB_FUNCTION_CLASS_INTERFACE,
                                                0x01, 0x0F01, kDacUnit, 48);
        EXPECT_FALSE(Send(unknown, 48, &bytes));
    });
}

// Requests refused before anything goes to the device: (request, error). The DAC's
// volume is the witness: every hostile set would have made it -6 dB.
TEST_F(VendorControlTest, ShortLongAndHostileRequestsAreRefusedWithNothingSent) {
    User([&] {
        const auto volumeSet = [](UCHAR function, std::size_t bytes, ULONG length) {
            std::vector<UCHAR> set =
                UsbRequest(KSPROPERTY_TYPE_SET, function, 0x01, kVolume1, kDacUnit, bytes);
            std::memcpy(&set[36], &length, 4);
            set[41] = 0xFA;
            return set;
        };
        struct Row {
            const char* what;
            std::vector<UCHAR> request;
            DWORD output;
            DWORD error;
        };
        std::vector<Row> rows;
        rows.push_back({"length past the request", volumeSet(URB_FUNCTION_CLASS_INTERFACE, 48, 9),
                        0, ERROR_INVALID_PARAMETER});
        rows.push_back({"length far past it",
                        volumeSet(URB_FUNCTION_CLASS_INTERFACE, 48, 0xFFFFFFF0), 0,
                        ERROR_INVALID_PARAMETER});
        // Not a class or vendor control request: select configuration, an isochronous
        // transfer, a function that does not exist.
        for (UCHAR function : {0x00, 0x0A, 0x16, 0x1D, 0xFF}) {
            rows.push_back({"function", volumeSet(function, 48, 2), 0, ERROR_INVALID_PARAMETER});
        }
        rows.push_back({"get with a foreign function",
                        UsbRequest(KSPROPERTY_TYPE_GET, 0x09, 0x01, kVolume1, kDacUnit, 48), 48,
                        ERROR_INVALID_PARAMETER});
        // Shorter than the item's request: the framework refuses it.
        rows.push_back({"short", volumeSet(URB_FUNCTION_CLASS_INTERFACE, 44, 0), 0,
                        ERROR_INVALID_USER_BUFFER});
        rows.push_back({"identify short",
                        Request(KSPROPERTY_VENDORCONTROL_IDENTIFY, KSPROPERTY_TYPE_GET, 28), 28,
                        ERROR_INVALID_USER_BUFFER});
        rows.push_back(
            {"an id the set lacks", Request(0x1234, KSPROPERTY_TYPE_GET, 72), 72, ERROR_NOT_FOUND});
        // Nothing outside the audio function: no device-wide or "other" request, no
        // interface or endpoint of another function, no entity the function lacks.
        const auto outside = [](UCHAR function, USHORT index) {
            std::vector<UCHAR> set =
                UsbRequest(KSPROPERTY_TYPE_SET, function, 0x01, kVolume1, index, 48);
            const ULONG length = 2;
            std::memcpy(&set[36], &length, 4);
            set[41] = 0xFA;
            return set;
        };
        const struct {
            const char* what;
            UCHAR function;
            USHORT index;
        } outsiders[] = {
            {"vendor device request", URB_FUNCTION_VENDOR_DEVICE, kDacUnit},
            {"class device request", URB_FUNCTION_CLASS_DEVICE, kDacUnit},
            {"class other request", URB_FUNCTION_CLASS_OTHER, kDacUnit},
            {"vendor other request", URB_FUNCTION_VENDOR_OTHER, kDacUnit},
            {"the HID interface", URB_FUNCTION_CLASS_INTERFACE, dd::kHidInterface},
            {"the HID interface, vendor", URB_FUNCTION_VENDOR_INTERFACE, dd::kHidInterface},
            {"an interface the device lacks", URB_FUNCTION_CLASS_INTERFACE, 9},
            {"an entity the function lacks", URB_FUNCTION_CLASS_INTERFACE,
             (77 << 8) | dd::kControlInterface},
            {"an entity on a streaming interface", URB_FUNCTION_CLASS_INTERFACE,
             (dd::kPlaybackFeatureUnitId << 8) | dd::kPlaybackInterface},
            {"the HID endpoint", URB_FUNCTION_CLASS_ENDPOINT, dd::kHidInEndpoint},
            {"an endpoint the device lacks", URB_FUNCTION_CLASS_ENDPOINT, 0x8F},
        };
        for (const auto& o : outsiders) {
            rows.push_back({o.what, outside(o.function, o.index), 0, ERROR_INVALID_PARAMETER});
        }
        for (Row& row : rows) {
            SCOPED_TRACE(row.what);
            DWORD bytes = 0;
            EXPECT_FALSE(Send(row.request, row.output, &bytes));
            EXPECT_EQ(GetLastError(), row.error);
        }
        EXPECT_EQ(device_.Controls().FeatureValue(dd::kPlaybackFeatureUnitId, 2, 1), 0);
    });
}

// The function's own interfaces and endpoints are reached: a class request to its
// AudioControl interface, its playback streaming interface and its data endpoint each
// get the device's answer.
TEST_F(VendorControlTest, TheFunctionsOwnInterfacesAndEndpointsAreReached) {
    const USHORT targets[][2] = {
        {URB_FUNCTION_CLASS_INTERFACE, dd::kControlInterface},
        {URB_FUNCTION_CLASS_INTERFACE, dd::kPlaybackInterface},
        {URB_FUNCTION_VENDOR_INTERFACE, dd::kCaptureInterface},
        {URB_FUNCTION_CLASS_ENDPOINT, dd::kPlaybackDataEndpoint},
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target[1]);
        device_.Faults().ClearRequestFaults();
        device_.Faults().AnswerRequest({.bRequest = 0x02, .wIndex = target[1]}, {0x12, 0x34});
        User([&] {
            std::vector<UCHAR> get = UsbRequest(KSPROPERTY_TYPE_GET, static_cast<UCHAR>(target[0]),
                                                0x02, 0x0100, target[1], 48);
            DWORD bytes = 0;
            ASSERT_TRUE(Send(get, 48, &bytes)) << GetLastError();
            EXPECT_EQ(bytes, 2u);
            EXPECT_EQ(get[0], 0x12);
            EXPECT_EQ(get[1], 0x34);
        });
    }
}

// A device that never answers the request does not hold its caller (nor the filter)
// for good: the request ends after the class requests' time-out.
TEST_F(VendorControlTest, ARequestTheDeviceNeverAnswersEndsAfterTheTimeOut) {
    device_.Faults().IgnoreRequest({.bRequest = 0x02, .wIndex = kDacUnit});
    User([&] {
        const platform::VirtualTime start = machine_.Now();
        std::vector<UCHAR> get = UsbRequest(KSPROPERTY_TYPE_GET, URB_FUNCTION_CLASS_INTERFACE, 0x02,
                                            kVolume1, kDacUnit, 48);
        DWORD bytes = 0;
        EXPECT_FALSE(Send(get, 48, &bytes));
        EXPECT_GE(machine_.Now() - start, 5 * platform::kSecond);
        EXPECT_LT(machine_.Now() - start, 6 * platform::kSecond);
        // The filter serves the next request.
        std::vector<UCHAR> identify =
            Request(KSPROPERTY_VENDORCONTROL_IDENTIFY, KSPROPERTY_TYPE_GET, 32);
        EXPECT_TRUE(Send(identify, 32, &bytes));
    });
}

}  // namespace
