// Events on a filter's node: enabled by a client, signalled by the driver, disabled.
#include <gtest/gtest.h>

#include "platform/ks/ks_test_fixture.h"

namespace platform::testing {
namespace {

// Each test body runs on the device with file_ open on the "\GLOBAL" reference string. The helpers
// below all send their requests on that one handle.
class KsEventTest : public KsTest {
  protected:
    // Open comes before the body and a successful Close is expected after it. A body that closes
    // file_ itself must open it again, or the final Close has no open handle.
    void RunOnFilter(const std::function<void()>& body) {
        RunOnDevice([&] {
            ASSERT_EQ(Nt(Open(&file_, u"\\GLOBAL").status), Nt(STATUS_SUCCESS));
            body();
            EXPECT_EQ(Nt(Close(&file_).status), Nt(STATUS_SUCCESS));
        });
    }
    // KSEVENT_TYPE_TOPOLOGY is always ORed into the caller's flags, so every request built here
    // names node `node`'s event. The KSEVENTDATA goes as the output buffer. `mode` lets a test
    // pose as a user-mode client.
    IoResult Enable(ULONG node, KSEVENTDATA* data, ULONG flags = KSEVENT_TYPE_ENABLE,
                    KPROCESSOR_MODE mode = KernelMode) {
        const KSE_NODE request = {{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                   flags | KSEVENT_TYPE_TOPOLOGY},
                                  node,
                                  0};
        return Ioctl(&file_, IOCTL_KS_ENABLE_EVENT, &request, sizeof request, data, sizeof *data,
                     mode);
    }
    // The same KSEVENTDATA given at enable is the input buffer here, since it names the event to
    // disable. No output buffer is passed.
    IoResult Disable(KSEVENTDATA* data) {
        return Ioctl(&file_, IOCTL_KS_DISABLE_EVENT, data, sizeof *data, nullptr, 0);
    }
    // The test driver's "fire" property: signals the node's control-change events.
    void Fire(ULONG node) {
        const KSPROPERTY request = {kTestPropertySet, kTestPropertyFire, KSPROPERTY_TYPE_SET};
        EXPECT_EQ(Nt(Property(&file_, &request, sizeof request, &node, sizeof node).status),
                  Nt(STATUS_SUCCESS));
    }
    // Kernel-mode notification through a KEVENT. Later tests call this twice with one KEVENT, and
    // each enable still counts as its own event: two RemoveEvent calls on close.
    static KSEVENTDATA ForEvent(KEVENT* event) {
        KSEVENTDATA data = {};
        data.NotificationType = KSEVENTF_EVENT_OBJECT;
        data.EventObject.Event = event;
        return data;
    }
    // Open only between RunOnFilter's Open and Close, and between a body's own Close and reopen.
    FILE_OBJECT file_;
};

// A notification event stays signalled until cleared, so the test clears it after each signal to
// see whether the next Fire signals again.
TEST_F(KsEventTest, AnEnabledEventIsSignalledUntilItIsDisabled) {
    RunOnFilter([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KSEVENTDATA data = ForEvent(&event);
        ASSERT_EQ(Nt(Enable(0, &data).status), Nt(STATUS_SUCCESS));
        Fire(7);  // another node: the driver's match callback refuses it
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        Fire(0);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        // Clearing first means the next Fire shows that an enabled event without ONESHOT keeps
        // signalling after its first signal.
        KeClearEvent(&event);
        Fire(0);
        EXPECT_EQ(KeReadStateEvent(&event), 1);

        EXPECT_EQ(Nt(Disable(&data).status), Nt(STATUS_SUCCESS));
        // Cleared after Disable, so a state of 0 after the next Fire shows the driver no longer
        // signals it.
        KeClearEvent(&event);
        Fire(0);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        // Disabling it again, or an event never enabled, is refused.
        EXPECT_EQ(Nt(Disable(&data).status), Nt(STATUS_UNSUCCESSFUL));
        EXPECT_EQ(log_.calls.back(), "RemoveEvent");
    });
}

// The flags passed here replace KSEVENT_TYPE_ENABLE, because Enable ORs in only TOPOLOGY. The
// request carries ONESHOT|TOPOLOGY. Disabling the spent one-shot still succeeds.
TEST_F(KsEventTest, AOneShotEventSignalsOnce) {
    RunOnFilter([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KSEVENTDATA data = ForEvent(&event);
        ASSERT_EQ(Nt(Enable(0, &data, KSEVENT_TYPE_ONESHOT).status), Nt(STATUS_SUCCESS));
        Fire(0);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        KeClearEvent(&event);
        Fire(0);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(Nt(Disable(&data).status), Nt(STATUS_SUCCESS));
    });
}

// The final Fire(0) leaves the KEVENT clear, which shows that none of the refused requests left an
// event enabled on node 0.
TEST_F(KsEventTest, BadEnableRequestsAreRefusedAndLeaveNothing) {
    RunOnFilter([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KSEVENTDATA data = ForEvent(&event);
        EXPECT_EQ(Nt(Enable(1, &data).status), Nt(STATUS_INVALID_PARAMETER));  // no node 1
        // A user-mode client cannot hand over a kernel event.
        EXPECT_EQ(Nt(Enable(0, &data, KSEVENT_TYPE_ENABLE, UserMode).status),
                  Nt(STATUS_INVALID_PARAMETER));
        // 0x40 is none of the three KSEVENTF_* kinds (1, 2, 4).
        KSEVENTDATA unknownKind = data;
        unknownKind.NotificationType = 0x40;
        EXPECT_EQ(Nt(Enable(0, &unknownKind).status), Nt(STATUS_INVALID_PARAMETER));
        // The node event asked of the filter: the filter has no event sets.
        const KSEVENT filterEvent = {KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                     KSEVENT_TYPE_ENABLE};
        EXPECT_EQ(Nt(Ioctl(&file_, IOCTL_KS_ENABLE_EVENT, &filterEvent, sizeof filterEvent, &data,
                           sizeof data)
                         .status),
                  Nt(STATUS_NOT_FOUND));
        // 20 bytes is shorter than even a KSEVENT (a 16-byte GUID and two ULONGs, 24 bytes), so
        // the request fails on its size before any lookup.
        const KSE_NODE shortData = {filterEvent, 0, 0};
        EXPECT_EQ(
            Nt(Ioctl(&file_, IOCTL_KS_ENABLE_EVENT, &shortData, 20, &data, sizeof data).status),
            Nt(STATUS_INVALID_BUFFER_SIZE));
        Fire(0);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    });
}

// Close with two events still enabled: the framework disables each one (two RemoveEvent calls) and
// frees every kEventTag block. The reopen gives RunOnFilter's own Close a handle.
TEST_F(KsEventTest, ClosingTheHandleDisablesItsEvents) {
    RunOnFilter([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KSEVENTDATA first = ForEvent(&event);
        KSEVENTDATA second = ForEvent(&event);
        ASSERT_EQ(Nt(Enable(0, &first).status), Nt(STATUS_SUCCESS));
        ASSERT_EQ(Nt(Enable(0, &second).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(Nt(Close(&file_).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "RemoveEvent"), 2);
        EXPECT_EQ(kernel_.pool().Counters(ks::kEventTag).blocksOutstanding(), 0u);
        ASSERT_EQ(Nt(Open(&file_, u"\\GLOBAL").status), Nt(STATUS_SUCCESS));
    });
}

TEST_F(KsEventTest, ADriverSignalsFromDispatchLevelAndAnEmptyDisableEndsEveryEventOfTheHandle) {
    RunOnFilter([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KSEVENTDATA first = ForEvent(&event);
        KSEVENTDATA second = ForEvent(&event);
        ASSERT_EQ(Nt(Enable(0, &first).status), Nt(STATUS_SUCCESS));
        ASSERT_EQ(Nt(Enable(0, &second).status), Nt(STATUS_SUCCESS));
        // The device's first child is the filter factory and its first child is the filter opened
        // by RunOnFilter. The walk is made under the device mutex.
        KsAcquireDevice(device_);
        auto* filter = static_cast<PKSFILTER>(KsGetFirstChild(KsGetFirstChild(device_)));
        KsReleaseDevice(device_);
        // As a USB status completion would, at DISPATCH_LEVEL.
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // With no data and no callback, every enabled control-change event of the filter matches,
        // so both entries signal the one KEVENT.
        KsFilterGenerateEvents(filter, &KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0,
                               nullptr, nullptr, nullptr);
        KeLowerIrql(irql);
        EXPECT_EQ(KeReadStateEvent(&event), 1);

        // 8 bytes is neither empty nor a whole 32-byte KSEVENTDATA, so it is refused. An empty
        // input (next call) disables every event of the handle.
        EXPECT_EQ(Nt(Ioctl(&file_, IOCTL_KS_DISABLE_EVENT, &first, 8, nullptr, 0).status),
                  Nt(STATUS_INVALID_BUFFER_SIZE));
        EXPECT_EQ(Nt(Ioctl(&file_, IOCTL_KS_DISABLE_EVENT, nullptr, 0, nullptr, 0).status),
                  Nt(STATUS_SUCCESS));
        EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "RemoveEvent"), 2);
        // The empty Disable already removed `second`, so naming it again is refused like any
        // unknown event.
        EXPECT_EQ(Nt(Disable(&second).status), Nt(STATUS_UNSUCCESSFUL));
    });
}

}  // namespace
}  // namespace platform::testing
