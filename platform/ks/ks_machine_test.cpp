// The test filter driver loaded as Windows loads a KS driver: installed for the audio
// function's hardware ID, started by Plug and Play when a composite audio device is
// plugged, found by a user-mode process through SetupAPI under each category its
// factory registers, and surprise-removed at unplug while the process still holds the
// filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ks/ks.h"
#include "platform/ks/ks_object.h"
#include "platform/ks/ksuser.h"
#include "platform/ks/test_filter.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/interface_paths.h"
#include "platform/usb/testing/fake_audio_descriptors.h"
#include "platform/usb/testing/fake_bus_device.h"
#include "platform/win32/windows.h"

namespace platform::testing {
namespace {

// The hardware ID that InstallDriver binds the "kstest" service to; the interface paths checked
// below begin with it, with each backslash written as '#'.
constexpr const char* kAudioFunctionId = "USB\\VID_2E4A&PID_7A31&MI_01";
// The image name joins AddDriverImage to InstallDriver and shows up in the PnP log lines
// "DriverEntry kstest.sys: ..." and "unload kstest.sys".
constexpr const char* kImage = "kstest.sys";

// The entry point registered for the image hands the test filter's device descriptor to
// KsInitializeDriver and returns its status, which the first test expects to be logged as
// STATUS_SUCCESS.
NTSTATUS TestFilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return KsInitializeDriver(driver, registryPath, &TestFilterDriver::kDevice);
}

// What a client sends to create a pin on the render sink: the connection and a format
// header that fits its audio ranges.
struct alignas(8) PinCreate {
    // The format header sits directly after the connection, where a pin-create request carries it,
    // because only the connection's address is passed to KsCreatePin.
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
};

class KsOnMachineTest : public ::testing::Test {
  protected:
    // The log pointer is set before the machine runs anything, so every driver callback from
    // installation onward is recorded in log_.
    KsOnMachineTest() {
        TestFilterDriver::Log() = &log_;
        Ok(machine_.Run([&] {
            machine_.pnp().AddDriverImage(kImage, &TestFilterEntry);
            machine_.pnp().InstallDriver(kAudioFunctionId, "kstest", kImage);
        }));
    }
    // The destructor body runs before the members are destroyed, so callbacks made while the
    // machine shuts down and unplugs find no log pointer rather than a destroyed log_.
    ~KsOnMachineTest() override { TestFilterDriver::Log() = nullptr; }

    // ASSERT_TRUE inside this helper returns only from the helper, not from the test; on failure
    // it streams the outcome.
    static void Ok(const RunOutcome& outcome) { ASSERT_TRUE(outcome.Ok()) << outcome; }
    // Runs the body as client.exe, so the Win32 calls inside it act in that process's context.
    void User(std::function<void()> body) { Ok(machine_.RunIn(process_, std::move(body))); }

