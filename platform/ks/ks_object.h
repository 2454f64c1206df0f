// The framework's side of every KS object: a header in front of the public structure
// (KSDEVICE, KSFILTERFACTORY, KSFILTER, KSPIN), so that any object a driver hands back
// (a PVOID from KsGetFirstChild, a filter's Bag) leads to its type, parent, children,
// bag, mutex and event list. Framework-private; drivers see only ks.h.
#pragma once

#include <cstddef>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/spin_lock.h"
#include "platform/ks/ks.h"
#include "platform/ks/ks_stream.h"
#include "platform/object/object.h"

namespace platform::ks {

enum class ObjectType : ULONG { kDevice, kFilterFactory, kFilter, kPin };

inline constexpr ULONG kObjectMagic = PoolTag("KsOb");
inline constexpr ULONG kObjectTag = PoolTag("KsOb");   // framework objects
inline constexpr ULONG kBagTag = PoolTag("KsBg");      // bag entries
inline constexpr ULONG kEventTag = PoolTag("KsEv");    // event entries
inline constexpr ULONG kRequestTag = PoolTag("KsRq");  // copies of request buffers

// A bag: the items its object frees when it goes.
struct ObjectBag {
    LIST_ENTRY items;  // BagItem::link
};

struct ObjectHeader {
    ULONG magic;  // kObjectMagic while alive
    ObjectType type;
    ObjectHeader* parent;
    LIST_ENTRY children;  // ObjectHeader::sibling, oldest first
    LIST_ENTRY sibling;
    ObjectBag bag;
    // The device mutex for a device, the control mutex for a filter or pin; factories
    // share their device's.
    KMUTEX* mutex;
    KMUTEX ownMutex;
    // Enabled events (KSEVENT_ENTRY::ListEntry), under eventLock.
    LIST_ENTRY events;
    KSPIN_LOCK eventLock;
};

// A public structure with the header in front of it.
template <typename Public>
struct KsObject {
    ObjectHeader header;
    Public object;
};
static_assert(offsetof(KsObject<KSDEVICE>, object) == offsetof(KsObject<KSFILTER>, object));
static_assert(offsetof(KsObject<KSFILTERFACTORY>, object) == offsetof(KsObject<KSFILTER>, object));
inline constexpr std::size_t kPublicOffset = offsetof(KsObject<KSFILTER>, object);

// The header of a public structure; faults the run for memory that is no live object.
ObjectHeader* HeaderOf(const void* object, const char* what);
inline void* PublicOf(ObjectHeader* header) {
    return reinterpret_cast<char*>(header) + kPublicOffset;
}

// Makes `header` a live object of `type` under `parent` (appended to its children),
// with its own mutex when `mutex` is null.
void InitializeHeader(ObjectHeader* header, ObjectType type, ObjectHeader* parent, KMUTEX* mutex);
struct Pin;

// The framework's own holds of an object's mutex (the device mutex of a device or
// factory, the control mutex of a filter or pin). They may nest inside each other; a
// driver's KsAcquireDevice or KsFilterAcquireControl may not, and the verifier reports
// a driver that takes a mutex its thread already holds. PASSIVE_LEVEL.
void LockDevice(PKSDEVICE device);
void UnlockDevice(PKSDEVICE device);
void LockControl(PKSFILTER filter);
void UnlockControl(PKSFILTER filter);
// The framework's hold of a pin's processing mutex: no Process runs while it is held.
void HoldProcessing(Pin* pin);
void ReleaseProcessing(Pin* pin);

// Frees every item of the bag, newest first.
void FreeBag(ObjectBag* bag);
// Unlinks the object from its parent and frees its bag. The caller frees the memory.
void RetireHeader(ObjectHeader* header);

// The framework's device: what it keeps per functional device object.
struct DeviceExtension {
    KsObject<KSDEVICE>* device;
    bool surpriseRemoved;  // the hardware is gone: no new filters
};

// A filter factory: its reference string and power callbacks.
struct FilterFactory {
    KsObject<KSFILTERFACTORY> base;
    std::u16string referenceString;
    PFNKSFILTERFACTORYPOWER sleep;
    PFNKSFILTERFACTORYPOWER wake;
};

struct Filter {
    KsObject<KSFILTER> base;
    FILE_OBJECT* file;
    LIST_ENTRY enabledEvents;  // EventRecord::enabledLink, under the control mutex
};

struct Pin;
struct StreamIrp;

// One KSSTREAM_HEADER of a stream IRP, in its pin's queue from arrival until the leading
// edge has left it and no stream pointer holds it.
struct Frame {
    LIST_ENTRY link;  // Pin::queue
    StreamIrp* owner;
    KSSTREAM_HEADER* header;  // in the IRP's output buffer
    ULONG holders;            // stream pointers at it: the leading edge and clones
    bool passed;              // the leading edge left it, or it was flushed or cancelled
};

// A stream IRP the pin holds, with its frames behind it in the same block.
struct StreamIrp {
    LIST_ENTRY link;  // Pin::irps
    PIRP irp;
    ULONG framesLeft;  // frames not yet complete
    NTSTATUS status;   // STATUS_CANCELLED once one of its frames was flushed or cancelled
    ULONG frameCount;
    Frame* Frames() { return reinterpret_cast<Frame*>(this + 1); }
};

// A stream pointer: the public part first, the clone's context bytes after the record.
struct StreamPointer {
    KSSTREAM_POINTER pointer;
    LIST_ENTRY link;  // Pin::clones (clones only)
    Pin* pin;
    Frame* frame;  // null: at no frame
    PFNKSSTREAMPOINTER cancel;
    bool cancelCalled;  // its frame was cancelled and the driver told
    bool locked;
    bool clone;
};

struct Pin {
    KsObject<KSPIN> base;
    Filter* filter;
    FILE_OBJECT* file;
    // Guards the queue, the frames' holders, every stream pointer and the processing
    // flags below. Held only inside the framework's calls, never across a driver's.
    KSPIN_LOCK queueLock;
    LIST_ENTRY queue;   // Frame::link, in arrival order
    LIST_ENTRY irps;    // StreamIrp::link
    LIST_ENTRY clones;  // StreamPointer::link, oldest first
    StreamPointer leading;
    KSGATE gate;
    KMUTEX processingMutex;
    bool processingHeld;  // KsPinAcquireProcessingMutex holds it
    bool processing;      // Process is running
    bool again;           // processing was asked for meanwhile
    bool deferred;        // a deferred run is due
    bool closing;         // no more deferred runs
    bool removed;         // the device is gone: no more frames
    KEVENT deferredIdle;  // signalled while no deferred run is due
    PFNKSPINPOWER sleep;
    PFNKSPINPOWER wake;
};

// An enabled event as the framework keeps it: the driver's entry with its extra bytes
// behind it, and what to signal.
struct EventRecord {
    LIST_ENTRY enabledLink;
    KEVENT* event;
    platform::Object*
        handleObject;  // the client's event object, referenced, when named by a handle
    // What the client enabled the event with: a disable names the event by it.
    KSEVENTDATA clientData;
    bool fired;  // a one-shot event signalled once stays quiet
    KSEVENT_ENTRY entry;
};

// A property or event request copied out of the caller's buffers: the data first
// (OutputBufferLength bytes, rounded up to 8), then the request. Handlers work on the
// copy; what a get produced goes back to the caller's buffer. The copy is the IRP's
// SystemBuffer while the framework handles it.
class RequestCopy {
  public:
    explicit RequestCopy(PIRP irp);
    ~RequestCopy();
    RequestCopy(const RequestCopy&) = delete;
    RequestCopy& operator=(const RequestCopy&) = delete;

