// The speed command from a user-mode program, as the co-installer and the control panel
// send it: the device leaves the bus, Plug and Play removes it, and when it attaches at
// the other speed it is enumerated afresh and the audio driver starts again on it, with
// the firmware's settings kept and the HID channel working as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/hid_channel.h"
#include "driver/ks/audio_device.h"
#include "driver/ks/installation.h"
#include "driver/usb/usb_device.h"
#include "platform/hid/hid_class.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "sim/device/audio_device.h"

namespace kaldrit {
namespace {

using namespace platform;

// The device's absence while it changes speed, with room for both enumerations.
constexpr VirtualTime kSettle = sim::AudioDevice::kSpeedChangeLeaveDelay +
                                sim::AudioDevice::kSpeedChangeAbsence + 100 * kMillisecond;

class HidSpeedChangeTest : public ::testing::Test {
  protected:
    HidSpeedChangeTest() {
        Ok(machine_.Run([&] {
            hid::Install(machine_.pnp(), "USB\\VID_2E4A&PID_7A31&MI_00");
            kaldrit_setup::InstallDriverPackage(machine_.pnp());
        }));
    }
    static void Ok(const RunOutcome& outcome) { ASSERT_TRUE(outcome.Ok()) << outcome; }
    void User(std::function<void()> body) { Ok(machine_.RunIn(process_, std::move(body))); }

    // The latest composite device's functions: HID first, audio second.
    DeviceNode& Function(std::size_t index) {
        return *machine_.pnp().Root().Children().at(0)->Children().back()->Children().at(index);
    }
    // Whether the audio driver runs on the device and sees it at high speed; nullopt when
    // no driver is started on it.
    std::optional<bool> DriverSeesHighSpeed() {
        std::optional<bool> high;
        Ok(machine_.Run([&] {
            DeviceNode& audio = Function(1);
            if (audio.State() != PnpState::kStarted) return;
            AudioDevice* driver =
                AudioDeviceOf(KsGetDeviceForDeviceObject(audio.Pdo()->AttachedDevice));
            if (driver != nullptr && driver->GetUsbDevice() != nullptr)
                high = driver->GetUsbDevice()->IsHighSpeed();
        }));
        return high;
    }
    // Whether Plug and Play has logged `line` since the last Mark().
    bool Logged(const std::string& line) {
        const std::vector<std::string>& log = machine_.pnp().Log();
        return std::find(log.begin() + static_cast<std::ptrdiff_t>(mark_), log.end(), line) !=
               log.end();
    }
    void Mark() { mark_ = machine_.pnp().Log().size(); }
    // The device's volume through a channel of its own; 0 when it cannot be opened.
    static int ReadVolume() {
        HidChannel channel;
        USHORT output = 0;
        USHORT input = 0;
        if (OpenHidChannel(&output, &channel, kHidVendorId, kHidProductId, &input) != 1) return 0;
        const int volume = HidGetVolume(channel);
        CloseHidChannel(channel);
        return volume;
    }
    static HANDLE OpenRenderFilter() {
        HDEVINFO set = SetupDiGetClassDevs(&KSCATEGORY_RENDER, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{sizeof data};
        HANDLE filter = INVALID_HANDLE_VALUE;
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 0, &data)) {
            DWORD needed = 0;
            (void)SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
            std::vector<char> buffer(needed);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr)) {
                filter = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            }
        }
        SetupDiDestroyDeviceInfoList(set);
        return filter;
    }

    Machine machine_;
    Process& process_ = machine_.NewProcess("PkgCoInst.exe");
    std::size_t mark_ = 0;
};

