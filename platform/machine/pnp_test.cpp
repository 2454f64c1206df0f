// The machine plugs a composite audio device: Plug and Play builds its tree, binds the
// loopback driver by hardware ID, and a user-mode process finds the driver's interface
// through SetupAPI and talks to it; sleep, resume, shutdown and unplug send what
// Windows sends, and the driver unloads with no pool left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io/wdm.h"
#include "platform/machine/loopback_driver.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"
#include "platform/usb/testing/fake_audio_descriptors.h"
#include "platform/usb/testing/fake_bus_device.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// The hardware ID of the composite device's second interface (MI_01). The fixture installs the
// loopback driver for this ID alone, so the MI_00 interface gets no driver.
constexpr const char* kAudioFunctionId = "USB\\VID_2E4A&PID_7A31&MI_01";

class PnpTest : public ::testing::Test {
  protected:
    PnpTest() {
        // Installation is done in a run of its own before any test plugs the device, so the first
        // plug already finds a driver bound to the ID.
        Ok(machine_.Run([&] { loopback::Install(machine_.pnp(), kAudioFunctionId); }));
    }

    // ASSERT_TRUE in a helper returns only from the helper, so a failed outcome is recorded but
    // the test goes on.
    static void Ok(const RunOutcome& outcome) { ASSERT_TRUE(outcome.Ok()) << outcome; }
    // Runs `body` in client.exe rather than as kernel code, so the Win32 and SetupAPI calls it
    // makes act for that process.
    void User(std::function<void()> body) { Ok(machine_.RunIn(process_, std::move(body))); }

    // The loopback driver's trace since the last call.
    std::vector<std::string> DriverSaw() {
        std::vector<std::string> lines;
        const auto& all = machine_.trace().Lines();
        // seen_ persists across calls, so each call returns only the lines added since the
        // previous call.
        for (; seen_ < all.size(); ++seen_) {
            const std::size_t at = all[seen_].find("loopback: ");
            // The 10 characters skipped are the length of "loopback: ", which leaves text such as
            // "IRP_MN_START_DEVICE".
            if (at != std::string::npos) lines.push_back(all[seen_].substr(at + 10));
        }
        return lines;
    }

    // The device path of every present loopback interface, found as a program does.
    static std::vector<std::string> FindInterfaces() {
        std::vector<std::string> paths;
        // DIGCF_PRESENT limits the set to interfaces of devices present now, which is why the list
        // is empty after the unplug.
        HDEVINFO set = SetupDiGetClassDevs(&loopback::kInterfaceGuid, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA data{sizeof data};
        // Enumeration runs until the call fails. The check after the loop expects that failure to
        // be ERROR_NO_MORE_ITEMS.
        for (DWORD i = 0;
             SetupDiEnumDeviceInterfaces(set, nullptr, &loopback::kInterfaceGuid, i, &data); ++i) {
            DWORD needed = 0;
            // The usual two-call pattern: the first call, with no buffer, fails with
            // ERROR_INSUFFICIENT_BUFFER and puts the required size in `needed`.
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            std::vector<char> buffer(needed);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            // cbSize is the size of the fixed struct, not of the buffer. The buffer also holds the
            // variable-length path that follows the struct.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            EXPECT_TRUE(
                SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr));
            // Every interface that is found is expected to be enabled.
            EXPECT_EQ(data.Flags, SPINT_ACTIVE);
            paths.push_back(detail->DevicePath);
        }
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return paths;
    }

    // The device outlives the machine, whose end unplugs it.
    FakeBusDevice device_{UsbSpeed::kHigh, testing::fake_audio::DeviceDescriptor(),
                          testing::fake_audio::ConfigurationDescriptor()};
    Machine machine_;
    // Every User() body runs in this one process, so handles opened in one body stay valid in the
    // next.
    Process& process_ = machine_.NewProcess("client.exe");
    // Index in the trace of the first line that DriverSaw has not yet read.
    std::size_t seen_ = 0;
};

