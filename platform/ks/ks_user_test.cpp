// The test filter seen from a user-mode process: opened with CreateFile on its device's
// link and reference string, asked for properties and events with DeviceIoControl,
// synchronously and overlapped, with the Win32 errors the statuses map to.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ks/ks.h"
#include "platform/ks/ks_object.h"
#include "platform/ks/test_filter.h"
#include "platform/ks/test_irp.h"
#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace platform::testing {
namespace {

// Serves every major function of the bus driver, so each IRP the filter passes down to the bus
// device succeeds at once.
NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The filter driver on a named device with the link "\??\KsTest", started.
class KsUserTest : public ::testing::Test {
  protected:
    KsUserTest() {
        TestFilterDriver::Log() = &log_;
        for (PDRIVER_DISPATCH& entry : bus_.MajorFunction) entry = CompleteAtOnce;
        Kernel([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\KsTestBus");
            ASSERT_EQ(Nt(IoCreateDevice(&bus_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_)),
                      Nt(STATUS_SUCCESS));
            // A device created outside DriverEntry keeps this flag until its creator clears it, so
            // it is cleared before AddDevice attaches to it.
            pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\??\\KsTest");
            ASSERT_EQ(Nt(IoCreateSymbolicLink(&link, &name)), Nt(STATUS_SUCCESS));
            ASSERT_EQ(Nt(KsInitializeDriver(&driver_, nullptr, &TestFilterDriver::kDevice)),
                      Nt(STATUS_SUCCESS));
            ASSERT_EQ(Nt(driver_.DriverExtension->AddDevice(&driver_, pdo_)), Nt(STATUS_SUCCESS));
            ASSERT_EQ(Nt(SendPnp(pdo_->AttachedDevice, IRP_MN_START_DEVICE).status),
                      Nt(STATUS_SUCCESS));
        });
    }
    ~KsUserTest() override {
        TestFilterDriver::Log() = nullptr;
        // On a faulted scheduler no more kernel code runs, so teardown and the leak check are
        // skipped.
        if (machine_.scheduler().IsFaulted()) return;
        Kernel([&] {
            // A test may already have removed the filter's device; REMOVE is sent only while it is
            // still attached.
            if (pdo_->AttachedDevice != nullptr) {
                EXPECT_EQ(Nt(SendPnp(pdo_->AttachedDevice, IRP_MN_REMOVE_DEVICE).status),
                          Nt(STATUS_SUCCESS));
            }
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\??\\KsTest");
            EXPECT_EQ(Nt(IoDeleteSymbolicLink(&link)), Nt(STATUS_SUCCESS));
            IoDeleteDevice(pdo_);
        });
        // With the device, link and bus device gone, every pool block must have been freed;
        // LeakReport says which were not.
        EXPECT_EQ(machine_.kernel().pool().BlocksOutstanding(), 0u)
            << machine_.kernel().pool().LeakReport();
    }

