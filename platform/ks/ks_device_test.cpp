// The device as PnP moves it, filter factories and filters, object bags and KsEdit.
#include <gtest/gtest.h>

#include "platform/ks/ks_test_fixture.h"

namespace platform::testing {
namespace {

using Calls = std::vector<std::string>;

TEST_F(KsTest, PnpRequestsReachTheDeviceDispatchInOrderAndRemovalFreesTheDeviceBag) {
    RunOnDevice([&] {
        EXPECT_TRUE(device_->Started);
        EXPECT_NE(device_->Context, nullptr);
        EXPECT_EQ(device_->NextDeviceObject, bus_.device());
        // The bus device belongs to another driver, so no KSDEVICE is found for it.
        EXPECT_EQ(KsGetDeviceForDeviceObject(bus_.device()), nullptr);

        DEVICE_CAPABILITIES capabilities = {};
        EXPECT_EQ(Nt(Pnp(IRP_MN_QUERY_CAPABILITIES, &capabilities).status), Nt(STATUS_SUCCESS));
        // The bus filled the capabilities first; the value checked here is the one the test
        // driver's QueryCapabilities leaves after it.
        EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
        EXPECT_EQ(Nt(Pnp(IRP_MN_QUERY_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_CANCEL_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_QUERY_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_FALSE(device_->Started);
        EXPECT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_QUERY_REMOVE_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_CANCEL_REMOVE_DEVICE).status), Nt(STATUS_SUCCESS));
        // Removed while started: stopped on the way.
        Remove();
        // The second QueryStop is followed by Stop without a CancelStop. Stop comes before Remove
        // because the device was started when it was removed, and the driver's context is freed
        // last, with the bag.
        EXPECT_EQ(log_.calls,
                  (Calls{"Add", "Start", "PostStart", "QueryCapabilities", "QueryStop",
                         "CancelStop", "QueryStop", "Stop", "Start", "PostStart", "QueryRemove",
                         "CancelRemove", "Stop", "Remove", "FreeDeviceContext"}));
        // Every request went on down to the bus.
        EXPECT_EQ(bus_.received.size(), 10u);
    });
}

TEST_F(KsTest, AFilterOpensOnlyOnItsReferenceStringOfAStartedDevice) {
    RunOnDevice([&] {
        FILE_OBJECT file;
        // Matching the reference string ignores case: global and GLOBAL both open a filter, while
        // OTHER is not found.
        EXPECT_EQ(Nt(Open(&file, u"\\OTHER").status), Nt(STATUS_OBJECT_NAME_NOT_FOUND));
        EXPECT_EQ(Nt(Open(&file, u"\\global").status), Nt(STATUS_SUCCESS));
        FILE_OBJECT second;
        EXPECT_EQ(Nt(Open(&second, u"\\GLOBAL").status), Nt(STATUS_SUCCESS));

        // The device mutex is held so the child lists cannot change during the walk.
        KsAcquireDevice(device_);
        auto* factory = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device_));
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(KsGetNextSibling(factory), nullptr);
        EXPECT_EQ(factory->Context, device_->Context);
        auto* first = static_cast<PKSFILTER>(KsGetFirstChild(factory));
        ASSERT_NE(first, nullptr);
        auto* next = static_cast<PKSFILTER>(KsGetNextSibling(first));
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(KsGetNextSibling(next), nullptr);
        EXPECT_EQ(KsFilterGetParentFilterFactory(first), factory);
        EXPECT_EQ(KsGetDevice(first), device_);
        EXPECT_EQ(KsFilterGetChildPinCount(first, 0), 0u);
        KsReleaseDevice(device_);

        EXPECT_EQ(Nt(Close(&file).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Close(&second).status), Nt(STATUS_SUCCESS));
        // Opening and closing filters calls only the filter callbacks; no device callback runs.
        EXPECT_EQ(log_.calls, (Calls{"Add", "Start", "PostStart", "FilterCreate", "FilterCreate",
                                     "FreeFilterContext", "FreeFilterContext"}));

        EXPECT_EQ(Nt(Pnp(IRP_MN_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        // Once stopped, the device refuses new opens as not ready.
        EXPECT_EQ(Nt(Open(&file, u"\\GLOBAL").status), Nt(STATUS_DEVICE_NOT_READY));
    });
}

TEST_F(KsTest, AFilterWhoseCreateFailsLeavesNothingBehind) {
    RunOnDevice([&] {
        log_.createStatus = STATUS_INSUFFICIENT_RESOURCES;
        FILE_OBJECT file;
        EXPECT_EQ(Nt(Open(&file, u"\\GLOBAL").status), Nt(STATUS_INSUFFICIENT_RESOURCES));
        EXPECT_EQ(file.FsContext, nullptr);
        KsAcquireDevice(device_);
        // The device's first child is its only factory; a null first child of that factory shows
        // the failed filter was unlinked.
        EXPECT_EQ(KsGetFirstChild(KsGetFirstChild(device_)), nullptr);
        KsReleaseDevice(device_);
        // Pool checks at removal prove the filter's memory went.
    });
}

TEST_F(KsTest, AFilterOpenAtSurpriseRemovalStillAnswersAndNoNewOneOpens) {
    RunOnDevice([&] {
        FILE_OBJECT file;
        ASSERT_EQ(Nt(Open(&file, u"\\GLOBAL").status), Nt(STATUS_SUCCESS));
        // The open filter is kept; new opens are refused, while the one already open still answers
        // a property for its two pin types.
        EXPECT_EQ(Nt(Pnp(IRP_MN_SURPRISE_REMOVAL).status), Nt(STATUS_SUCCESS));
        FILE_OBJECT late;
        EXPECT_EQ(Nt(Open(&late, u"\\GLOBAL").status), Nt(STATUS_DEVICE_REMOVED));
        const KSPROPERTY request = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
        ULONG count = 0;
        const IoResult result = Property(&file, &request, sizeof request, &count, sizeof count);
        EXPECT_EQ(Nt(result.status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(Nt(Close(&file).status), Nt(STATUS_SUCCESS));
        // Removal after a surprise removal still frees the driver's device context, last.
        Remove();
        EXPECT_EQ(log_.calls.back(), "FreeDeviceContext");
    });
}

TEST_F(KsTest, KsEditMakesOnePrivateCopyThatGoesWithTheObject) {
    RunOnDevice([&] {
        // A static copy of kPins[0] lives outside any bag, so it is a shared descriptor that
        // KsEdit has to copy.
        static const KSPIN_DESCRIPTOR_EX shared = TestFilterDriver::kPins[0];
        const KSPIN_DESCRIPTOR_EX* descriptor = &shared;
        KsAcquireDevice(device_);
        ASSERT_EQ(Nt(KsEdit(device_, &descriptor, PoolTag("Edit"))), Nt(STATUS_SUCCESS));
        const KSPIN_DESCRIPTOR_EX* copy = descriptor;
        EXPECT_NE(copy, &shared);
        EXPECT_EQ(copy->InstancesPossible, shared.InstancesPossible);
        // Editing a pointer that already names the private copy returns that same copy instead of
        // making another.
        ASSERT_EQ(Nt(KsEdit(device_, &descriptor, PoolTag("Edit"))), Nt(STATUS_SUCCESS));
        EXPECT_EQ(descriptor, copy);
        KsReleaseDevice(device_);
        Remove();
        // No Edit blocks are outstanding after removal, so the copy went with the device's bag.
        EXPECT_EQ(kernel_.pool().Counters(PoolTag("Edit")).blocksOutstanding(), 0u);
    });
}

TEST_F(KsTest, DevicePowerChangesReachTheDriverAndItsFactoriesWhileTheHardwareIsPowered) {
    RunOnDevice([&] {
        // The start's calls are cleared so that only the power calls are compared.
        log_.calls.clear();
        EXPECT_EQ(Nt(DevicePower(PowerDeviceD3).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(device_->DevicePowerState, PowerDeviceD3);
        EXPECT_EQ(Nt(DevicePower(PowerDeviceD3).status), Nt(STATUS_SUCCESS));  // no change
        EXPECT_EQ(Nt(DevicePower(PowerDeviceD0).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(device_->DevicePowerState, PowerDeviceD0);
        // Going down: factories first, then the device; coming up: the reverse.
        EXPECT_EQ(log_.calls,
                  (Calls{"FactorySleep", "SetPower low", "SetPower D0", "FactoryWake"}));
    });
}

// The device mutex around start, the queries and power; the new filter's control mutex
// (and not the device's) around its Create; nothing around stop.
TEST_F(KsTest, TheFrameworkHoldsItsMutexesWhereAVStreamHoldsThem) {
    RunOnDevice([&] {
        FILE_OBJECT file;
        ASSERT_EQ(Nt(Open(&file, u"\\GLOBAL").status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Close(&file).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(DevicePower(PowerDeviceD3).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(DevicePower(PowerDeviceD0).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_QUERY_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_STOP_DEVICE).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Pnp(IRP_MN_QUERY_REMOVE_DEVICE).status), Nt(STATUS_SUCCESS));
        // Each entry names the callback and the mutex it found held. FilterCreate runs under the
        // new filter's control mutex, not the device's, and Stop under none.
        EXPECT_EQ(log_.held, (Calls{"Start: device", "PostStart: device", "FilterCreate: control",
                                    "FactorySleep: device", "SetPower low: device",
                                    "SetPower D0: device", "FactoryWake: device",
                                    "QueryStop: device", "Stop: none", "QueryRemove: device"}));
    });
}

// A driver that takes a mutex the framework holds for it would wait for itself: the
// verifier stops it, naming the mutex it took.
class KsMutexRetakeTest : public KsTest {
  protected:
    // Starts the device and opens a filter, the driver taking its mutexes again from
    // the start on, or only in the filter's Create.
    void StartAndOpen(bool fromStart) {
        // The driver is set up by hand rather than with RunOnDevice, so the test decides exactly
        // when the driver starts taking its mutexes again.
        ASSERT_EQ(Nt(KsInitializeDriver(&driver_, nullptr, &TestFilterDriver::kDevice)),
                  Nt(STATUS_SUCCESS));
        ASSERT_EQ(Nt(driver_.DriverExtension->AddDevice(&driver_, bus_.device())),
                  Nt(STATUS_SUCCESS));
        fdo_ = bus_.device()->AttachedDevice;
        // With fromStart false, Start and PostStart behave, and the flag is set again before the
        // open, so only the filter's Create takes a mutex it already holds.
        log_.takeHeldMutexes = fromStart;
        (void)Pnp(IRP_MN_START_DEVICE);
        log_.takeHeldMutexes = true;
        FILE_OBJECT file;
        (void)Open(&file, u"\\GLOBAL");
    }
    // The stopped run leaves the driver's device on the bus: it goes with the machine.
    ~KsMutexRetakeTest() override {
        // The device was never removed, so it is detached from the bus here.
        if (bus_.device()->AttachedDevice != nullptr) IoDetachDevice(bus_.device());
    }
};

TEST_F(KsMutexRetakeTest, TheDeviceMutexInStart) {
    ExpectViolation(Violation::kIoMisuse, "KsAcquireDevice by the thread that holds it",
                    [&] { StartAndOpen(true); });
}

TEST_F(KsMutexRetakeTest, TheControlMutexInAFiltersCreate) {
    ExpectViolation(Violation::kIoMisuse, "KsFilterAcquireControl by the thread that holds it",
                    [&] { StartAndOpen(false); });
}

TEST_F(KsTest, APoolFailureRefusesTheRequestAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        ULONG tag;
    };
    // Each case makes one pool tag fail in turn. The object and bag tags fail the open itself; the
    // request and event tags let the open succeed and fail later requests.
    const Case cases[] = {
        {"the filter object", ks::kObjectTag},
        {"the driver's filter context in the filter's bag", ks::kBagTag},
        {"the copy of a property request", ks::kRequestTag},
        {"an event entry", ks::kEventTag},
    };
    RunOnDevice([&] {
        for (const Case& c : cases) {
            kernel_.pool().FailTag(c.tag);
            FILE_OBJECT file;
            const IoResult open = Open(&file, u"\\GLOBAL");
            if (c.tag == ks::kObjectTag || c.tag == ks::kBagTag) {
                EXPECT_EQ(Nt(open.status), Nt(STATUS_INSUFFICIENT_RESOURCES)) << c.what;
                kernel_.pool().ClearFailures();
                continue;
            }
            ASSERT_EQ(Nt(open.status), Nt(STATUS_SUCCESS)) << c.what;
            const KSPROPERTY request = {kTestPropertySet, kTestPropertyFire, KSPROPERTY_TYPE_SET};
            ULONG node = 0;
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KSEVENTDATA data = {};
            data.NotificationType = KSEVENTF_EVENT_OBJECT;
            data.EventObject.Event = &event;
            const KSE_NODE enable = {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                      KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
                                     0,
                                     0};
            const IoResult property = Property(&file, &request, sizeof request, &node, sizeof node);
            const IoResult enabled =
                Ioctl(&file, IOCTL_KS_ENABLE_EVENT, &enable, sizeof enable, &data, sizeof data);
            // A failing request tag already fails the property copy; a failing event tag lets the
            // property succeed. Enabling fails either way, at the request copy or at the event
            // record.
            const NTSTATUS propertyStatus =
                c.tag == ks::kRequestTag ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
            EXPECT_EQ(Nt(property.status), Nt(propertyStatus)) << c.what;
            EXPECT_EQ(Nt(enabled.status), Nt(STATUS_INSUFFICIENT_RESOURCES)) << c.what;
            kernel_.pool().ClearFailures();
            // With the pool working again the property succeeds, yet the event stays unsignalled,
            // which shows the failed enable left no entry behind to signal.
            EXPECT_EQ(Nt(Property(&file, &request, sizeof request, &node, sizeof node).status),
                      Nt(STATUS_SUCCESS));
            EXPECT_EQ(KeReadStateEvent(&event), 0) << c.what;
            EXPECT_EQ(Nt(Close(&file).status), Nt(STATUS_SUCCESS));
        }
        // The pool checks at removal prove nothing was left.
    });
}

}  // namespace
}  // namespace platform::testing