TEST_F(PnpTest, PlugBuildsTheTreeAndStartsTheDriverBoundByHardwareId) {
    Ok(machine_.PlugUsb(device_));
    // The root's first child is taken as the host controller, and the composite device is its only
    // child.
    const DeviceNode& controller = *machine_.pnp().Root().Children().at(0);
    ASSERT_EQ(controller.Children().size(), 1u);
    const DeviceNode& composite = *controller.Children()[0];
    // Hardware IDs run from most to least specific: the ID with the revision comes first, then the
    // ID without it.
    EXPECT_EQ(composite.HardwareIds(), (std::vector<std::string>{"USB\\VID_2E4A&PID_7A31&REV_0100",
                                                                 "USB\\VID_2E4A&PID_7A31"}));
    // Only the prefix of the instance path is checked: the device ID, then "5&".
    EXPECT_EQ(composite.InstancePath().rfind("USB\\VID_2E4A&PID_7A31\\5&", 0), 0u);
    ASSERT_EQ(composite.Children().size(), 2u) << "the HID interface and the audio function";
    const DeviceNode& hid = *composite.Children()[0];
    const DeviceNode& audio = *composite.Children()[1];
    EXPECT_EQ(hid.HardwareIds().at(1), "USB\\VID_2E4A&PID_7A31&MI_00");
    // The node was enumerated but never started, because no installed driver matches its IDs.
    EXPECT_EQ(hid.State(), PnpState::kAdded) << "no driver is installed for it";
    EXPECT_EQ(audio.HardwareIds(), (std::vector<std::string>{
                                       "USB\\VID_2E4A&PID_7A31&REV_0100&MI_01", kAudioFunctionId}));
    EXPECT_EQ(audio.InstancePath().rfind(std::string(kAudioFunctionId) + "\\6&", 0), 0u);
    EXPECT_EQ(audio.State(), PnpState::kStarted);
    EXPECT_EQ(audio.Service(), "kalloop");
    // The driver's first requests: its capabilities are queried before it is started.
    EXPECT_EQ(DriverSaw(),
              (std::vector<std::string>{"IRP_MN_QUERY_CAPABILITIES", "IRP_MN_START_DEVICE"}));

    // What an INF installation and the first plug leave in the registry.
    Registry& registry = machine_.registry();
    // The Enum key under the instance path holds Service and HardwareID, and Services\kalloop is
    // the service key of the installed driver.
    auto enumKey = registry.Find(registry.machineHive(),
                                 "SYSTEM\\CurrentControlSet\\Enum\\" + audio.InstancePath());
    ASSERT_NE(enumKey, nullptr);
    EXPECT_NE(enumKey->FindValue("Service"), nullptr);
    EXPECT_NE(enumKey->FindValue("HardwareID"), nullptr);
    EXPECT_NE(registry.Find(registry.machineHive(), "SYSTEM\\CurrentControlSet\\Services\\kalloop"),
              nullptr);
}