    // Kernel runs `body` in kernel context, User runs it inside `process_`; either fails the test
    // if the run does not end cleanly.
    void Kernel(std::function<void()> body) {
        const RunOutcome outcome = machine_.Run(std::move(body), "kernel");
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    void User(std::function<void()> body) {
        const RunOutcome outcome = machine_.RunIn(process_, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }

    static HANDLE OpenFilter(DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        // The path is the link followed by the reference string GLOBAL; the open fails for any
        // other reference string.
        return CreateFileA("\\\\.\\KsTest\\GLOBAL", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }

    Machine machine_;
    // `process_` is initialised from `machine_`, which must stay declared first so that it is
    // constructed first.
    Process& process_ = machine_.NewProcess("client.exe");
    TestDriverLog log_;
    DRIVER_OBJECT bus_;
    DRIVER_OBJECT driver_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(KsUserTest, AProcessOpensTheFilterOnItsReferenceStringOnly) {
    User([&] {
        const HANDLE wrong = CreateFileA("\\\\.\\KsTest\\OTHER", GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(wrong, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        const HANDLE filter = OpenFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(filter));
    });
    // Exactly one FreeFilterContext shows that the refused open made no filter; the one from the
    // closed handle is the only one.
    EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "FreeFilterContext"), 1);
}

TEST_F(KsUserTest, PropertyOutcomesReachTheProcessAsWin32Errors) {
    struct Case {
        const char* what;
        KSP_PIN request;
        DWORD requestLength;
        DWORD output;
        BOOL ok;
        DWORD error;
        DWORD bytes;
    };
    // `ranges` asks about pin 0 and `flow` about pin 1; each is a 32-byte KSP_PIN, which is why
    // most cases pass 32.
    const KSP_PIN ranges = {
        {KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, 0, 0};
    const KSP_PIN flow = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET}, 1, 0};
    // A zero-byte output asks for the size (184, with ERROR_MORE_DATA); 100 is below that, so
    // nothing is copied. 20 bytes is less than the 24 of a KSPROPERTY. The intersection request
    // carries no data ranges after its 32 bytes.
    const Case cases[] = {
        {"an answer", flow, 32, 4, TRUE, ERROR_SUCCESS, 4},
        {"a size query", ranges, 32, 0, FALSE, ERROR_MORE_DATA, 184},
        {"a buffer too small", ranges, 32, 100, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
        {"a request shorter than a KSPROPERTY", flow, 20, 4, FALSE, ERROR_INVALID_USER_BUFFER, 0},
        {"an unknown set",
         {{GUID_NULL, 0, KSPROPERTY_TYPE_GET}, 0, 0},
         32,
         4,
         FALSE,
         ERROR_NOT_FOUND,
         0},
        {"a pin the filter lacks", {flow.Property, 9, 0}, 32, 4, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"an intersection without the client's ranges",
         {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 1, 0},
         32,
         64,
         FALSE,
         ERROR_INVALID_USER_BUFFER,
         0},
    };
    User([&] {
        const HANDLE filter = OpenFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        for (const Case& c : cases) {
            std::vector<UCHAR> out(c.output);
            // Seeding 99 proves that the byte count is written on every outcome, 0 on each failure
            // included; clearing the last error keeps a stale code from passing the success case.
            DWORD bytes = 99;
            SetLastError(ERROR_SUCCESS);
            const BOOL ok = DeviceIoControl(
                filter, IOCTL_KS_PROPERTY, const_cast<KSP_PIN*>(&c.request), c.requestLength,
                out.empty() ? nullptr : out.data(), c.output, &bytes, nullptr);
            EXPECT_EQ(ok, c.ok) << c.what;
            EXPECT_EQ(GetLastError(), c.ok ? ERROR_SUCCESS : c.error) << c.what;
            EXPECT_EQ(bytes, c.bytes) << c.what;
        }
        EXPECT_TRUE(CloseHandle(filter));
    });
}

TEST_F(KsUserTest, AnOverlappedPropertyRequestEndsThroughItsEvent) {
    User([&] {
        const HANDLE filter = OpenFilter(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const KSPROPERTY request = {KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                    KSPROPERTY_TYPE_GET};
        UCHAR out[64] = {};
        DWORD bytes = 0;
        const BOOL ok =
            DeviceIoControl(filter, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&request),
                            sizeof request, out, sizeof out, &bytes, &overlapped);
        // Both a synchronous result and ERROR_IO_PENDING are accepted; either way the event must
        // be signalled before GetOverlappedResult, which is called without waiting.
        EXPECT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(GetOverlappedResult(filter, &overlapped, &bytes, FALSE));
        // 8 bytes of KSMULTIPLE_ITEM header (its Size and Count) followed by one 16-byte node
        // GUID, read from offset 8.
        EXPECT_EQ(bytes, 8u + 16u);
        GUID node;
        std::memcpy(&node, out + 8, sizeof node);
        EXPECT_EQ(node, KSNODETYPE_VOLUME);
        EXPECT_TRUE(CloseHandle(overlapped.hEvent));
        EXPECT_TRUE(CloseHandle(filter));
    });
}

TEST_F(KsUserTest, AProcessEventIsSignalledUntilDisabledAndGoesWithTheHandle) {
    User([&] {
        const HANDLE filter = OpenFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        // The event resets automatically, so each zero-timeout wait consumes a signal and cannot
        // be satisfied by an earlier fire.
        const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        KSEVENTDATA data = {};
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = event;
        // Enables the control-change event on node 0 of the topology; `data` goes as the output
        // buffer, and the same KSEVENTDATA is later passed as input to disable it.
        KSE_NODE enable = {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                            KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                           0,
                           0};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data,
                                    sizeof data, &bytes, nullptr));
        // Firing is a SET of the test property whose data is the node number, 0 here, the node the
        // event was enabled on.
        const auto fire = [&] {
            const KSPROPERTY request = {kTestPropertySet, kTestPropertyFire, KSPROPERTY_TYPE_SET};
            ULONG node = 0;
            EXPECT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY,
                                        const_cast<KSPROPERTY*>(&request), sizeof request, &node,
                                        sizeof node, &bytes, nullptr));
        };
        fire();
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0,
                                    &bytes, nullptr));
        fire();
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // The event is already disabled, so a second disable finds nothing to remove and fails
        // with ERROR_GEN_FAILURE.
        EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0,
                                     &bytes, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);

        // A handle that names no event is refused; an event left enabled goes with the
        // filter's handle, and the client's event outlives it.
        KSEVENTDATA bogus = data;
        // A handle to the filter is not an event handle, so the enable is refused with
        // ERROR_INVALID_HANDLE.
        bogus.EventHandle.Event = filter;
        EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &bogus,
                                     sizeof bogus, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data,
                                    sizeof data, &bytes, nullptr));
        EXPECT_TRUE(CloseHandle(filter));
        // SetEvent succeeding after the filter's handle is closed shows the client's event is
        // still valid.
        EXPECT_TRUE(SetEvent(event));
        EXPECT_TRUE(CloseHandle(event));
    });
    // Two RemoveEvent calls: one from the explicit disable, one for the event still enabled when
    // the filter's handle closed.
    EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "RemoveEvent"), 2);
}

}  // namespace
}  // namespace platform::testing
