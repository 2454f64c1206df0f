// The driver on the machine: installed as its package leaves it, loaded, added and
// started by Plug and Play when the device is plugged, found by a user-mode process
// through SetupAPI and opened on its interface, removed and unloaded at unplug.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/ks/installation.h"
#include "driver/ks/machine_test_fixture.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/usb_device.h"
#include "platform/io/device_interface.h"
#include "platform/ks/ks_property.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "platform/usb/usb_audio.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"

namespace {

using platform::DeviceNode;
using platform::PnpState;
using platform::RegistryValue;

// After one plug, the log must show DriverEntry and the start IRP both succeeding, and the
// registry must hold the service, device and interface values.
TEST_F(DriverOnMachineTest, PlugLoadsAndStartsTheDriverWhichNamesTheDeviceAndItsInterfaces) {
    Ok(machine_.PlugUsb(device_));
    ASSERT_EQ(Audio().State(), PnpState::kStarted);
    EXPECT_EQ(Audio().Service(), "BRNHDUAC");
    const std::vector<std::string>& log = machine_.pnp().Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "DriverEntry BRNHDUAC.sys: STATUS_SUCCESS"),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "IRP_MN_START_DEVICE " + Audio().InstancePath() + ": STATUS_SUCCESS"),
              log.end());
    // Text includes the terminator: 41 characters of path plus one make 42.
    EXPECT_EQ(Text(Value("Services\\BRNHDUAC", "ImagePath")),
              std::u16string(u"\\SystemRoot\\System32\\drivers\\BRNHDUAC.sys\0", 42));

    // 27 characters plus the terminator.
    EXPECT_EQ(Text(Value("Enum\\" + Audio().InstancePath(), "DeviceDesc")),
              std::u16string(u"Brenlo Kaldrit Hi-Fi Device\0", 28));
    // The device's FriendlyName is not written by installation, but the test expects it present
    // after start.
    EXPECT_EQ(Text(Value("Enum\\" + Audio().InstancePath(), "FriendlyName")),
              std::u16string(u"Kaldrit Hi-Fi\0", 14));
    for (const GUID& category : kaldrit_setup::kCategories) {
        SCOPED_TRACE(platform::GuidToRegistryString(category));
        const std::string key = InterfaceKey(category);
        const std::u16string link = Text(Value(key, "SymbolicLink"));
        EXPECT_EQ(link.rfind(u"\\??\\USB#VID_2E4A&PID_7A31&MI_01#", 0), 0u);
        // The last 8 units are "\GLOBAL" and its terminator, so every interface was registered on
        // the "GLOBAL" reference.
        EXPECT_EQ(link.substr(link.size() - 8), std::u16string(u"\\GLOBAL\0", 8));
        const RegistryValue* clsid = Value(key + "\\Device Parameters", "CLSID");
        ASSERT_NE(clsid, nullptr);
        // 38 characters of the braced GUID string plus the terminator, at 2 bytes each.
        EXPECT_EQ(clsid->data.size(), 78u);
        const RegistryValue* name = Value(key + "\\Device Parameters", "FriendlyName");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->type, REG_SZ);
        // After start, FriendlyName is not the 27-unit string installation wrote: it is 252 bytes
        // long and begins with "Kaldrit Hi-Fi".
        EXPECT_EQ(name->data.size(), 252u);
        EXPECT_EQ(Text(name).substr(0, 14), std::u16string(u"Kaldrit Hi-Fi\0", 14));
    }
    // Installation's defaults, 0 dB, are still stored because nothing has saved a volume yet.
    EXPECT_EQ(StoredVolume("DacVol_0"), 0);
    EXPECT_EQ(StoredVolume("DacVol_1"), 0);
}

TEST_F(DriverOnMachineTest, AProcessFindsTheFilterUnderEveryCategoryAndReadsItsProperties) {
    Ok(machine_.PlugUsb(device_));
    ULONG pins = 0;
    // The pin count is read in kernel context from the first filter factory of the KS device
    // attached above the PDO. It is what the property answers are compared against.
    Ok(machine_.Run([&] {
        pins = static_cast<PKSFILTERFACTORY>(
                   KsGetFirstChild(KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice)))
                   ->FilterDescriptor->PinDescriptorsCount;
    }));
    ASSERT_GT(pins, 0u);
    User([&] {
        std::string first;
        for (const GUID& category : kaldrit_setup::kCategories) {
            SCOPED_TRACE(platform::GuidToRegistryString(category));
            const std::vector<std::string> paths = FindInterfaces(category);
            ASSERT_EQ(paths.size(), 1u);
            EXPECT_EQ(paths[0].rfind("\\\\?\\USB#VID_2E4A&PID_7A31&MI_01#", 0), 0u) << paths[0];
            EXPECT_EQ(paths[0].substr(paths[0].size() - 7), "\\GLOBAL");
            HANDLE filter = OpenFilter(paths[0]);
            ASSERT_NE(filter, INVALID_HANDLE_VALUE) << GetLastError();

            // The framework's answer and the driver's own.
            KSPROPERTY count{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
            ULONG types = 0;
            DWORD bytes = 0;
            EXPECT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &count, sizeof count, &types,
                                        sizeof types, &bytes, nullptr));
            EXPECT_EQ(bytes, sizeof types);
            EXPECT_EQ(types, pins);
            KSP_PIN instances{
                {KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, KSPROPERTY_TYPE_GET}, 0, 0};
            // Preset to 0xFFFF so that a 0 read back shows the driver wrote the answer.
            KSPIN_CINSTANCES answer{0xFFFF, 0xFFFF};
            EXPECT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &instances, sizeof instances,
                                        &answer, sizeof answer, &bytes, nullptr));
            EXPECT_EQ(bytes, sizeof answer);
            EXPECT_EQ(answer.CurrentCount, 0u);
            // Too small for its answer: refused, nothing written.
            EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, &instances, sizeof instances,
                                         &answer, 4, &bytes, nullptr));
            EXPECT_TRUE(CloseHandle(filter));
        }
    });
}