TEST_F(PnpTest, AProcessFindsTheDriverThroughSetupApiAndTalksToIt) {
    std::vector<std::string> changes;
    // The subscription is made before the plug so that the arrival is seen.
    Ok(machine_.Run([&] {
        SubscribeDeviceInterfaceChanges([&](const DeviceInterfaceChange& change) {
            changes.push_back((change.arrival ? "arrival " : "removal ") + change.devicePath);
        });
    }));
    Ok(machine_.PlugUsb(device_));
    // Discards the plug-time lines, so the next check sees only the requests this test sends.
    DriverSaw();
    std::string path;
    // These are declared outside User so that the handles, the event and the OVERLAPPED survive
    // into later User bodies and across the unplug.
    HANDLE synchronous = nullptr;
    HANDLE overlappedFile = nullptr;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    char held[8] = {};
    User([&] {
        const std::vector<std::string> paths = FindInterfaces();
        ASSERT_EQ(paths.size(), 1u);
        path = paths[0];
        // The device path starts with \\?\, then the instance path with # in place of backslashes,
        // followed by the interface GUID and "\GLOBAL".
        EXPECT_EQ(path.rfind("\\\\?\\USB#VID_2E4A&PID_7A31&MI_01#6&", 0), 0u) << path;
        EXPECT_NE(path.find("#{5f0b6c1e-7a31-4e2a-9c4d-2e4a7a31100b}\\GLOBAL"), std::string::npos)
            << path;

        // Two handles, one synchronous and one overlapped, so that both I/O paths through the
        // driver are exercised.
        synchronous = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        overlappedFile = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(synchronous, INVALID_HANDLE_VALUE);
        ASSERT_NE(overlappedFile, INVALID_HANDLE_VALUE);

        char out[4] = {};
        DWORD bytes = 0;
        // The echo reverses its input: "abcd" comes back as "dcba", with bytes set to 4.
        EXPECT_TRUE(DeviceIoControl(synchronous, loopback::IOCTL_LOOPBACK_ECHO_BUFFERED,
                                    const_cast<char*>("abcd"), 4, out, 4, &bytes, nullptr));
        EXPECT_EQ(std::string(out, bytes), "dcba");
        // The same echo with neither-buffered transfer. The output buffer is larger than the 3
        // bytes returned, and bytes reports 3.
        EXPECT_TRUE(DeviceIoControl(synchronous, loopback::IOCTL_LOOPBACK_ECHO_NEITHER,
                                    const_cast<char*>("xyz"), 3, out, 4, &bytes, nullptr));
        EXPECT_EQ(std::string(out, bytes), "zyx");

        // Overlapped, in both methods: one completes at once, one is held.
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        overlapped.hEvent = event;
        // This request completes before the call returns, even on the overlapped handle, so
        // DeviceIoControl gives TRUE and fills bytes.
        EXPECT_TRUE(DeviceIoControl(overlappedFile, loopback::IOCTL_LOOPBACK_ECHO_NEITHER,
                                    const_cast<char*>("12"), 2, out, 4, &bytes, &overlapped));
        EXPECT_EQ(std::string(out, bytes), "21");
        // HOLD leaves the request pending, so the call fails with ERROR_IO_PENDING. It ends only
        // when RELEASE arrives on the other handle.
        EXPECT_FALSE(DeviceIoControl(overlappedFile, loopback::IOCTL_LOOPBACK_HOLD, nullptr, 0,
                                     held, sizeof held, &bytes, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_TRUE(DeviceIoControl(synchronous, loopback::IOCTL_LOOPBACK_RELEASE, nullptr, 0,
                                    nullptr, 0, &bytes, nullptr));
        // With bWait TRUE the call blocks on the event until the held request completes with
        // "done" in held.
        EXPECT_TRUE(GetOverlappedResult(overlappedFile, &overlapped, &bytes, TRUE));
        EXPECT_EQ(std::string(held, bytes), "done");
        // One more held across the unplug.
        EXPECT_FALSE(DeviceIoControl(overlappedFile, loopback::IOCTL_LOOPBACK_HOLD, nullptr, 0,
                                     held, sizeof held, &bytes, &overlapped));
    });
    // Two creates with the file name \GLOBAL, one for each handle, then each IOCTL in the order it
    // was issued, tagged with its transfer method.
    EXPECT_EQ(DriverSaw(), (std::vector<std::string>{
                               "IRP_MJ_CREATE '\\GLOBAL'", "IRP_MJ_CREATE '\\GLOBAL'",
                               "IRP_MJ_DEVICE_CONTROL buffered", "IRP_MJ_DEVICE_CONTROL neither",
                               "IRP_MJ_DEVICE_CONTROL neither", "IRP_MJ_DEVICE_CONTROL hold",
                               "IRP_MJ_DEVICE_CONTROL release", "IRP_MJ_DEVICE_CONTROL hold"}));

    // Sleep, resume and shutdown each deliver one request.
    Ok(machine_.Sleep());
    Ok(machine_.Resume());
    Ok(machine_.Shutdown());
    Ok(machine_.Run([&] {
        // The same node as `audio` in the first test: the controller's composite device, then its
        // second child.
        DeviceNode& audio = *machine_.pnp().Root().Children()[0]->Children()[0]->Children()[1];
        // A rebalance stops and restarts the device, and a cancelled query-remove leaves it
        // started.
        machine_.pnp().Rebalance(audio);
        machine_.pnp().QueryRemoveCancelled(audio);
    }));
    EXPECT_EQ(DriverSaw(),
              (std::vector<std::string>{
                  "IRP_MN_SET_POWER D3", "IRP_MN_SET_POWER D0", "IRP_MJ_SHUTDOWN",
                  "IRP_MN_QUERY_STOP_DEVICE", "IRP_MN_STOP_DEVICE", "IRP_MN_START_DEVICE",
                  "IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_CANCEL_REMOVE_DEVICE"}));

    // Unplugged with two handles open: surprise removal now, remove after the last close.
    Ok(machine_.Unplug());
    // Only surprise removal arrives now. The remove request waits because two handles are still
    // open.
    EXPECT_EQ(DriverSaw(), std::vector<std::string>{"IRP_MN_SURPRISE_REMOVAL"});
    User([&] {
        EXPECT_FALSE(GetOverlappedResult(overlappedFile, &overlapped, nullptr, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << "the held request ends";
        // After the surprise removal the interface is gone, so neither enumeration nor an open by
        // path finds it.
        EXPECT_TRUE(FindInterfaces().empty());
        EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        // Closing this handle sends cleanup and close, and the remaining handle still holds off
        // the removal.
        EXPECT_TRUE(CloseHandle(synchronous));
    });
    EXPECT_EQ(DriverSaw(), (std::vector<std::string>{"IRP_MJ_CLEANUP", "IRP_MJ_CLOSE"}));
    User([&] {
        // The last handle closes, which sends its cleanup and close and lets the pending removal
        // go ahead.
        EXPECT_TRUE(CloseHandle(overlappedFile));
        EXPECT_TRUE(CloseHandle(event));
    });
    // The removal runs on the Plug and Play manager's own thread, after the close.
    Ok(machine_.Advance(0));
    // Advance(0) runs the work already due without moving time. Here that is the removal thread:
    // the remove request, then the driver's unload.
    EXPECT_EQ(DriverSaw(), (std::vector<std::string>{"IRP_MJ_CLEANUP", "IRP_MJ_CLOSE",
                                                     "IRP_MN_REMOVE_DEVICE", "unload"}));
    // No pool under the driver's tag is outstanding after the unload.
    EXPECT_EQ(machine_.kernel().pool().Counters(loopback::kPoolTag).blocksOutstanding(), 0u);
    EXPECT_EQ(machine_.UsbHost(), nullptr);
    // Exactly one arrival and one removal, both for the path found earlier.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], "arrival " + path);
    EXPECT_EQ(changes[1], "removal " + path);
}

// A driver that forgets the pool it took at AddDevice.
NTSTATUS LeakyPnp(PDEVICE_OBJECT device, PIRP irp) {
    // The device extension holds only the lower device pointer that LeakyAddDevice stored.
    auto* lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Every PnP request is passed down unchanged. On remove, the device is detached and deleted
    // only after the lower driver has seen the request.
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS LeakyAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    // The extension is sized for one pointer: the device below in the stack.
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Clearing DO_DEVICE_INITIALIZING lets the I/O manager send requests to the new device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    (void)ExAllocatePoolWithTag(NonPagedPoolNx, 24, PoolTag("Leak"));
    return STATUS_SUCCESS;
}

NTSTATUS LeakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = LeakyAddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = LeakyPnp;
    return STATUS_SUCCESS;
}

TEST_F(PnpTest, TheVerifierNamesThePoolADriverLeftAtUnload) {
    Ok(machine_.Run([&] {
        // Binds leaky.sys to the MI_00 interface, which otherwise has no driver, so the loopback
        // driver's MI_01 binding is left as it is.
        machine_.pnp().AddDriverImage("leaky.sys", &LeakyEntry);
        machine_.pnp().InstallDriver("USB\\VID_2E4A&PID_7A31&MI_00", "leaky", "leaky.sys");
    }));
    Ok(machine_.PlugUsb(device_));
    // The unplug removes the device and unloads leaky.sys. The leftover block turns the outcome
    // into a fault whose report names the driver, the count, the tag, the pool type and the size.
    const RunOutcome outcome = machine_.Unplug();
    EXPECT_EQ(outcome.end, RunEnd::kFault);
    EXPECT_NE(outcome.report.find("leaky.sys unloaded with 1 block(s) outstanding"),
              std::string::npos)
        << outcome;
    EXPECT_NE(outcome.report.find("tag 'Leak' non-paged 24 bytes"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace platform