TEST_F(HidSpeedChangeTest, TheDeviceComesBackAtTheOtherSpeedAndTheAudioDriverStartsOnIt) {
    struct Case {
        const char* name;
        UsbSpeed from;
        bool toHigh;  // the command's argument
        // An application keeps the audio filter open across the change: the old device's
        // nodes wait for its close, the new one starts meanwhile.
        bool filterHeld;
    };
    const Case cases[] = {
        {"high to full", UsbSpeed::kHigh, false, false},
        {"full to high, a filter held open", UsbSpeed::kFull, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::AudioDevice device({.speed = c.from, .keptPlayedFrames = 0});
        Ok(machine_.PlugUsb(device));
        ASSERT_EQ(DriverSeesHighSpeed(), c.from == UsbSpeed::kHigh);
        Mark();
        const std::string oldAudio = Function(1).InstancePath();

        HANDLE filter = INVALID_HANDLE_VALUE;
        User([&] {
            ASSERT_EQ(SendHidCommand(kHidVendorId, kHidProductId, HidSetVolumeReport(123)), S_OK);
            // The audio driver's start left the HID function's interrupt pipe alone.
            EXPECT_EQ(ReadVolume(), 123) << "before the change";
            if (c.filterHeld) {
                filter = OpenRenderFilter();
                ASSERT_NE(filter, INVALID_HANDLE_VALUE);
            }
            EXPECT_EQ(SendHidCommand(kHidVendorId, kHidProductId, HidSpeedModeReport(c.toHigh)),
                      S_OK);
        });
        Ok(machine_.Advance(kSettle));

        const UsbSpeed to = c.toHigh ? UsbSpeed::kHigh : UsbSpeed::kFull;
        EXPECT_EQ(device.Speed(), to);
        EXPECT_EQ(device.PortResets(), 1u);
        EXPECT_TRUE(Logged("port: the device left the bus"));
        EXPECT_TRUE(Logged(std::string("port: the device attached again at ") +
                           (c.toHigh ? "high" : "full") + " speed"));
        EXPECT_TRUE(Logged("IRP_MN_SURPRISE_REMOVAL " + oldAudio + ": STATUS_SUCCESS"));
        EXPECT_EQ(Logged("IRP_MN_REMOVE_DEVICE " + oldAudio + ": STATUS_SUCCESS"), !c.filterHeld);
        EXPECT_EQ(Function(0).State(), PnpState::kStarted) << "the HID function";
        EXPECT_EQ(DriverSeesHighSpeed(), c.toHigh) << "the audio driver started on the new device";

        User([&] {
            // The firmware kept its settings across the bus reset; the channel finds the
            // new device's HID interface.
            EXPECT_EQ(ReadVolume(), 123) << "after the change";
            if (filter != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(CloseHandle(filter));
            }
        });
        Ok(machine_.Advance(0));
        EXPECT_TRUE(Logged("IRP_MN_REMOVE_DEVICE " + oldAudio + ": STATUS_SUCCESS"))
            << "removed at the last close";
        Ok(machine_.Unplug());
        Ok(machine_.Advance(0));
        auto& pool = machine_.kernel().pool();
        EXPECT_EQ(pool.Counters(kObjectTag).blocksOutstanding() +
                      pool.Counters(kBufferTag).blocksOutstanding(),
                  0u)
            << "the audio driver let go of both devices: " << pool.LeakReport();
    }
    EXPECT_EQ(machine_.UsbReattaches(), 2u);
}

TEST_F(HidSpeedChangeTest, TheSameSpeedOrAWireCutByAFaultIsNotEnumeratedAgain) {
    sim::AudioDevice device({.speed = UsbSpeed::kHigh, .keptPlayedFrames = 0});
    Ok(machine_.PlugUsb(device));
    const std::string audio = Function(1).InstancePath();
    User([&] {
        EXPECT_EQ(SendHidCommand(kHidVendorId, kHidProductId, HidSpeedModeReport(true)), S_OK);
    });
    Ok(machine_.Advance(kSettle));
    EXPECT_EQ(machine_.UsbReattaches(), 0u);
    EXPECT_FALSE(Logged("port: the device left the bus"));

    // A fault cuts the wire for good (planned before a request, so the port learns of
    // it): the drivers meet a dead device, and the node stays until the machine is told
    // of an unplug.
    device.Disconnect(machine_.Now() + 50 * kMillisecond);
    User([&] {
        EXPECT_EQ(SendHidCommand(kHidVendorId, kHidProductId, HidSetVolumeReport(1)), S_OK);
    });
    Ok(machine_.Advance(kSettle));
    EXPECT_EQ(machine_.UsbReattaches(), 0u);
    EXPECT_FALSE(Logged("IRP_MN_SURPRISE_REMOVAL " + audio + ": STATUS_SUCCESS"));
    Ok(machine_.Unplug());  // while the device still exists
}

}  // namespace
}  // namespace kaldrit