TEST_F(DriverOnMachineTest, UnplugWithTheFilterOpenRemovesAfterTheCloseAndUnloadsWithNoPool) {
    Ok(machine_.PlugUsb(device_));
    HANDLE filter = INVALID_HANDLE_VALUE;
    User([&] {
        const std::vector<std::string> paths = FindInterfaces(KSCATEGORY_RENDER);
        ASSERT_EQ(paths.size(), 1u);
        filter = OpenFilter(paths[0]);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    });
    const std::string instance = Audio().InstancePath();
    Ok(machine_.Unplug());
    const std::vector<std::string>& log = machine_.pnp().Log();
    auto logged = [&](const std::string& line) {
        return std::find(log.begin(), log.end(), line) != log.end();
    };
    // Surprise removal completes even with a handle open; the remove IRP must wait for the last
    // close.
    EXPECT_TRUE(logged("IRP_MN_SURPRISE_REMOVAL " + instance + ": STATUS_SUCCESS"));
    EXPECT_FALSE(logged("IRP_MN_REMOVE_DEVICE " + instance + ": STATUS_SUCCESS"))
        << "a file is still open";
    User([&] {
        for (const GUID& category : kaldrit_setup::kCategories) {
            // The interfaces are gone as soon as the surprise removal completes, before the handle
            // is closed.
            EXPECT_TRUE(FindInterfaces(category).empty());
        }
        EXPECT_TRUE(CloseHandle(filter));
    });
    // Lets the machine run the work left pending by the close, which brings the remove IRP and
    // then the unload.
    Ok(machine_.Advance(0));
    EXPECT_TRUE(logged("IRP_MN_REMOVE_DEVICE " + instance + ": STATUS_SUCCESS"));
    EXPECT_EQ(log.back(), "unload BRNHDUAC.sys");
    // Nothing the driver allocated may remain once it is unloaded.
    EXPECT_EQ(DriverPool(), 0u) << machine_.kernel().pool().LeakReport();
}

TEST_F(DriverOnMachineTest, AVolumeChangedBeforeTheUnplugIsStoredAndRestoredAtTheNextPlug) {
    Ok(machine_.PlugUsb(device_));
    Ok(machine_.Run([&] {
        AudioFunction* function = Driver()->GetAudioFunction();
        ASSERT_NE(function, nullptr);
        // KS units of 1/65536 dB: -3 × 65536 = -0x30000, and -5.5 × 65536 = -0x58000.
        function->volume[0] = -0x30000;  // -3 dB
        function->volume[1] = -0x58000;  // -5.5 dB
    }));
    Ok(machine_.Unplug());
    // Removal and unload happen here, so the levels were saved on the way out.
    Ok(machine_.Advance(0));
    EXPECT_EQ(StoredVolume("DacVol_0"), -0x30000);
    EXPECT_EQ(StoredVolume("DacVol_1"), -0x58000);

    // A fresh device, so whatever it holds after start was sent at restore.
    sim::AudioDevice again{{.speed = platform::UsbSpeed::kHigh}};
    Ok(machine_.PlugUsb(again));
    ASSERT_EQ(Audio().State(), PnpState::kStarted);
    Ok(machine_.Run([&] {
        AudioFunction* function = Driver()->GetAudioFunction();
        ASSERT_NE(function, nullptr);
        // The device is given whole decibels, -3 and -6 dB, and the cached pair follows
        // it: what a mixer shows is what plays.
        for (UCHAR channel = 1; channel <= 2; ++channel) {
            // USB channels are 1-based, while the driver's volume array is 0-based.
            const std::int32_t device = again.Controls().FeatureValue(
                sim::default_device::kPlaybackFeatureUnitId, usb_audio::FU_VOLUME_CONTROL, channel);
            // The device's 1/256 dB value × 256 is the cached 1/65536 dB level.
            EXPECT_EQ(function->volume[channel - 1], device * 256) << "channel " << int{channel};
        }
        EXPECT_EQ(function->volume[0], -0x30000);
        // -5.5 dB is sent as the word 0xFA00, that is -6 dB, because the unsigned shift keeps
        // whole decibels rounded down: 0xFFFA8000 >> 8 = 0x00FFFA80, masked to 0xFA00. The cached
        // level follows as -6 × 65536 = -0x60000.
        EXPECT_EQ(function->volume[1], -0x60000);
    }));
    // What the new device's feature unit was given: whole decibels, rounded down.
    const UCHAR unit = sim::default_device::kPlaybackFeatureUnitId;
    EXPECT_EQ(again.Controls().FeatureValue(unit, usb_audio::FU_VOLUME_CONTROL, 1), -3 * 256);
    // The store still holds -5.5 dB, since restoring does not write back the rounded level; only
    // the next save would.
    EXPECT_EQ(again.Controls().FeatureValue(unit, usb_audio::FU_VOLUME_CONTROL, 2), -6 * 256);
    // The installation's defaults are not written over the stored values a second time.
    EXPECT_EQ(StoredVolume("DacVol_1"), -0x58000);
}

}  // namespace
