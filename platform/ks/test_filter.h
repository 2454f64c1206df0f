// A small KS driver for the framework's tests and fuzz target: one filter factory
// ("GLOBAL", categories audio and render) whose filter has two pins (a render sink with
// two audio ranges and an intersect handler, a capture bridge), one volume node
// between them, a property on the filter, the render pin and the node, and the node's
// control-change event. It records what the framework called. Test-only.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/ks/ks.h"
#include "platform/ks/test_held_mutexes.h"

namespace platform::testing {

// The set that holds the filter's two test properties in kFilterItems.
inline constexpr GUID kTestPropertySet =
    platform::GuidLiteral("7E57F11E-0000-4000-8000-000000000001");
inline constexpr ULONG kTestPropertyValue = 1;  // filter: a ULONG, get and set
inline constexpr ULONG kTestPropertyFire = 2;   // filter: set a node id to fire its event
// Pool tag for the device and filter contexts; each free routine passes the same tag back.
inline constexpr ULONG kTestFilterTag = PoolTag("TstF");

// What a test reads back after driving the framework, plus the settings that steer the driver's
// answers. The driver reaches it only through Log(), and every recording step is skipped while
// that is null.
struct TestDriverLog {
    // Callback names in call order, e.g. "Add", "Start", "FactoryWake", "FilterCreate".
    std::vector<std::string> calls;
    // The pin ranges the intersect handler was called with, by index.
    std::vector<ULONG> intersections;
    // Only STATUS_SUCCESS lets Intersect build a format; any other status is handed back
    // unchanged.
    NTSTATUS intersectAnswerAt1 = STATUS_NO_MATCH;  // pin range 1's answer
    // Any failing status makes FilterCreate return it before allocating anything.
    NTSTATUS createStatus = STATUS_SUCCESS;         // what the filter's Create answers
    bool surpriseRemovalOk = false;
    // Start and the filter's Create take the mutex the framework already holds there, as
    // a driver written for a kinder framework would.
    bool takeHeldMutexes = false;
    // "callback: mutexes" for each callback, the framework's mutexes it ran under.
    std::vector<std::string> held;
};

// Per filter, in the filter's bag.
struct TestFilterContext {
    // The log current when the filter was created, copied from Log().
    TestDriverLog* log;
    // Node 0's levels for channels 0 and 1; they start at zero because the context comes from
    // zeroed pool.
    LONG volume[2];
    // What kTestPropertyValue reads and writes; starts at 0.
    ULONG value;
};

// Builds a property item with only the id, the two handlers and the minimum sizes set. Every other
// field stays zero, so the item has no support or serialization handlers.
constexpr KSPROPERTY_ITEM TestItem(ULONG id, PFNKSHANDLER get, PFNKSHANDLER set, ULONG minProperty,
                                   ULONG minData) {
    KSPROPERTY_ITEM item = {};
    item.PropertyId = id;
    item.GetPropertyHandler = get;
    item.SetPropertyHandler = set;
    item.MinProperty = minProperty;
    item.MinData = minData;
    return item;
}

// Static callbacks and the descriptor tables that point at them. kDevice ties the device callbacks
// together, and Start builds the single filter factory from kFilter, whose pin, node and filter
// tables route requests back to the handlers here.
class TestFilterDriver {
  public:
    // thread_local, so tests on different threads keep separate logs, and a thread with no log set
    // records nothing.
    static TestDriverLog*& Log() {
        // The log of the test running now: set by the fixture that owns the driver.
        thread_local TestDriverLog* log = nullptr;
        return log;
    }
    static void Call(const char* what) {
        if (Log() != nullptr) Log()->calls.emplace_back(what);
    }
    // Appends "what: mutexes", e.g. "Start: device" when only the device mutex is held, or "Start:
    // none".
    static void Held(const char* what, PKSDEVICE device, PKSFILTER filter = nullptr) {
        if (Log() != nullptr) {
            Log()->held.push_back(std::string(what) + ": " + HeldMutexes(device, filter, nullptr));
        }
    }
    // False without a log, so a driver run outside a test never takes the extra mutexes.
    static bool TakeHeldMutexes() { return Log() != nullptr && Log()->takeHeldMutexes; }

