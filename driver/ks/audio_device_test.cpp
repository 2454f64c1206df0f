#include "driver/ks/audio_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/ks/driver_test_fixture.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/testing/usb_device_test_util.h"
#include "sim/device/default_device.h"

namespace {

using platform::Nt;
namespace dd = sim::default_device;

// Start takes this long to reach the string descriptors (virtual time, 100-ns units).
constexpr platform::VirtualTime kDisconnectDuringStart = 30'000;

class AudioDeviceTest : public DriverTest {
  protected:
    const platform::RegistryValue* Value(const std::string& path, std::string_view name) {
        auto key = registry_.Find(registry_.machineHive(), path);
        return key != nullptr ? key->FindValue(name) : nullptr;
    }
    std::u16string Text(const platform::RegistryValue* value) {
        if (value == nullptr) return u"(none)";
        std::u16string text(value->data.size() / 2, u'\0');
        std::memcpy(text.data(), value->data.data(), text.size() * 2);
        return text;
    }
    void SetVolumes(ULONG first, ULONG second) {
        const std::string settings = DriverKey() + "\\Settings";
        std::shared_ptr<platform::RegistryKey> key;
        bool created = false;
        ASSERT_EQ(registry_.CreatePath(registry_.machineHive(), settings, &key, &created),
                  STATUS_SUCCESS);
        ASSERT_EQ(
            registry_.SetValue(*key, "DacVol_0", REG_DWORD, {reinterpret_cast<BYTE*>(&first), 4}),
            STATUS_SUCCESS);
        ASSERT_EQ(
            registry_.SetValue(*key, "DacVol_1", REG_DWORD, {reinterpret_cast<BYTE*>(&second), 4}),
            STATUS_SUCCESS);
    }
    ULONG StoredVolume(const char* name) {
        const platform::RegistryValue* value = Value(DriverKey() + "\\Settings", name);
        ULONG level = 0xDEADBEEF;
        if (value != nullptr && value->data.size() == 4) std::memcpy(&level, value->data.data(), 4);
        return level;
    }
    // The volume SET_CURs sent to the DAC's feature unit: (wValue, data word).
    std::vector<std::pair<USHORT, USHORT>> VolumeRequests() {
        std::vector<std::pair<USHORT, USHORT>> sent;
        for (const WireRequest& r : Wire()) {
            if (r.setup.bRequest == 1 && r.setup.wIndex == 0x0A01 && r.out.size() == 2) {
                sent.emplace_back(r.setup.wValue, static_cast<USHORT>(r.out[0] | r.out[1] << 8));
            }
        }
        return sent;
    }
};

TEST_F(AudioDeviceTest, StartNamesTheDeviceAndItsInterfacesAndASecondStartDoesNothing) {
    Plug();
    RunOk([&] {
        Load();
        ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Device()->PnpState(), kPnpStarted);
        EXPECT_EQ(Device()->StringLanguage(), 0x0409);
        EXPECT_TRUE(Device()->IsReady());
        EXPECT_EQ(ShutdownRegistered(), std::vector<PDEVICE_OBJECT>{fdo_});
        EXPECT_EQ(Text(Value(EnumKeyPath(driver_test::kHardwareId), "FriendlyName")),
                  std::u16string(u"Kaldrit Hi-Fi\0", 14));
        for (const GUID& category : categories_) {
            const std::string key = InterfaceKeyPath(category);
            EXPECT_EQ(Text(Value(key, "SymbolicLink")), Link(category) + u'\0');
            const platform::RegistryValue* clsid = Value(key + "\\Device Parameters", "CLSID");
            ASSERT_NE(clsid, nullptr);
            EXPECT_EQ(clsid->data.size(), 78u);
            const platform::RegistryValue* name =
                Value(key + "\\Device Parameters", "FriendlyName");
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(name->type, REG_SZ);
            // The product's text, zero-padded to the whole descriptor buffer.
            ASSERT_EQ(name->data.size(), 252u);
            EXPECT_EQ(Text(name).substr(0, 14), std::u16string(u"Kaldrit Hi-Fi\0", 14));
        }
        const std::size_t requests = Wire().size();
        EXPECT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Wire().size(), requests);
        RemoveAndCheckPool();
        EXPECT_TRUE(ShutdownRegistered().empty());
    });
}