    // Walks a fixed shape of the device tree: the root's first child, that node's last child, then
    // its second child. The tests expect that node to be the audio function bound to kstest.
    DeviceNode& Audio() {
        return *machine_.pnp().Root().Children().at(0)->Children().back()->Children().at(1);
    }
    // Matches a whole PnP log line exactly, so a prefix or substring of the line does not count.
    bool Logged(const std::string& line) {
        const std::vector<std::string>& log = machine_.pnp().Log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // Returns the index of the first matching driver call, or -1 if there is none; comparing two
    // such indices tells the order of the calls.
    std::ptrdiff_t CallAt(const char* call) const {
        const auto found = std::find(log_.calls.begin(), log_.calls.end(), call);
        return found == log_.calls.end() ? -1 : found - log_.calls.begin();
    }

    // OPEN_EXISTING makes the open fail once the interface is gone, which the unplug test relies
    // on to get ERROR_FILE_NOT_FOUND.
    static HANDLE Open(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // Returns a Win32 error code instead of a BOOL, so an EXPECT_EQ against ERROR_SUCCESS shows
    // the failing code. The local is used when no count is wanted, because a synchronous
    // DeviceIoControl needs a non-null byte count.
    static DWORD Ioctl(HANDLE handle, ULONG code, const void* in, DWORD inBytes, void* out,
                       DWORD outBytes, DWORD* bytes = nullptr) {
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(handle, code, const_cast<void*>(in), inBytes, out, outBytes,
                                        bytes != nullptr ? bytes : &returned, nullptr);
        return ok ? ERROR_SUCCESS : GetLastError();
    }
    // The flags choose the direction: on a set the ULONG is read as input, and on a get the reply
    // is written into it.
    static DWORD FilterValue(HANDLE filter, ULONG flags, ULONG* value) {
        const KSPROPERTY request = {kTestPropertySet, kTestPropertyValue, flags};
        return Ioctl(filter, IOCTL_KS_PROPERTY, &request, sizeof request, value, sizeof *value);
    }

    // The device outlives the machine, whose end unplugs it.
    FakeBusDevice device_{UsbSpeed::kHigh, fake_audio::DeviceDescriptor(),
                          fake_audio::ConfigurationDescriptor()};
    // Declared after device_, so it is destroyed first, and its end unplugs a device that still
    // exists.
    Machine machine_;
    // Depends on machine_ being initialized first, which its declaration order guarantees.
    Process& process_ = machine_.NewProcess("client.exe");
    // Destroyed before machine_, after the destructor has already cleared the log pointer.
    TestDriverLog log_;
};

TEST_F(KsOnMachineTest, AProcessFindsTheBoundFilterByCategoryAndReachesEveryLevel) {
    // After the plug, the function must be started under kstest, its DriverEntry must have
    // succeeded, and the driver's Start callback must have run.
    Ok(machine_.PlugUsb(device_));
    ASSERT_EQ(Audio().State(), PnpState::kStarted);
    EXPECT_EQ(Audio().Service(), "kstest");
    EXPECT_TRUE(Logged("DriverEntry kstest.sys: STATUS_SUCCESS"));
    EXPECT_NE(CallAt("Start"), -1);

    User([&] {
        // One interface per category of the factory, on the audio function, with the
        // factory's reference string; none under a category it does not name.
        const std::vector<std::string> audio = InterfacePaths(KSCATEGORY_AUDIO);
        const std::vector<std::string> render = InterfacePaths(KSCATEGORY_RENDER);
        // An ASSERT inside the lambda ends only the lambda, and User then fails the test.
        ASSERT_EQ(audio.size(), 1u);
        ASSERT_EQ(render.size(), 1u);
        // Both interfaces sit on the same function, so only the category separates the two paths.
        EXPECT_NE(audio[0], render[0]);
        for (const std::string& path : {audio[0], render[0]}) {
            // rfind with position 0 is a starts-with test.
            EXPECT_EQ(path.rfind("\\\\?\\USB#VID_2E4A&PID_7A31&MI_01#", 0), 0u) << path;
            // The last seven characters are the reference string "\GLOBAL".
            EXPECT_EQ(path.substr(path.size() - 7), "\\GLOBAL") << path;
        }
        EXPECT_TRUE(InterfacePaths(KSCATEGORY_CAPTURE).empty());

        const HANDLE filter = Open(render[0]);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE) << GetLastError();
        // A second open makes a second filter instance, which the property checks below tell
        // apart.
        const HANDLE other = Open(audio[0]);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();

        // The filter's own property, per filter instance.
        ULONG value = 7;
        EXPECT_EQ(FilterValue(filter, KSPROPERTY_TYPE_SET, &value), ERROR_SUCCESS);
        value = 0;
        EXPECT_EQ(FilterValue(filter, KSPROPERTY_TYPE_GET, &value), ERROR_SUCCESS);
        EXPECT_EQ(value, 7u);
        // The other instance reads 0 while this one holds 7, so the value is kept per filter
        // instance and not per device.
        EXPECT_EQ(FilterValue(other, KSPROPERTY_TYPE_GET, &value), ERROR_SUCCESS);
        EXPECT_EQ(value, 0u);
        EXPECT_TRUE(CloseHandle(other));

        // The node's: the volume of one channel.
        KSNODEPROPERTY_AUDIO_CHANNEL channel = {{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                                  KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY},
                                                 0,
                                                 0},
                                                1,
                                                0};
        // KS volume levels are in 1/65536 dB, so -0x30000 is -3 dB.
        LONG level = -0x30000;
        EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &channel, sizeof channel, &level, sizeof level),
                  ERROR_SUCCESS);
        // Only the direction changes, so the get reads back the same node and channel that were
        // set.
        channel.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        level = 0;
        EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &channel, sizeof channel, &level, sizeof level),
                  ERROR_SUCCESS);
        EXPECT_EQ(level, -0x30000);

        // The pin's: a pin made on the render sink answers from its own table, and the
        // filter counts it.
        PinCreate request = {};
        request.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
        request.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
        request.connect.PinId = 0;
        request.connect.Priority = {KSPRIORITY_NORMAL, 1};
        // FormatSize counts just the 64-byte header, with no wave format after it; flags, sample
        // size and reserved are all zero.
        request.format = {sizeof(KSDATAFORMAT),
                          0,
                          0,
                          0,
                          KSDATAFORMAT_TYPE_AUDIO,
                          KSDATAFORMAT_SUBTYPE_PCM,
                          KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
        HANDLE pin = INVALID_HANDLE_VALUE;
        // Pin 0 is the render sink, and the connection's Interface, Medium and Priority are all
        // the standard values.
        ASSERT_EQ(KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin),
                  ERROR_SUCCESS);
        const KSPROPERTY latency = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY,
                                    KSPROPERTY_TYPE_GET};
        KSTIME time = {};
        DWORD bytes = 0;
        EXPECT_EQ(
            Ioctl(pin, IOCTL_KS_PROPERTY, &latency, sizeof latency, &time, sizeof time, &bytes),
            ERROR_SUCCESS);
        // The whole 16-byte KSTIME is reported as returned.
        EXPECT_EQ(bytes, sizeof time);
        EXPECT_EQ(time.Denominator, 1u);
        // The pin-instance count is a filter property, indexed by pin id 0.
        const KSP_PIN instances = {
            {KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET}, 0, 0};
        KSPIN_CINSTANCES count = {};
        EXPECT_EQ(
            Ioctl(filter, IOCTL_KS_PROPERTY, &instances, sizeof instances, &count, sizeof count),
            ERROR_SUCCESS);
        // One instance is counted while the pin handle is still open; the handle is closed right
        // after.
        EXPECT_EQ(count.CurrentCount, 1u);
        EXPECT_TRUE(CloseHandle(pin));

        // The node's control-change event: signalled while enabled, no longer after.
        const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        KSEVENTDATA data = {};
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = event;
        const KSE_NODE enable = {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                  KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                                 0,
                                 0};
        // The test's fire property takes the node id as its data. The const_cast only satisfies
        // Ioctl's non-const out parameter, since a set reads the buffer.
        const KSPROPERTY fire = {kTestPropertySet, kTestPropertyFire, KSPROPERTY_TYPE_SET};
        const ULONG node = 0;
        ASSERT_EQ(Ioctl(filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data, sizeof data),
                  ERROR_SUCCESS);
        EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &fire, sizeof fire, const_cast<ULONG*>(&node),
                        sizeof node),
                  ERROR_SUCCESS);
        // The wait has a zero timeout and consumes the signal, so the later timeout shows that the
        // second fire signalled nothing.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        // Disabling takes the same KSEVENTDATA that enabled the event.
        EXPECT_EQ(Ioctl(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0),
                  ERROR_SUCCESS);
        EXPECT_EQ(Ioctl(filter, IOCTL_KS_PROPERTY, &fire, sizeof fire, const_cast<ULONG*>(&node),
                        sizeof node),
                  ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_TRUE(CloseHandle(filter));
    });
    // The event was removed once in total, so closing the filter after the disable did not remove
    // it again.
    EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "RemoveEvent"), 1);
}