    // Allocates a zeroed 16-byte device context and puts it in the device's bag under the device
    // mutex, so FreeDeviceContext runs when the bag frees it. If adding to the bag fails, the
    // context is freed here and Add returns that status.
    static NTSTATUS Add(PKSDEVICE device) {
        Call("Add");
        auto* context = ExAllocatePoolZero(NonPagedPoolNx, 16, kTestFilterTag);
        if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        KsAcquireDevice(device);
        NTSTATUS status = KsAddItemToObjectBag(device->Bag, context, FreeDeviceContext);
        KsReleaseDevice(device);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(context, kTestFilterTag);
            return status;
        }
        // Set only once the bag owns the context, so a failed Add leaves device->Context
        // untouched.
        device->Context = context;
        return STATUS_SUCCESS;
    }
    static void FreeDeviceContext(PVOID context) {
        Call("FreeDeviceContext");
        ExFreePoolWithTag(context, kTestFilterTag);
    }
    // The framework holds the device mutex here, which the factory needs.
    static NTSTATUS Start(PKSDEVICE device, PIRP) {
        Call("Start");
        Held("Start", device);
        // A device that already has a child factory is starting again after a stop, so a factory
        // is only created while the device has none.
        if (KsGetFirstChild(device) != nullptr) return STATUS_SUCCESS;  // a start after stop
        if (TakeHeldMutexes()) KsAcquireDevice(device);
        PKSFILTERFACTORY factory = nullptr;
        const NTSTATUS status =
            KsCreateFilterFactory(device->FunctionalDeviceObject, &kFilter, u"GLOBAL", nullptr, 0,
                                  FactoryPower, FactoryPower, &factory);
        // The factory points at the same context; the device's bag still owns and frees it.
        if (NT_SUCCESS(status)) factory->Context = device->Context;
        if (TakeHeldMutexes()) KsReleaseDevice(device);
        return status;
    }
    // Registered as both the factory's sleep and wake callback: D0 is logged as a wake, every
    // other state as a sleep.
    static void FactoryPower(PKSFILTERFACTORY factory, DEVICE_POWER_STATE state) {
        const char* what = state == PowerDeviceD0 ? "FactoryWake" : "FactorySleep";
        Call(what);
        Held(what, KsGetDevice(factory));
    }
    // Only the target state matters: D0 or any lower state.
    static void SetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE) {
        const char* what = to == PowerDeviceD0 ? "SetPower D0" : "SetPower low";
        Call(what);
        Held(what, device);
    }
    static NTSTATUS PostStart(PKSDEVICE device) {
        Call("PostStart");
        Held("PostStart", device);
        return STATUS_SUCCESS;
    }
    static NTSTATUS QueryStop(PKSDEVICE device, PIRP) {
        Call("QueryStop");
        Held("QueryStop", device);
        return STATUS_SUCCESS;
    }
    static void CancelStop(PKSDEVICE, PIRP) { Call("CancelStop"); }
    static void Stop(PKSDEVICE device, PIRP) {
        Call("Stop");
        Held("Stop", device);
    }
    static NTSTATUS QueryRemove(PKSDEVICE device, PIRP) {
        Call("QueryRemove");
        Held("QueryRemove", device);
        return STATUS_SUCCESS;
    }
    static void CancelRemove(PKSDEVICE, PIRP) { Call("CancelRemove"); }
    static void Remove(PKSDEVICE, PIRP) { Call("Remove"); }
    static void SurpriseRemoval(PKSDEVICE, PIRP) { Call("SurpriseRemoval"); }
    // Reports surprise removal as fine on every call.
    static NTSTATUS QueryCapabilities(PKSDEVICE, PIRP, DEVICE_CAPABILITIES* capabilities) {
        Call("QueryCapabilities");
        capabilities->SurpriseRemovalOK = TRUE;
        return STATUS_SUCCESS;
    }

    // When the log holds a failing createStatus, Create returns it before allocating, so no
    // FreeFilterContext follows for that filter. Otherwise the zeroed context gets the current log
    // and joins the filter's bag, which frees it through FreeFilterContext.
    static NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
        Call("FilterCreate");
        if (Log() != nullptr && !NT_SUCCESS(Log()->createStatus)) return Log()->createStatus;
        auto* context = static_cast<TestFilterContext*>(
            ExAllocatePoolZero(NonPagedPoolNx, sizeof(TestFilterContext), kTestFilterTag));
        if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        context->log = Log();
        // Recorded before the optional extra acquire below, so the entry shows only the mutexes
        // the framework itself holds.
        Held("FilterCreate", KsGetDevice(filter), filter);
        // Under the control mutex the framework holds here.
        if (TakeHeldMutexes()) KsFilterAcquireControl(filter);
        const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, FreeFilterContext);
        if (TakeHeldMutexes()) KsFilterReleaseControl(filter);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(context, kTestFilterTag);
            return status;
        }
        // Set only after the bag owns the context, mirroring Add.
        filter->Context = context;
        return STATUS_SUCCESS;
    }
    static void FreeFilterContext(PVOID context) {
        Call("FreeFilterContext");
        ExFreePoolWithTag(context, kTestFilterTag);
    }

    // The context of the filter the request was sent to; valid only after FilterCreate succeeded
    // for that filter.
    static TestFilterContext& ContextOf(PIRP irp) {
        return *static_cast<TestFilterContext*>(KsGetFilterFromIrp(irp)->Context);
    }
    static ULONG OutputLength(PIRP irp) {
        return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    }

    // Copies 4 bytes each way; the item's MinData of sizeof(ULONG) keeps the buffer at least that
    // large.
    static NTSTATUS GetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
        std::memcpy(data, &ContextOf(irp).value, sizeof(ULONG));
        irp->IoStatus.Information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    static NTSTATUS SetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
        std::memcpy(&ContextOf(irp).value, data, sizeof(ULONG));
        irp->IoStatus.Information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // Signals the control-change events of the node the data names.
    static NTSTATUS Fire(PIRP irp, PKSIDENTIFIER, PVOID data) {
        ULONG nodeId;
        std::memcpy(&nodeId, data, sizeof nodeId);
        // Signals every enabled control-change event whose entry names the requested node, with
        // MatchNode deciding per entry. An id with no enabled events signals nothing.
        KsFilterGenerateEvents(KsGetFilterFromIrp(irp), &KSEVENTSETID_AudioControlChange,
                               KSEVENT_CONTROL_CHANGE, 0, nullptr, MatchNode, &nodeId);
        return STATUS_SUCCESS;
    }
    // Reads the second ULONG of the entry's extra data, where AddEvent put the node id after the
    // pin id; extra data {0xFFFFFFFF, 0} matches a nodeId of 0.
    static BOOLEAN MatchNode(PVOID context, PKSEVENT_ENTRY entry) {
        ULONG entryNode;
        std::memcpy(&entryNode, reinterpret_cast<UCHAR*>(entry + 1) + sizeof(ULONG),
                    sizeof entryNode);
        return entryNode == *static_cast<ULONG*>(context);
    }
    // A pin property no pin instance can be asked for yet: the table only has to be
    // well formed.
    static NTSTATUS GetLatency(PIRP irp, PKSIDENTIFIER, PVOID data) {
        const KSTIME latency = {0, 1, 1};
        std::memcpy(data, &latency, sizeof latency);
        irp->IoStatus.Information = sizeof latency;
        return STATUS_SUCCESS;
    }
    // The node's volume: the request's channel (0 or 1; -1 is channel 0).
    static NTSTATUS Volume(PIRP irp, PKSIDENTIFIER request, PVOID data, bool set) {
        // The request starts with a KSNODEPROPERTY_AUDIO_CHANNEL, which the item's MinProperty
        // requires.
        const auto& channel = *reinterpret_cast<KSNODEPROPERTY_AUDIO_CHANNEL*>(request);
        // Only node 0 exists, and channels outside -1..1 are refused before the two-entry array is
        // indexed: -1 and 0 use volume[0], 1 uses volume[1], 2 gets STATUS_INVALID_PARAMETER.
        if (KsGetNodeIdFromIrp(irp) != 0 || channel.Channel < -1 || channel.Channel > 1) {
            return STATUS_INVALID_PARAMETER;
        }
        LONG& value = ContextOf(irp).volume[channel.Channel < 0 ? 0 : channel.Channel];
        if (set) {
            std::memcpy(&value, data, sizeof value);
        } else {
            std::memcpy(data, &value, sizeof value);
        }
        // Both directions report 4 bytes moved.
        irp->IoStatus.Information = sizeof value;
        return STATUS_SUCCESS;
    }
    static NTSTATUS GetVolume(PIRP irp, PKSIDENTIFIER request, PVOID data) {
        return Volume(irp, request, data, false);
    }
    static NTSTATUS SetVolume(PIRP irp, PKSIDENTIFIER request, PVOID data) {
        return Volume(irp, request, data, true);
    }
    // Extra data: pin id (none) and node id.
    static NTSTATUS AddEvent(PIRP irp, PKSEVENTDATA, PKSEVENT_ENTRY entry) {
        Call("AddEvent");
        const ULONG nodeId = KsGetNodeIdFromIrp(irp);
        // A request not aimed at a node carries the all-ones id, and MatchNode needs a real node
        // id, so it is refused.
        if (nodeId == 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
        const ULONG extra[2] = {0xFFFFFFFF, nodeId};
        // Stored just past the entry, in the two ULONGs of extra space the event item reserves,
        // where MatchNode later reads it.
        std::memcpy(entry + 1, extra, sizeof extra);
        // Links the entry into the filter's event list; RemoveEvent unlinks it again.
        KsAddEvent(KsGetFilterFromIrp(irp), entry);
        return STATUS_SUCCESS;
    }
    static void RemoveEvent(PFILE_OBJECT, PKSEVENT_ENTRY entry) {
        Call("RemoveEvent");
        RemoveEntryList(&entry->ListEntry);
    }

    static NTSTATUS Intersect(PVOID context, PIRP, KSP_PIN*, PKSDATARANGE, PKSDATARANGE range,
                              ULONG bufferSize, PVOID data, ULONG* dataSize) {
        // The range is identified by address: kRanges[0] is index 0, and any other range counts as
        // 1.
        const ULONG index = range == kRanges[0] ? 0 : 1;
        if (Log() != nullptr) Log()->intersections.push_back(index);
        // Range 0 never matches, and neither does a call without a context.
        if (index == 0 || context == nullptr) return STATUS_NO_MATCH;
        const NTSTATUS answer = Log() != nullptr ? Log()->intersectAnswerAt1 : STATUS_NO_MATCH;
        if (answer != STATUS_SUCCESS) return answer;
        *dataSize = sizeof(KSDATAFORMAT);
        // *dataSize is set first, so a zero-size buffer gets STATUS_BUFFER_OVERFLOW as a size
        // query. A buffer smaller than one KSDATAFORMAT, e.g. 8 bytes, gets
        // STATUS_BUFFER_TOO_SMALL instead.
        if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
        if (bufferSize < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
        // Copies the range's leading KSDATAFORMAT-sized part, then shrinks FormatSize, which the
        // range sets to sizeof(KSDATARANGE_AUDIO).
        std::memcpy(data, range, sizeof(KSDATAFORMAT));
        static_cast<KSDATAFORMAT*>(data)->FormatSize = sizeof(KSDATAFORMAT);
        return STATUS_SUCCESS;
    }

    // A PCM range of 2 channels, 16 to 24 bits, and 44100 Hz up to maxRate.
    static constexpr KSDATARANGE_AUDIO Range(ULONG maxRate) {
        return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                 KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                2,
                16,
                24,
                44100,
                maxRate};
    }
    // The two ranges differ only in their top rate. They are not const because the descriptors
    // take non-const PKSDATARANGE pointers.
    static inline KSDATARANGE_AUDIO kRangeRecords[2] = {Range(48000), Range(96000)};
    static inline const PKSDATARANGE kRanges[2] = {&kRangeRecords[0].DataRange,
                                                   &kRangeRecords[1].DataRange};
    // The bridge pin's only range, an analog audio one.
    static inline KSDATARANGE kBridgeRange = {64,
                                              0,
                                              0,
                                              0,
                                              KSDATAFORMAT_TYPE_AUDIO,
                                              KSDATAFORMAT_SUBTYPE_ANALOG,
                                              KSDATAFORMAT_SPECIFIER_NONE};
    static inline const PKSDATARANGE kBridgeRanges[1] = {&kBridgeRange};
    // The bridge pin's only interface, looped streaming.
    static constexpr KSPIN_INTERFACE kLooped[1] = {
        {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_LOOPED_STREAMING, 0}};

    // Value has both handlers; Fire has only a set handler, so a get of it has no handler.
    static constexpr KSPROPERTY_ITEM kFilterItems[] = {
        TestItem(kTestPropertyValue, GetValue, SetValue, sizeof(KSPROPERTY), sizeof(ULONG)),
        TestItem(kTestPropertyFire, nullptr, Fire, sizeof(KSPROPERTY), sizeof(ULONG)),
    };
    static constexpr KSPROPERTY_SET kFilterSets[] = {
        {&kTestPropertySet, 2, kFilterItems, 0, nullptr}};
    // Properties only: one set, with no methods or events.
    static constexpr KSAUTOMATION_TABLE kFilterTable = {
        1, sizeof(KSPROPERTY_ITEM), kFilterSets, 0, 0, nullptr, 0, 0, nullptr};

    static constexpr KSPROPERTY_ITEM kPinItems[] = {TestItem(
        KSPROPERTY_AUDIO_LATENCY, GetLatency, nullptr, sizeof(KSPROPERTY), sizeof(KSTIME))};
    static constexpr KSPROPERTY_SET kPinSets[] = {{&KSPROPSETID_Audio, 1, kPinItems, 0, nullptr}};
    static constexpr KSAUTOMATION_TABLE kPinTable = {
        1, sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr};

    static constexpr KSPROPERTY_ITEM kNodeItems[] = {
        TestItem(KSPROPERTY_AUDIO_VOLUMELEVEL, GetVolume, SetVolume,
                 sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), sizeof(LONG))};
    static constexpr KSPROPERTY_SET kNodeSets[] = {{&KSPROPSETID_Audio, 1, kNodeItems, 0, nullptr}};
    // Control-change events on the node: enabling needs a KSE_NODE, and each entry gets two ULONGs
    // of extra space for AddEvent to fill.
    static constexpr KSEVENT_ITEM kNodeEvents[] = {{KSEVENT_CONTROL_CHANGE, sizeof(KSE_NODE),
                                                    2 * sizeof(ULONG), AddEvent, RemoveEvent,
                                                    nullptr}};
    static constexpr KSEVENT_SET kNodeEventSets[] = {
        {&KSEVENTSETID_AudioControlChange, 1, kNodeEvents}};
    static constexpr KSAUTOMATION_TABLE kNodeTable = {
        1, sizeof(KSPROPERTY_ITEM), kNodeSets,     0, 0, nullptr,
        1, sizeof(KSEVENT_ITEM),    kNodeEventSets};

    // Every pin callback is null.
    static constexpr KSPIN_DISPATCH kPinDispatch = {};
    // Pin 0 flows in: a sink with both audio ranges, Intersect and at most one instance. Pin 1
    // flows out: a bridge with the analog range and the looped interface, no dispatch, and no
    // instances allowed.
    static inline const KSPIN_DESCRIPTOR_EX kPins[2] = {
        {&kPinDispatch,
         &kPinTable,
         {0, nullptr, 0, nullptr, 2, kRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
          &KSCATEGORY_AUDIO, nullptr, 0, nullptr},
         0,
         1,
         0,
         nullptr,
         Intersect},
        {nullptr,
         nullptr,
         {1, kLooped, 0, nullptr, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE,
          &KSNODETYPE_ADC, &PINNAME_CAPTURE, 0, nullptr},
         0,
         0,
         0,
         nullptr,
         nullptr},
    };
    static constexpr KSNODE_DESCRIPTOR kNodes[1] = {{&kNodeTable, &KSNODETYPE_VOLUME, nullptr}};
    // Filter pin 0 feeds node 0's pin 1, and node 0's pin 0 feeds filter pin 1, the bridge.
    static constexpr KSTOPOLOGY_CONNECTION kConnections[2] = {{KSFILTER_NODE, 0, 0, 1},
                                                              {0, 0, KSFILTER_NODE, 1}};
    static constexpr GUID kCategories[2] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
    // Version 1, revision 2; the component and name GUIDs are null.
    static constexpr KSCOMPONENTID kComponentId = {
        platform::GuidLiteral("00000001-0000-0000-0000-000000000000"),
        platform::GuidLiteral("00000002-0000-0000-0000-000000000000"),
        GUID_NULL,
        GUID_NULL,
        1,
        2};
    static constexpr KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, nullptr, nullptr, nullptr};
    // Two pins, two categories, one node and two connections; the filter's own table carries the
    // value and fire properties.
    static inline const KSFILTER_DESCRIPTOR kFilter = {&kFilterDispatch,
                                                       &kFilterTable,
                                                       KSFILTER_DESCRIPTOR_VERSION,
                                                       0,
                                                       nullptr,
                                                       2,
                                                       sizeof(KSPIN_DESCRIPTOR_EX),
                                                       kPins,
                                                       2,
                                                       kCategories,
                                                       1,
                                                       sizeof(KSNODE_DESCRIPTOR),
                                                       kNodes,
                                                       2,
                                                       kConnections,
                                                       &kComponentId};
    // Designated initializers leave every other device callback null.
    static constexpr KSDEVICE_DISPATCH kDeviceDispatch = {
        .Add = Add,
        .Start = Start,
        .PostStart = PostStart,
        .QueryStop = QueryStop,
        .CancelStop = CancelStop,
        .Stop = Stop,
        .QueryRemove = QueryRemove,
        .CancelRemove = CancelRemove,
        .Remove = Remove,
        .QueryCapabilities = QueryCapabilities,
        .SurpriseRemoval = SurpriseRemoval,
        .SetPower = SetPower,
    };
    // No filter descriptors here: the single factory comes from Start instead.
    static constexpr KSDEVICE_DESCRIPTOR kDevice = {&kDeviceDispatch, 0, nullptr,
                                                    KSDEVICE_DESCRIPTOR_VERSION, 0};
};

}  // namespace platform::testing