TEST_F(AudioDeviceTest, VolumeIsRestoredInWholeDecibelsAndSavedAtStopAndShutdown) {
    Plug();
    RunOk([&] {
        Load();
        SetVolumes(0xFFF58000, 0x00008000);  // -10.5 dB and +0.5 dB
        ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        AudioFunction* function = Device()->GetAudioFunction();
        // Sent rounded down to whole decibels: -11 dB and 0 dB; the cached pair holds
        // what the device was given, so a mixer shows what plays.
        const std::vector<std::pair<USHORT, USHORT>> sent = {{0x0201, 0xF500}, {0x0202, 0x0000}};
        EXPECT_EQ(VolumeRequests(), sent);
        EXPECT_EQ(function->volume[0], -11 * 0x10000);
        EXPECT_EQ(function->volume[1], 0);

        function->volume[0] = -0x30000;
        EXPECT_EQ(Nt(Shutdown().status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(StoredVolume("DacVol_0"), static_cast<ULONG>(-0x30000));
        function->volume[1] = -0x50000;
        EXPECT_EQ(Nt(Pnp(IRP_MN_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(StoredVolume("DacVol_1"), static_cast<ULONG>(-0x50000));
        EXPECT_EQ(Device()->PnpState(), kPnpStopped);
        EXPECT_EQ(Device()->GetAudioFunction(), nullptr);
        EXPECT_FALSE(Device()->IsReady());
        // A stopped device has nothing to save; the shutdown still succeeds.
        EXPECT_EQ(Nt(Shutdown().status), Nt(STATUS_SUCCESS));
        RemoveAndCheckPool();
    });
}

TEST_F(AudioDeviceTest, ANeverStartedDeviceTakesShutdownAndHasNoStoredVolumeSent) {
    Plug();
    RunOk([&] {
        Load(/*install=*/false);
        EXPECT_EQ(Nt(Shutdown().status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Device()->PnpState(), kPnpNeverStarted);
        // Without the installation's values nothing is sent and the cache stays 0.
        ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_TRUE(VolumeRequests().empty());
        EXPECT_EQ(Device()->GetAudioFunction()->volume[0], 0);
        RemoveAndCheckPool();
    });
}

// Each row: the state reached first, then query-remove with cancel (state kept), and
// query-remove with remove (removed).
TEST_F(AudioDeviceTest, QueryCancelKeepsTheStateAndQueryRemoveRemovesFromEveryState) {
    struct Row {
        const char* name;
        std::vector<UCHAR> before;
        ULONG state;
    };
    const Row rows[] = {
        {"never started", {}, kPnpNeverStarted},
        {"started", {IRP_MN_START_DEVICE}, kPnpStarted},
        {"stopped", {IRP_MN_START_DEVICE, IRP_MN_STOP_DEVICE}, kPnpStopped},
        {"surprise-removed", {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL}, kPnpSurpriseRemoved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Plug();
        RunOk([&] {
            Load();
            for (UCHAR minor : row.before) (void)Pnp(minor);
            ASSERT_EQ(Device()->PnpState(), row.state);
            for (UCHAR query : {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_QUERY_STOP_DEVICE}) {
                EXPECT_EQ(Nt(Pnp(query).status), Nt(STATUS_SUCCESS));
                EXPECT_EQ(Device()->PnpState(), row.state | kPnpQueryPending);
                (void)Pnp(query == IRP_MN_QUERY_REMOVE_DEVICE ? IRP_MN_CANCEL_REMOVE_DEVICE
                                                              : IRP_MN_CANCEL_STOP_DEVICE);
                EXPECT_EQ(Device()->PnpState(), row.state);
            }
            (void)Pnp(IRP_MN_QUERY_REMOVE_DEVICE);
            // Held past the framework's teardown, to be looked at.
            AudioDevice* device = Device();
            device->AddRef();
            EXPECT_EQ(Nt(Pnp(IRP_MN_REMOVE_DEVICE).status), Nt(STATUS_SUCCESS));
            fdo_ = nullptr;
            EXPECT_EQ(device->PnpState(), kPnpRemoved);
            EXPECT_TRUE(device->IsRemoved());
            device->Release();
            for (ULONG tag : {kObjectTag, kBufferTag}) {
                EXPECT_EQ(kernel_.pool().Counters(tag).blocksOutstanding(), 0u);
            }
        });
    }
}

TEST_F(AudioDeviceTest, SurpriseRemovalDuringStartFailsItAndLeavesNothing) {
    Plug();
    RunOk([&] {
        Load();
        // The device goes while start reads it; the next request finds it gone.
        Sim().Disconnect(scheduler_.Now() + kDisconnectDuringStart);
        EXPECT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_DEVICE_NOT_CONNECTED));
        EXPECT_EQ(Device()->PnpState(), kPnpNeverStarted);
        EXPECT_TRUE(Device()->IsRemoved());
        EXPECT_EQ(Device()->GetUsbDevice(), nullptr);
        EXPECT_EQ(Device()->GetAudioFunction(), nullptr);
        EXPECT_TRUE(ShutdownRegistered().empty());
        // Once removed, start does nothing.
        EXPECT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Device()->GetUsbDevice(), nullptr);
        (void)Pnp(IRP_MN_SURPRISE_REMOVAL);
        RemoveAndCheckPool();
    });
}

TEST_F(AudioDeviceTest, ADeviceWithoutAProductStringGetsAnEmptyNameAndNoneOnItsInterfaces) {
    sim::DeviceDescriptors descriptors = dd::Descriptors(platform::UsbSpeed::kHigh);
    descriptors.device[15] = 0x30;  // iProduct names a string the device does not have
    Plug({.descriptors = descriptors});
    RunOk([&] {
        Load();
        ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        const platform::RegistryValue* name =
            Value(EnumKeyPath(driver_test::kHardwareId), "FriendlyName");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->data, (std::vector<BYTE>{0, 0}));
        for (const GUID& category : categories_) {
            const std::string parameters = InterfaceKeyPath(category) + "\\Device Parameters";
            // The installation's name stays: the driver writes none.
            EXPECT_EQ(Text(Value(parameters, "FriendlyName")),
                      std::u16string(u"Brenlo Kaldrit Hi-Fi Sound\0", 27));
            EXPECT_NE(Value(InterfaceKeyPath(category), "SymbolicLink"), nullptr);
        }
        RemoveAndCheckPool();
    });
}

// The longest string a descriptor holds, 126 characters, fills the interfaces' 252
// bytes: the value gets its terminator after them.
TEST_F(AudioDeviceTest, TheLongestProductStringReachesTheInterfacesWholeAndTerminated) {
    sim::StringTable strings = dd::Descriptors(platform::UsbSpeed::kHigh).strings;
    std::u16string name;
    for (int i = 0; i < 126; ++i) name += static_cast<char16_t>(u'A' + i % 26);
    strings.Set(dd::kProductString, USB_LANGID_ENGLISH_US, name);
    Plug(usb_device_test::WithStrings(strings));
    RunOk([&] {
        Load();
        ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        for (const GUID& category : categories_) {
            EXPECT_EQ(
                Text(Value(InterfaceKeyPath(category) + "\\Device Parameters", "FriendlyName")),
                name + u'\0');
        }
        RemoveAndCheckPool();
    });
}

TEST_F(AudioDeviceTest, EveryHardwareIdWithAnEnumKeyGetsTheNameAndACategoryWithoutInterfacesNone) {
    Plug();
    RunOk([&] {
        // The first ID (with the revision) has no Enum key (not under either root); the
        // second has.
        categories_ = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
        Load();
        ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_NE(Value(EnumKeyPath(driver_test::kHardwareId), "FriendlyName"), nullptr);
        EXPECT_EQ(
            registry_.Find(registry_.machineHive(), EnumKeyPath(driver_test::kRevisionHardwareId)),
            nullptr);
        // The category had no interface when the driver wrote its values: the driver
        // wrote none there (the framework registers one afterwards, bare).
        EXPECT_EQ(registry_.Find(registry_.machineHive(),
                                 InterfaceKeyPath(KSCATEGORY_AUDIOCONTROL) + "\\Device Parameters"),
                  nullptr);
        EXPECT_NE(Value(InterfaceKeyPath(KSCATEGORY_CAPTURE), "SymbolicLink"), nullptr);
        RemoveAndCheckPool();
    });
}

// The audio function the pool cannot hold fails the start as every object of the
// driver does; the function is the second object start makes, after the USB device.
TEST_F(AudioDeviceTest, AFunctionThePoolCannotHoldFailsTheStartForLackOfResources) {
    Plug();
    RunOk([&] {
        Load();
        kernel_.pool().FailTag(kObjectTag, 1, 1);
        EXPECT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_INSUFFICIENT_RESOURCES));
        kernel_.pool().ClearFailures();
        EXPECT_EQ(Device()->GetUsbDevice(), nullptr);
        RemoveAndCheckPool();
    });
}

// Every allocation start makes with the driver's tags, or the framework's for the
// factory and its bag entries, fails once in turn.
TEST_F(AudioDeviceTest, AnAllocationFailureAnywhereInStartLeavesNothingAndALaterStartWorks) {
    for (ULONG tag : {kObjectTag, kBufferTag, PoolTag("KsOb"), PoolTag("KsBg")}) {
        for (std::uint64_t skip = 0;; ++skip) {
            SCOPED_TRACE(platform::TagName(tag) + " after " + std::to_string(skip));
            Plug();
            bool injected = false;
            RunOk([&] {
                Load();
                const std::uint64_t before = kernel_.pool().Counters(tag).failures;
                kernel_.pool().FailTag(tag, skip, 1);
                const NTSTATUS status = Pnp(IRP_MN_START_DEVICE).status;
                kernel_.pool().ClearFailures();
                injected = kernel_.pool().Counters(tag).failures != before;
                if (!NT_SUCCESS(status)) {
                    EXPECT_EQ(Device()->GetUsbDevice(), nullptr);
                    EXPECT_EQ(Device()->PnpState(), kPnpNeverStarted);
                    EXPECT_TRUE(ShutdownRegistered().empty());
                }
                if (Device()->PnpState() != kPnpStarted) {
                    EXPECT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
                }
                // One factory, the started one: a filter opens on it and answers.
                PVOID factory = KsGetFirstChild(ksDevice_);
                ASSERT_NE(factory, nullptr);
                EXPECT_EQ(KsGetNextSibling(factory), nullptr);
                FILE_OBJECT file;
                ASSERT_EQ(Nt(Open(&file).status), Nt(STATUS_SUCCESS));
                const KSPROPERTY latency = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY,
                                            KSPROPERTY_TYPE_GET};
                KSTIME time{};
                EXPECT_EQ(Nt(Property(&file, &latency, sizeof latency, &time, sizeof time).status),
                          Nt(STATUS_SUCCESS));
                EXPECT_EQ(Nt(Close(&file).status), Nt(STATUS_SUCCESS));
                RemoveAndCheckPool();
            });
            if (!injected) break;
        }
    }
}

}  // namespace