TEST_F(KsOnMachineTest, UnplugWithTheFilterOpenRemovesOnlyAfterTheCloseAndLeavesNoPool) {
    Ok(machine_.PlugUsb(device_));
    // The instance path is taken while the node is still in the tree, before the unplug.
    const std::string instance = Audio().InstancePath();
    std::string path;
    // Declared outside the lambdas so the handle carries across the two User bodies.
    HANDLE filter = INVALID_HANDLE_VALUE;
    User([&] {
        const std::vector<std::string> paths = InterfacePaths(KSCATEGORY_RENDER);
        ASSERT_EQ(paths.size(), 1u);
        path = paths[0];
        filter = Open(path);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        ULONG value = 5;
        EXPECT_EQ(FilterValue(filter, KSPROPERTY_TYPE_SET, &value), ERROR_SUCCESS);
    });

    // The surprise removal must reach the driver, but Remove must not run while the handle is
    // still open.
    Ok(machine_.Unplug());
    EXPECT_TRUE(Logged("IRP_MN_SURPRISE_REMOVAL " + instance + ": STATUS_SUCCESS"));
    EXPECT_NE(CallAt("SurpriseRemoval"), -1);
    EXPECT_EQ(CallAt("Remove"), -1) << "the filter is still open";
    User([&] {
        // Gone for a new client; the open filter still answers from what it holds.
        EXPECT_TRUE(InterfacePaths(KSCATEGORY_RENDER).empty());
        EXPECT_TRUE(InterfacePaths(KSCATEGORY_AUDIO).empty());
        // The interface is gone, so a fresh open fails even though the old handle lives.
        EXPECT_EQ(Open(path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        ULONG value = 0;
        // The open instance still returns the 5 set before the unplug.
        EXPECT_EQ(FilterValue(filter, KSPROPERTY_TYPE_GET, &value), ERROR_SUCCESS);
        EXPECT_EQ(value, 5u);
        // This closes the last handle, which lets the held-back removal go ahead.
        EXPECT_TRUE(CloseHandle(filter));
    });
    // Runs the work the close queued, without moving time forward; the removal checks below depend
    // on it.
    Ok(machine_.Advance(0));

    EXPECT_TRUE(Logged("IRP_MN_REMOVE_DEVICE " + instance + ": STATUS_SUCCESS"));
    const std::ptrdiff_t closed = CallAt("FreeFilterContext");
    const std::ptrdiff_t removed = CallAt("Remove");
    ASSERT_NE(closed, -1);
    ASSERT_NE(removed, -1);
    // The filter context is freed before the driver's Remove runs.
    EXPECT_LT(closed, removed);
    EXPECT_EQ(log_.calls.back(), "FreeDeviceContext");
    EXPECT_EQ(machine_.pnp().Log().back(), "unload kstest.sys");
    // With everything torn down, neither the test filter's tag nor the KS object tag may still
    // have blocks outstanding.
    auto& pool = machine_.kernel().pool();
    EXPECT_EQ(pool.Counters(kTestFilterTag).blocksOutstanding() +
                  pool.Counters(ks::kObjectTag).blocksOutstanding(),
              0u)
        << pool.LeakReport();
}

}  // namespace
}  // namespace platform::testing