    bool Ok() const { return block_ != nullptr; }
    PKSIDENTIFIER Request() const { return reinterpret_cast<PKSIDENTIFIER>(block_ + dataBytes_); }
    PVOID Data() const { return outputLength_ == 0 ? nullptr : block_; }
    ULONG InputLength() const { return inputLength_; }
    ULONG OutputLength() const { return outputLength_; }
    // Copies `bytes` of the data (at most its length) back to the caller.
    void CopyBack(ULONG_PTR bytes);

  private:
    PIRP irp_;
    UCHAR* block_ = nullptr;
    ULONG inputLength_;
    ULONG outputLength_;
    ULONG dataBytes_;
};

// The checks every property or event request passes before it is copied: a request
// at least a KSIDENTIFIER long, and buffers where the lengths say there are some.
NTSTATUS CheckRequestBuffers(PIRP irp);

// The node or pin type of a descriptor by id, at the descriptor's stride; null for an
// id it lacks.
const KSNODE_DESCRIPTOR* NodeOf(const KSFILTER_DESCRIPTOR& descriptor, ULONG nodeId);
const KSPIN_DESCRIPTOR_EX* PinOf(const KSFILTER_DESCRIPTOR& descriptor, ULONG pinId);

// The request copy of an IRP the framework is handling, by the lengths of its stack
// location; null when there is none.
PKSIDENTIFIER RequestOfIrp(PIRP irp);

// The framework's own answers for filters: KSPROPSETID_Pin, KSPROPSETID_Topology and
// KSPROPSETID_General. The driver's items for the same set and id come first.
const KSAUTOMATION_TABLE& FilterPropertyTable();
// The name clients read for a category, pin or node GUID, or null.
const WCHAR* MediaCategoryName(const GUID& guid);

// PASSIVE_LEVEL: makes a filter for an IRP_MJ_CREATE on the device; completes the IRP.
NTSTATUS CreateFilter(KsObject<KSDEVICE>* device, PIRP irp);
// PASSIVE_LEVEL: closes the filter of an IRP_MJ_CLOSE; completes the IRP.
NTSTATUS CloseFilter(Filter* filter, PIRP irp);
// PASSIVE_LEVEL: frees every factory of the device (at removal).
void DestroyFactories(KsObject<KSDEVICE>* device);

// IOCTL_KS_PROPERTY on a filter: validates the request, finds the item in the
// filter's (or the node's) automation table or among the framework's own, calls it
// under the filter's control mutex. Gives the status; sets Information.
NTSTATUS DispatchProperty(Filter* filter, PIRP irp);
// IOCTL_KS_ENABLE_EVENT / IOCTL_KS_DISABLE_EVENT on a filter.
NTSTATUS EnableEvent(Filter* filter, PIRP irp);
NTSTATUS DisableEvent(Filter* filter, PIRP irp);
// Disables every event enabled through `file` on the object (its handle closes).
void DisableEventsOf(ObjectHeader* header, FILE_OBJECT* file);

// The filter a request's file object leads to, or null.
Filter* FilterOfIrp(PIRP irp);
// The pin a request's file object leads to, or null.
Pin* PinOfIrp(PIRP irp);

// PASSIVE_LEVEL: makes a pin for an IRP_MJ_CREATE relative to an open filter;
// completes the IRP.
NTSTATUS CreatePin(KsObject<KSDEVICE>* device, PIRP irp);
// IRP_MJ_CLEANUP of a pin's handle: the pin stops and its queued frames are cancelled.
NTSTATUS CleanupPin(Pin* pin, PIRP irp);
// IRP_MJ_CLOSE of a pin's handle; completes the IRP.
NTSTATUS ClosePin(Pin* pin, PIRP irp);
// IRP_MJ_DEVICE_CONTROL on a pin; completes the IRP or leaves it pending.
NTSTATUS PinDeviceControl(Pin* pin, PIRP irp);
// PASSIVE_LEVEL, the device gone: stops every pin of the filter and cancels its frames.
void RemovePins(Filter* filter);
// PASSIVE_LEVEL: frees every pin of the filter (handles left open at removal).
void FreePins(Filter* filter);
// PASSIVE_LEVEL: tells every pin of the filter of a device power change.
void TellPins(Filter* filter, DEVICE_POWER_STATE state);

// The framework's answers for pins: KSPROPSETID_Connection.
const KSAUTOMATION_TABLE& PinPropertyTable();
// IOCTL_KS_PROPERTY on a pin: as for a filter, with the pin's table and the
// framework's pin answers.
NTSTATUS DispatchPinProperty(Pin* pin, PIRP irp);

// The pin's queue (ks_stream.cpp).
void InitializeQueue(Pin* pin);
// Queues the frames of a write or read stream IRP; STATUS_PENDING when it holds it.
NTSTATUS QueueStreamIrp(Pin* pin, PIRP irp);
// Every IRP the pin holds is to complete cancelled: frames no stream pointer holds
// complete now, the rest as they are released.
void FlushQueue(Pin* pin);
// Processing may have become possible (a state change, a reset's end).
void ProcessingMayStart(Pin* pin);
// PASSIVE_LEVEL: waits until no deferred processing run is due and allows no more.
void StopDeferredProcessing(Pin* pin);

}  // namespace platform::ks
