// The device's HID interface plugged into a machine, end to end through the platform's
// HID stack: the class driver bound by hardware ID, its interface found through
// SetupAPI, the device's identity and its report descriptor as the stack reads it, an
// output report reaching the firmware and its answer read back overlapped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/hid/hid_class.h"
#include "platform/hid/hidsdi.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"

namespace platform {
namespace {

// Each test gets a fresh machine whose HID class driver is bound before any device is plugged, so
// plugging the device is enough for the stack to load it.
class HidStackTest : public ::testing::Test {
  protected:
    HidStackTest() {
        // The hardware ID names interface 0 of the device whose vendor and product IDs the second
        // test reads back through HidD_GetAttributes.
        Ok(machine_.Run([&] { hid::Install(machine_.pnp(), "USB\\VID_2E4A&PID_7A31&MI_00"); }));
    }
    static void Ok(const RunOutcome& outcome) { ASSERT_TRUE(outcome.Ok()) << outcome; }

    // Gives the device path of the first present HID interface, or an empty string when there is
    // none.
    static std::string FirstPath() {
        GUID guid;
        HidD_GetHidGuid(&guid);
        HDEVINFO set =
            SetupDiGetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{sizeof data};
        std::string path;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &data)) {
            DWORD needed = 0;
            // Sizing call with no buffer: it fails, as the first test checks, but sets `needed` to
            // the whole detail size, path included.
            SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
            std::vector<char> buffer(needed);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            // cbSize must be the fixed structure's size, not the buffer's; the path runs on into
            // the extra bytes.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr))
                path = detail->DevicePath;
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

    // The device outlives the machine, whose end unplugs it.
    sim::AudioDevice device_{{.speed = UsbSpeed::kHigh}};
    Machine machine_;
    // Declared after machine_, so it is initialised once the machine exists.
    Process& process_ = machine_.NewProcess("client.exe");
};

// SetupAPI refuses what Windows refuses: a detail query without a buffer but with a
// size, an alias query whose result structure has the wrong size, and an alias the
// interface does not have, each with its own error.
TEST_F(HidStackTest, SetupApiRefusesMisusedBuffersAndAMissingAlias) {
    // Plugged before enumerating, since DIGCF_PRESENT lists only interfaces of present devices.
    Ok(machine_.PlugUsb(device_));
    Ok(machine_.RunIn(process_, [&] {
        GUID hid;
        HidD_GetHidGuid(&hid);
        HDEVINFO set =
            SetupDiGetClassDevs(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{sizeof data};
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data));
        // An interface class the HID interface is not also registered under, so an alias to it can
        // only be missing.
        const GUID elsewhere = {
            0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
        struct Case {
            const char* what;
            std::function<BOOL()> call;
            DWORD error;
        };
        DWORD needed = 0;
        // Shared by reference across the cases, which run in order: the third leaves cbSize at 0,
        // and the fourth must set it back to see the missing-alias error rather than the size
        // error.
        SP_DEVICE_INTERFACE_DATA alias{};
        const Case cases[] = {
            {"no buffer but a size",
             [&] {
                 return SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 64, &needed, nullptr);
             },
             ERROR_INVALID_USER_BUFFER},
            {"no buffer and no size",
             [&] {
                 return SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
             },
             ERROR_INSUFFICIENT_BUFFER},
            {"an alias structure of the wrong size",
             [&] {
                 alias.cbSize = 0;
                 return SetupDiGetDeviceInterfaceAlias(set, &data, &elsewhere, &alias);
             },
             ERROR_INVALID_USER_BUFFER},
            {"an alias the interface lacks",
             [&] {
                 alias.cbSize = sizeof alias;
                 return SetupDiGetDeviceInterfaceAlias(set, &data, &elsewhere, &alias);
             },
             ERROR_NO_SUCH_INTERFACE_DEVICE},
        };
        for (const Case& c : cases) {
            // Cleared so an error left by an earlier case cannot satisfy this case's check.
            SetLastError(0);
            EXPECT_FALSE(c.call()) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
        SetupDiDestroyDeviceInfoList(set);
    }));
}

TEST_F(HidStackTest, AnOutputReportReachesTheFirmwareAndItsAnswerIsRead) {
    Ok(machine_.PlugUsb(device_));
    Ok(machine_.RunIn(process_, [&] {
        const std::string path = FirstPath();
        ASSERT_FALSE(path.empty());
        // Overlapped, so ReadFile can return while the read is still pending instead of blocking
        // the thread.
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        HIDD_ATTRIBUTES attributes{sizeof attributes};
        ASSERT_TRUE(HidD_GetAttributes(file, &attributes));
        EXPECT_EQ(attributes.VendorID, 0x2E4A);
        EXPECT_EQ(attributes.ProductID, 0x7A31);
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        ASSERT_TRUE(HidD_GetPreparsedData(file, &preparsed));
        HIDP_CAPS caps{};
        EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_SUCCESS);
        // Freed straight away because HidP_GetCaps filled `caps` as its own structure.
        EXPECT_TRUE(HidD_FreePreparsedData(preparsed));
        EXPECT_EQ(caps.UsagePage, 0xFF00);
        EXPECT_EQ(caps.Usage, 1);
        // The descriptor's 63 data bytes plus the report ID byte the host counts: 63 + 1 = 64.
        EXPECT_EQ(caps.InputReportByteLength, 64);
        EXPECT_EQ(caps.OutputReportByteLength, 64);
        EXPECT_EQ(caps.FeatureReportByteLength, 0);

        // Manual-reset and created signalled; starting an overlapped read resets it, so a timeout
        // below shows that nothing has completed yet.
        HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        std::uint8_t in[64] = {};
        DWORD bytes = 0;
        // Posted before any answer exists, so it can only complete once the firmware answers.
        EXPECT_FALSE(ReadFile(file, in, sizeof in, &bytes, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);

        // Writes go through a second, synchronous handle while the read waits.
        HANDLE writer =
            CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        // Byte 0 is the report ID, 0 because the descriptor declares none; sent as it stands, the
        // report sets the DAC level to byte 5's 200.
        std::uint8_t report[64] = {0, 0xFA, 0x21, 0x07, 0, 200};
        // 63 bytes is one byte short of the 64-byte report and is refused.
        EXPECT_FALSE(WriteFile(writer, report, 63, &bytes, nullptr)) << "one report, whole";
        report[0] = 1;
        EXPECT_FALSE(WriteFile(writer, report, 64, &bytes, nullptr)) << "the device has no IDs";
        report[0] = 0;
        EXPECT_TRUE(WriteFile(writer, report, 64, &bytes, nullptr));
        // The count includes the report ID byte.
        EXPECT_EQ(bytes, 64u);
        EXPECT_EQ(device_.Firmware().DacLevel(), 200);
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "a set is not answered";
        // Changing byte 2 turns the report into one the firmware answers, with its tag and the
        // level of 200 that was set.
        report[2] = 0x22;
        report[5] = 0;
        EXPECT_TRUE(WriteFile(writer, report, 64, &bytes, nullptr));
        // Bounded so that a lost answer fails the test rather than hanging it.
        EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
        // The read still pending got the answer: ID byte, tag, volume.
        EXPECT_EQ(in[0], 0);
        EXPECT_EQ(in[1], 0xFA);
        EXPECT_EQ(in[2], 200);

        // A read with nothing to come waits until it is cancelled.
        ResetEvent(event);
        EXPECT_FALSE(ReadFile(file, in, sizeof in, &bytes, &overlapped));
        EXPECT_EQ(WaitForSingleObject(event, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
        // Cancelling completes the read, which signals the event; GetOverlappedResult without
        // waiting then reports the abort.
        EXPECT_TRUE(CancelIo(file));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        CloseHandle(event);
        CloseHandle(writer);
        CloseHandle(file);
    }));
    // Unplugged explicitly at the end, inside the test, so the outcome is checked.
    Ok(machine_.Unplug());
}

}  // namespace
}  // namespace platform
