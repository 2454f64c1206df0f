// The KS client classes against a scripted filter: a small driver, test-only, whose
// device answers kernel-streaming property requests from a script (its pins, their
// properties, which of them cannot be read, its nodes) and records what pin instances
// were asked to do. Each test opens it from a user-mode process as a program would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ks_enum_filters.h"
#include "common/ks_filter.h"
#include "common/ks_trace.h"
#include "platform/core/trace.h"
#include "platform/io/wdm.h"
#include "platform/ks/ks_topology.h"
#include "platform/ks/ksuser.h"
#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace kaldrit {
namespace {

using platform::Hr;

constexpr const char* kFilterPath = "\\\\.\\KsClientTest";

// FormatSize covers the whole KSDATARANGE_AUDIO, so a client walking the list steps over one range
// per item. The specifier is always WAVEFORMATEX, while callers may pass GUID_NULL or another GUID
// as the subtype.
KSDATARANGE_AUDIO PcmRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate,
                           ULONG maxRate, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = subFormat;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = channels;
    range.MinimumBitsPerSample = minBits;
    range.MaximumBitsPerSample = maxBits;
    range.MinimumSampleFrequency = minRate;
    range.MaximumSampleFrequency = maxRate;
    return range;
}

// The defaults describe an input sink pin with the standard interface and medium and one PCM
// range: 2 channels, 16 to 24 bits, 44100 to 96000 Hz. The audio filters keep such a pin as a
// render sink.
struct ScriptedPin {
    ULONG dataFlow = KSPIN_DATAFLOW_IN;
    ULONG communication = KSPIN_COMMUNICATION_SINK;
    std::vector<KSIDENTIFIER> interfaces{{KSINTERFACESETID_Standard, 0, 0}};
    std::vector<KSIDENTIFIER> mediums{{KSMEDIUMSETID_Standard, 0, 0}};
    std::vector<KSDATARANGE_AUDIO> ranges{PcmRange(2, 16, 24, 44100, 96000)};
    // When given, the data-range list's items as raw bytes (with `rangeCount`), in place
    // of `ranges`.
    std::vector<BYTE> rangeBytes;
    // Written unchanged into the list header's Count, so it need not agree with how many ranges
    // rangeBytes holds.
    ULONG rangeCount = 0;
    std::set<ULONG> unreadable;  // KSPROPERTY_PIN_* ids the pin does not answer
};

// The device's whole state. The dispatch routines reach it through the device extension. Tests set
// it before opening the filter, and read the log after the process has run.
struct Script {
    std::vector<ScriptedPin> pins;
    // When false, KSPROPERTY_PIN_CTYPES fails with STATUS_NOT_FOUND, and so no pin id can be
    // learned.
    bool countReadable = true;
    std::vector<GUID> nodes;
    std::optional<ULONG> reportedNodeCount;  // a header that claims another count
    bool nodesReadable = true;
    // A failing status here makes every pin create fail with that status, after the create has
    // been logged.
    NTSTATUS pinCreateStatus = STATUS_SUCCESS;
    bool pendProperties = false;  // the filter's property requests pend
    // Counts filter opens minus filter closes; pin opens and closes do not change it. A test that
    // closes every filter handle sees 0.
    int filtersOpen = 0;
    std::vector<std::string> log;  // what pin instances were asked to do
};

// The extension holds only a pointer to the fixture's Script, sized as such at IoCreateDevice. So
// the script's lifetime is the fixture's, not the device's.
Script& ScriptOf(PDEVICE_OBJECT device) {
    return **static_cast<Script**>(device->DeviceExtension);
}

// While set, requests are answered a millisecond later from another thread, as by a
// driver that pends them; set only around the filter's property requests.
bool gAnswerLater = false;

// Stores the status and byte count before completing. When gAnswerLater is set, the IRP is marked
// pending, STATUS_PENDING is returned, and a spawned thread completes it one millisecond of
// machine time later.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    if (gAnswerLater) {
        IoMarkIrpPending(irp);
        // The status and information are already in the IRP, so the late completion carries the
        // same outcome as an immediate one.
        platform::Machine::Current()->Spawn("late answer", [irp] {
            LARGE_INTEGER delay{.QuadPart = -platform::kMillisecond};
            (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    }
    // Returns the same status as the IRP carries, which the I/O manager needs for a request that
    // did not pend.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Copies the object's bytes exactly, padding included, as a driver would put them in its answer.
template <typename T>
std::vector<BYTE> Bytes(const T& value) {
    std::vector<BYTE> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// Lays out a KSMULTIPLE_ITEM header followed by the items. Size counts the 8-byte header plus
// every item; Count is the item count unless one is given. Three node GUIDs give Size 8 + 3 * 16 =
// 56 and Count 3; passing 4 keeps Size 56 but claims four.
template <typename T>
std::vector<BYTE> Multiple(const std::vector<T>& items, std::optional<ULONG> count = {}) {
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + items.size() * sizeof(T);
    std::vector<BYTE> bytes = Bytes(KSMULTIPLE_ITEM{size, count.value_or(items.size())});
    for (const T& item : items) {
        const std::vector<BYTE> more = Bytes(item);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

// A list answer is sized first (STATUS_BUFFER_OVERFLOW and the size), then read.
NTSTATUS Answer(PIRP irp, const std::vector<BYTE>& bytes) {
    // An empty output buffer is a size query and gets STATUS_BUFFER_OVERFLOW with the needed size
    // in Information. A nonzero buffer that is too small gets STATUS_BUFFER_TOO_SMALL with the
    // same size. Only a big enough buffer receives the bytes.
    const ULONG room =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (room == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, bytes.size());
    if (room < bytes.size()) return Complete(irp, STATUS_BUFFER_TOO_SMALL, bytes.size());
    std::memcpy(irp->UserBuffer, bytes.data(), bytes.size());
    return Complete(irp, STATUS_SUCCESS, bytes.size());
}

NTSTATUS PinProperty(PIRP irp, Script& script, const KSP_PIN& request) {
    // The pin count belongs to the filter, so it is answered before any PinId is looked at.
    if (request.Property.Id == KSPROPERTY_PIN_CTYPES) {
        if (!script.countReadable) return Complete(irp, STATUS_NOT_FOUND);
        return Answer(irp, Bytes(static_cast<ULONG>(script.pins.size())));
    }
    // Every other pin property names a pin; an id past the scripted pins is refused.
    if (request.PinId >= script.pins.size()) return Complete(irp, STATUS_INVALID_PARAMETER);
    const ScriptedPin& pin = script.pins[request.PinId];
    // Checked before the switch, so any property can be made to fail for one pin alone.
    if (pin.unreadable.contains(request.Property.Id)) return Complete(irp, STATUS_NOT_FOUND);
    switch (request.Property.Id) {
        case KSPROPERTY_PIN_COMMUNICATION:
            return Answer(irp, Bytes(pin.communication));
        case KSPROPERTY_PIN_DATAFLOW:
            return Answer(irp, Bytes(pin.dataFlow));
        case KSPROPERTY_PIN_INTERFACES:
            return Answer(irp, Multiple(pin.interfaces));
        case KSPROPERTY_PIN_MEDIUMS:
            return Answer(irp, Multiple(pin.mediums));
        case KSPROPERTY_PIN_DATARANGES: {
            if (pin.rangeBytes.empty()) return Answer(irp, Multiple(pin.ranges));
            // The header's Size is exactly the header plus the raw bytes, padding included, and
            // Count is rangeCount. The client must walk the bytes itself to find each range.
            std::vector<BYTE> bytes = Bytes(
                KSMULTIPLE_ITEM{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + pin.rangeBytes.size()),
                                pin.rangeCount});
            bytes.insert(bytes.end(), pin.rangeBytes.begin(), pin.rangeBytes.end());
            return Answer(irp, bytes);
        }
        case KSPROPERTY_PIN_CINSTANCES:
        case KSPROPERTY_PIN_GLOBALCINSTANCES:
            // Answers a possible count of 1 and a current count of 0 for both the per-filter and
            // the global question.
            return Answer(irp, Bytes(KSPIN_CINSTANCES{1, 0}));
        case KSPROPERTY_PIN_CATEGORY:
            return Answer(irp, Bytes(KSCATEGORY_AUDIO));
        case KSPROPERTY_PIN_NAME:
            // The string literal is copied with its terminator, so the name answer is 4 narrow
            // characters.
            return Answer(irp, Bytes("Pin"));
        default:
            return Complete(irp, STATUS_NOT_FOUND);
    }
}

// Only a pin create that succeeds sets FsContext. Every other file object on this device keeps a
// null context and is treated as the filter.
bool IsPinFile(const FILE_OBJECT* file) {
    return file->FsContext != nullptr;
}

NTSTATUS ScriptCreate(PDEVICE_OBJECT device, PIRP irp) {
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const std::u16string_view name = platform::View(file->FileName);
    const std::u16string_view pinPrefix = KSSTRING_Pin;
    // A name without the pin prefix is an open of the filter itself, so it is counted and always
    // allowed.
    if (!name.starts_with(pinPrefix)) {
        ++ScriptOf(device).filtersOpen;
        return Complete(irp, STATUS_SUCCESS);
    }
    // The request's bytes ride two to a character after the prefix and a backslash.
    std::vector<BYTE> bytes;
    // Each character is split into its low byte then its high byte, rebuilding the request in its
    // original order.
    for (char16_t c : name.substr(pinPrefix.size() + 1)) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    KSPIN_CONNECT connect{};
    // Only the KSPIN_CONNECT is rebuilt; the data format that follows it is not read.
    std::memcpy(&connect, bytes.data(), sizeof connect);
    Script& script = ScriptOf(device);
    // The create is logged before pinCreateStatus is checked, so a refused create still appears in
    // the log.
    script.log.push_back("create pin " + std::to_string(connect.PinId) + " interface " +
                         std::to_string(connect.Interface.Id));
    if (!NT_SUCCESS(script.pinCreateStatus)) return Complete(irp, script.pinCreateStatus);
    file->FsContext = device;
    return Complete(irp, STATUS_SUCCESS);
}

// Closes of pin files are logged. Every other close lowers filtersOpen, which pairs with the
// increment in ScriptCreate.
NTSTATUS ScriptClose(PDEVICE_OBJECT device, PIRP irp) {
    if (IsPinFile(IoGetCurrentIrpStackLocation(irp)->FileObject)) {
        ScriptOf(device).log.push_back("close pin");
    } else {
        --ScriptOf(device).filtersOpen;
    }
    return Complete(irp, STATUS_SUCCESS);
}

// Pin file objects take connection-state sets, resets, and stream writes and reads, each logged.
// Filter file objects take only property requests, and these are the only ones that can be made to
// pend.
NTSTATUS ScriptControl(PDEVICE_OBJECT device, PIRP irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = location->Parameters.DeviceIoControl;
    Script& script = ScriptOf(device);
    // KS requests pass their input in Type3InputBuffer and their output or data in UserBuffer.
    // Both are read straight from the caller's memory.
    const void* input = parameters.Type3InputBuffer;
    if (IsPinFile(location->FileObject)) {
        switch (parameters.IoControlCode) {
            case IOCTL_KS_PROPERTY: {
                KSPROPERTY property;
                std::memcpy(&property, input, sizeof property);
                // On a pin, only a set of KSPROPERTY_CONNECTION_STATE is answered. The new state
                // is read from the output buffer, where the client puts the property's value.
                if (property.Set != KSPROPSETID_Connection ||
                    property.Id != KSPROPERTY_CONNECTION_STATE) {
                    return Complete(irp, STATUS_NOT_FOUND);
                }
                KSSTATE state;
                std::memcpy(&state, irp->UserBuffer, sizeof state);
                // The state is logged by number: stop 0, acquire 1, pause 2, run 3.
                script.log.push_back("state " + std::to_string(state));
                return Complete(irp, STATUS_SUCCESS);
            }
            case IOCTL_KS_RESET_STATE: {
                KSRESET reset;
                std::memcpy(&reset, input, sizeof reset);
                // The reset value is logged by number: 0 for KSRESET_BEGIN, 1 for KSRESET_END.
                script.log.push_back("reset " + std::to_string(reset));
                return Complete(irp, STATUS_SUCCESS);
            }
            case IOCTL_KS_WRITE_STREAM:
            case IOCTL_KS_READ_STREAM: {
                KSSTREAM_HEADER header;
                std::memcpy(&header, irp->UserBuffer, sizeof header);
                const bool write = parameters.IoControlCode == IOCTL_KS_WRITE_STREAM;
                script.log.push_back(std::string(write ? "write " : "read ") +
                                     std::to_string(header.FrameExtent));
                // Writes succeed. Reads fail with STATUS_DEVICE_NOT_READY, which the client sees
                // as Win32 error 0x15.
                return Complete(irp, write ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY);
            }
            default:
                return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    // The filter's file object takes nothing but property requests.
    if (parameters.IoControlCode != IOCTL_KS_PROPERTY) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // Zeroed first and filled only up to the input length. So a plain KSPROPERTY, shorter than a
    // KSP_PIN, leaves PinId at 0.
    KSP_PIN request{};
    std::memcpy(&request, input, std::min<ULONG>(parameters.InputBufferLength, sizeof request));
    // Turns gAnswerLater on for this one request and off again on every return path. Complete
    // reads the flag before it returns, so only filter property answers ever pend.
    struct Later {
        explicit Later(bool on) { gAnswerLater = on; }
        ~Later() { gAnswerLater = false; }
    } later(script.pendProperties);
    if (request.Property.Set == KSPROPSETID_Pin) return PinProperty(irp, script, request);
    if (request.Property.Set == KSPROPSETID_Topology &&
        request.Property.Id == KSPROPERTY_TOPOLOGY_NODES) {
        if (!script.nodesReadable) return Complete(irp, STATUS_NOT_FOUND);
        // reportedNodeCount, when set, replaces the header's Count, while the header's Size still
        // covers only the scripted nodes.
        return Answer(irp, Multiple(script.nodes, script.reportedNodeCount));
    }
    return Complete(irp, STATUS_NOT_FOUND);
}

// A heap that refuses one chosen allocation and knows what is still allocated.
class FailingHeap final : public KsHeap {
  public:
    explicit FailingHeap(int failAt) : failAt_(failAt) {}
    void* Allocate(std::size_t bytes) override {
        // The refused allocation is counted too. So Count() after a clean run is the number of
        // allocations the code made.
        if (++count_ == failAt_) return nullptr;
        void* block = OrdinaryKsHeap().Allocate(bytes);
        live_.insert(block);
        return block;
    }
    // A null block is ignored. A block this heap did not hand out fails the test and is still
    // passed to the ordinary heap.
    void Free(void* block) override {
        if (block == nullptr) return;
        EXPECT_EQ(live_.erase(block), 1u) << "freed a block it did not give";
        OrdinaryKsHeap().Free(block);
    }
    int Count() const { return count_; }
    std::size_t Outstanding() const { return live_.size(); }

  private:
    int failAt_;
    int count_ = 0;
    std::unordered_set<void*> live_;
};

// script_ is declared before machine_ and so is destroyed after it. The Script the device
// extension points at outlives the machine.
class KsClientTest : public ::testing::Test {
  protected:
    KsClientTest() {
        driver_.MajorFunction[IRP_MJ_CREATE] = ScriptCreate;
        driver_.MajorFunction[IRP_MJ_CLOSE] = ScriptClose;
        driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = ScriptControl;
        Kernel([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\KsClientTest");
            ASSERT_EQ(platform::Nt(IoCreateDevice(&driver_, sizeof(Script*), &name, FILE_DEVICE_KS,
                                                  0, FALSE, &device_)),
                      platform::Nt(STATUS_SUCCESS));
            *static_cast<Script**>(device_->DeviceExtension) = &script_;
            device_->Flags &= ~DO_DEVICE_INITIALIZING;
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\??\\KsClientTest");
            ASSERT_EQ(platform::Nt(IoCreateSymbolicLink(&link, &name)),
                      platform::Nt(STATUS_SUCCESS));
        });
    }
    // When the scheduler has faulted, teardown runs no more machine code. Otherwise it checks that
    // the device holds no references, meaning every handle a test opened was closed, and then
    // removes the link and the device.
    ~KsClientTest() override {
        if (machine_.scheduler().IsFaulted()) return;
        Kernel([&] {
            EXPECT_EQ(device_->ReferenceCount, 0) << "every handle was closed";
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\??\\KsClientTest");
            (void)IoDeleteSymbolicLink(&link);
            IoDeleteDevice(device_);
        });
    }

    // Runs kernel-side setup and teardown on the machine under the name "kernel". A run that fails
    // fails the test with its outcome.
    void Kernel(std::function<void()> body) {
        const platform::RunOutcome outcome = machine_.Run(std::move(body), "kernel");
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    void User(std::function<void()> body) {
        const platform::RunOutcome outcome = machine_.RunIn(process_, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    // The trace lines written since the last call, in order, without the machine's
    // "[time fiber] " prefix.
    std::vector<std::string> TraceLines() {
        std::vector<std::string> lines;
        for (const std::string& line : machine_.trace().Lines()) {
            // The prefix ends at the first "] ", and a line without one is kept whole. Clearing
            // afterwards means the next call sees only newer lines.
            const std::size_t end = line.find("] ");
            lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        machine_.trace().Clear();
        return lines;
    }
    // Compares against line ends, so the machine's prefix does not matter. The trace is left
    // uncleared, so several searches can run over the same lines.
    bool Traced(const std::string& text) {
        for (const std::string& line : machine_.trace().Lines()) {
            if (line.ends_with(text)) return true;
        }
        return false;
    }

    Script script_;
    platform::Machine machine_;
    platform::Process& process_ = machine_.NewProcess("client.exe");
    DRIVER_OBJECT driver_;
    PDEVICE_OBJECT device_ = nullptr;
};

// An audio filter opened on the scripted device; `enumerate` gives EnumeratePins'.
template <typename Filter = CKsAudRenFilter>
Filter* OpenFilter(HRESULT* enumerate = nullptr) {
    // The constructor's result is checked here. EnumeratePins' result is only handed back, since
    // several tests expect it to fail. The caller owns the returned filter and must delete it.
    HRESULT hr = E_FAIL;
    auto* filter = new Filter(kFilterPath, "", &hr);
    EXPECT_EQ(Hr(hr), Hr(S_OK));
    EXPECT_EQ(Hr(filter->Instantiate()), Hr(S_OK));
    const HRESULT enumerated = filter->EnumeratePins();
    if (enumerate != nullptr) *enumerate = enumerated;
    return filter;
}

// Lists pin ids in the order the list keeps them.
std::vector<ULONG> IdsOf(const CKsList<CKsPin>& pins) {
    std::vector<ULONG> ids;
    for (const CKsPin* pin : pins) ids.push_back(pin->GetId());
    return ids;
}

// Each case must leave exactly one error line naming the null argument. TraceLines clears the
// trace between cases.
TEST_F(KsClientTest, AFilterNeedsAPathAndANameAndSaysWhichIsMissing) {
    const struct {
        const char* link;
        const char* name;
        const char* message;
    } cases[] = {
        {nullptr, "name", "pszSymbolicLink cannot be NULL"},
        {kFilterPath, nullptr, "pszFriendlyName cannot be NULL"},
    };
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceError);
        for (const auto& c : cases) {
            HRESULT hr = S_OK;
            CKsFilter filter(c.link, c.name, &hr);
            EXPECT_EQ(Hr(hr), Hr(E_INVALIDARG));
            EXPECT_EQ(TraceLines(), std::vector<std::string>{c.message});
        }
    });
}

// Pins 7 to 9 each break one thing an audio pin needs: its interface id, its medium set, or its
// range's subtype.
TEST_F(KsClientTest, AudioPinsAreMadeByKindAndBadPinsAreSkippedWhileEnumerationGoesOn) {
    ScriptedPin unreadableName;
    unreadableName.unreadable = {KSPROPERTY_PIN_NAME, KSPROPERTY_PIN_CATEGORY};
    ScriptedPin noCommunication;
    noCommunication.unreadable = {KSPROPERTY_PIN_COMMUNICATION};
    ScriptedPin noDataFlow;
    noDataFlow.unreadable = {KSPROPERTY_PIN_DATAFLOW};
    ScriptedPin noStandardInterface;
    noStandardInterface.interfaces = {{KSINTERFACESETID_Standard, 1, 0}};
    ScriptedPin noStandardMedium;
    // The medium's set is the interface set's GUID, so the pin has no medium in the standard
    // medium set.
    noStandardMedium.mediums = {{KSINTERFACESETID_Standard, 0, 0}};
    ScriptedPin noAudioRange;
    // The specifier GUID is passed as the subtype, so the range's subtype is not PCM.
    noAudioRange.ranges = {PcmRange(2, 16, 16, 48000, 48000, KSDATAFORMAT_SPECIFIER_DSOUND)};
    script_.pins = {
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK},     // 0 render sink
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK},    // 1 capture sink
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE},  // 2 capture source: plain audio pin
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE},     // 3 a bridge: skipped
        noCommunication,                                   // 4 skipped
        noDataFlow,                                        // 5 skipped
        unreadableName,                                    // 6 kept: a render sink still
        noStandardInterface,                               // 7 dropped
        noStandardMedium,                                  // 8 dropped
        noAudioRange,                                      // 9 dropped
    };
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceEnumeration);
        HRESULT hr = E_FAIL;
        CKsAudRenFilter* filter = OpenFilter(&hr);
        EXPECT_EQ(Hr(hr), Hr(S_OK));
        // Pin 6 is kept although its name and category cannot be read. Only ids 0, 1, 2 and 6
        // survive, in order.
        EXPECT_EQ(IdsOf(filter->Pins()), (std::vector<ULONG>{0, 1, 2, 6}));
        EXPECT_EQ(IdsOf(filter->RenderSinkPins()), (std::vector<ULONG>{0, 6}));
        EXPECT_EQ(IdsOf(filter->CaptureSinkPins()), (std::vector<ULONG>{1}));
        EXPECT_EQ(IdsOf(filter->CaptureSourcePins()), (std::vector<ULONG>{2}));
        std::vector<KsPinType> types;
        for (const CKsPin* pin : filter->Pins()) types.push_back(pin->GetType());
        EXPECT_EQ(types,
                  (std::vector<KsPinType>{eKsPinRender, eKsPinCapture, eKsPinPlain, eKsPinRender}));
        for (const char* message : {
                 "Pin communication value doesn't make sense",
                 "Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION",
                 "Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW",
                 "Failed to retrieve pin property KSPROPERTY_PIN_NAME on PinID: 6",
                 "Failed to retrieve pin property KSPROPERTY_PIN_CATEGORY on PinID: 6",
                 "No standard streaming interfaces on the pin",
                 "No standard streaming mediums on the pin",
                 "No audio dataranges on the pin",
             }) {
            EXPECT_TRUE(Traced(message)) << message;
        }
        delete filter;
    });
}

// Each bridge pin is traced and skipped. With none left, enumeration traces that no pin is valid
// and fails.
TEST_F(KsClientTest, AFilterWhosePinsAllCommunicateWithNothingHasNoValidPins) {
    script_.pins.assign(3, ScriptedPin{KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE});
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceEnumeration);
        HRESULT hr = S_OK;
        CKsAudRenFilter* filter = OpenFilter(&hr);
        EXPECT_EQ(Hr(hr), Hr(E_FAIL));
        EXPECT_TRUE(filter->Pins().IsEmpty());
        const std::vector<std::string> expected = {
            "Pin communication value doesn't make sense",
            "Pin communication value doesn't make sense",
            "Pin communication value doesn't make sense",
            "No valid pins found on the filter",
        };
        EXPECT_EQ(TraceLines(), expected);
        delete filter;
    });
}

// Without a readable count, no pin is asked about at all, so only the two lines appear.
TEST_F(KsClientTest, AFilterWhosePinCountCannotBeReadHasNoPins) {
    script_.pins = {ScriptedPin{}};
    script_.countReadable = false;
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceEnumeration);
        HRESULT hr = S_OK;
        CKsAudRenFilter* filter = OpenFilter(&hr);
        EXPECT_EQ(Hr(hr), Hr(E_FAIL));
        EXPECT_EQ(TraceLines(),
                  (std::vector<std::string>{"Failed to retrieve count of pins in audio filter",
                                            "No valid pins found on the filter"}));
        delete filter;
    });
}

// Row index is pin id. A row's counts give how many times that pin appears in each list, so a
// "both" pin shows in two lists and the unrecognized value in none.
TEST_F(KsClientTest, PinsAreClassifiedByDataFlowAndCommunication) {
    // The plain filter keeps every pin, so each row of the classification shows.
    const struct {
        ULONG dataFlow, communication;
        std::vector<int> lists;  // render sink, capture source, capture sink, render source, none
    } rows[] = {
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, {0, 0, 0, 0, 1}},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, {1, 0, 0, 0, 0}},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SOURCE, {0, 0, 0, 1, 0}},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH, {1, 0, 0, 1, 0}},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, {0, 0, 0, 0, 1}},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, {0, 0, 1, 0, 0}},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE, {0, 1, 0, 0, 0}},
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH, {0, 1, 1, 0, 0}},
        {7, KSPIN_COMMUNICATION_SINK, {0, 0, 1, 0, 0}},  // any flow but in is capture
        {KSPIN_DATAFLOW_IN, 9, {0, 0, 0, 0, 0}},         // unclassified, noted
    };
    // Each pin is a default ScriptedPin except for its flow and communication.
    for (const auto& row : rows) script_.pins.push_back({row.dataFlow, row.communication});
    User([&] {
        // The unrecognized-communication message is written at note level, so the threshold is
        // raised to it.
        KsTraceThresholdScope threshold(kKsTraceNote);
        CKsFilter* filter = OpenFilter<CKsFilter>();
        EXPECT_EQ(filter->Pins().Count(), std::size(rows));
        const CKsList<CKsPin>* lists[] = {&filter->RenderSinkPins(), &filter->CaptureSourcePins(),
                                          &filter->CaptureSinkPins(), &filter->RenderSourcePins(),
                                          &filter->NoCommunicationPins()};
        for (ULONG id = 0; id < std::size(rows); ++id) {
            std::vector<int> in;
            for (const CKsList<CKsPin>* list : lists) {
                const std::vector<ULONG> ids = IdsOf(*list);
                in.push_back(std::count(ids.begin(), ids.end(), id));
            }
            EXPECT_EQ(in, rows[id].lists) << "pin " << id;
        }
        EXPECT_TRUE(Traced("Pin communication type not recognized"));
        delete filter;
    });
}

// No pins are scripted, so KSPROPERTY_PIN_CTYPES answers 0 and the plain filter reports itself not
// viable.
TEST_F(KsClientTest, APlainFilterWithNoPinsIsNotViable) {
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceError);
        HRESULT hr = S_OK;
        CKsFilter* filter = OpenFilter<CKsFilter>(&hr);
        EXPECT_EQ(Hr(hr), Hr(E_FAIL));
        EXPECT_TRUE(Traced("Filter is not viable. It has no pins."));
        delete filter;
    });
}

// A header claiming more nodes than the answer holds fails and keeps none. A header claiming fewer
// keeps that many from the front. Each kept node carries its index as id, a fixed tag, and its
// GUID.
TEST_F(KsClientTest, NodesAreKeptOnlyWhenTheirCountIsWhatTheFilterReports) {
    const std::vector<GUID> nodes = {KSNODETYPE_VOLUME, KSNODETYPE_MUTE, KSNODETYPE_DAC};
    const struct {
        const char* what;
        bool readable;
        std::optional<ULONG> reported;
        HRESULT expected;
        std::size_t kept;
    } cases[] = {
        {"three nodes", true, {}, S_OK, 3},
        {"a header claiming four", true, 4, E_FAIL, 0},
        {"a header claiming two: the third is not read", true, 2, S_OK, 2},
        {"no answer", false, {}, E_FAIL, 0},
    };
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceError);
        for (const auto& c : cases) {
            // The script is set before each filter is made, since nodes are read only at
            // EnumerateNodes.
            script_.nodes = nodes;
            script_.nodesReadable = c.readable;
            script_.reportedNodeCount = c.reported;
            HRESULT hr = E_FAIL;
            CKsFilter filter(kFilterPath, "", &hr);
            ASSERT_EQ(Hr(filter.Instantiate()), Hr(S_OK));
            EXPECT_EQ(Hr(filter.EnumerateNodes()), Hr(c.expected)) << c.what;
            ASSERT_EQ(filter.Nodes().Count(), c.kept) << c.what;
            ULONG id = 0;
            for (const CKsNode* node : filter.Nodes()) {
                EXPECT_EQ(node->m_nId, id);
                EXPECT_EQ(node->m_nTag, 0x454E4F4Eu);
                EXPECT_EQ(node->m_guidType, nodes[id]);
                ++id;
            }
            EXPECT_EQ(
                Traced("Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES"),
                !c.readable)
                << c.what;
            machine_.trace().Clear();
        }
    });
}

// A clean run counts allocations with a heap that never refuses. Each later allocation is then
// refused in turn, and the filter must report E_OUTOFMEMORY, keep no half-built pin or node list,
// and return every block on delete.
TEST_F(KsClientTest, RunningOutOfMemoryAnywhereInEnumerationLeavesNoPinAndNoBlock) {
    script_.pins = {ScriptedPin{KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK},
                    ScriptedPin{KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK}};
    // A second range on pin 0 adds more allocations to fail within one pin's enumeration.
    script_.pins[0].ranges.push_back(PcmRange(2, 32, 32, 44100, 192000));
    script_.nodes = {KSNODETYPE_VOLUME, KSNODETYPE_DAC};
    User([&] {
        // Count the allocations of a clean run, then refuse each one in turn.
        FailingHeap counting(0);
        {
            KsHeapScope scope(counting);
            HRESULT hr = E_FAIL;
            CKsAudRenFilter* filter = OpenFilter(&hr);
            ASSERT_EQ(Hr(hr), Hr(S_OK));
            ASSERT_EQ(Hr(filter->EnumerateNodes()), Hr(S_OK));
            delete filter;
        }
        // At least eleven allocations must happen, or the loop would cover little.
        ASSERT_GT(counting.Count(), 10);
        ASSERT_EQ(counting.Outstanding(), 0u);
        const int filterObject = 1;  // the filter itself comes first
        for (int failAt = filterObject + 1; failAt <= counting.Count(); ++failAt) {
            FailingHeap heap(failAt);
            KsHeapScope scope(heap);
            HRESULT hr = S_OK;
            // Made with new under the failing heap; its own allocation is number 1, which is why
            // the loop starts at 2.
            auto* filter = new CKsAudRenFilter(kFilterPath, "", &hr);
            ASSERT_EQ(Hr(filter->Instantiate()), Hr(S_OK));
            const HRESULT pins = filter->EnumeratePins();
            const HRESULT nodes = filter->EnumerateNodes();
            EXPECT_TRUE(pins == E_OUTOFMEMORY || nodes == E_OUTOFMEMORY)
                << "allocation " << failAt << ": pins " << Hr(pins) << ", nodes " << Hr(nodes);
            if (pins == E_OUTOFMEMORY) {
                EXPECT_TRUE(filter->Pins().IsEmpty()) << "allocation " << failAt;
                EXPECT_TRUE(filter->RenderSinkPins().IsEmpty()) << "allocation " << failAt;
            } else {
                EXPECT_EQ(Hr(pins), Hr(S_OK));
                EXPECT_TRUE(filter->Nodes().IsEmpty()) << "allocation " << failAt;
            }
            delete filter;
            EXPECT_EQ(heap.Outstanding(), 0u) << "allocation " << failAt;
        }
    });
}

// Block align is channels * bits / 8, e.g. 2 channels of 24 bits give 6 bytes and a byte rate of
// 288000 at 48000 Hz; 4 channels of 24 bits give 12.
WAVEFORMATEX Pcm(WORD channels, WORD bits, DWORD rate) {
    const WORD blockAlign = channels * bits / 8;
    return {WAVE_FORMAT_PCM, channels, rate, rate * blockAlign, blockAlign, bits, 0};
}

// cbSize is sizeof(WAVEFORMATEXTENSIBLE) minus sizeof(WAVEFORMATEX), that is 40 - 18 = 22. The
// valid bits equal the container bits, and the channel mask is 3.
WAVEFORMATEXTENSIBLE Extensible(WORD channels, WORD bits, DWORD rate, const GUID& subFormat) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format = Pcm(channels, bits, rate);
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.cbSize = sizeof format - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = 3;
    format.SubFormat = subFormat;
    return format;
}

// Each case offers one pin with one range. The flags pick which of bits, rate and channels are
// compared; 0 compares none, so even 9 channels of 1 bit at 1 Hz pass.
TEST_F(KsClientTest, TheFormatTestChecksWhatItsFlagsSelectAgainstEachRange) {
    // Only audio ranges are kept, so the major format is never a wildcard here.
    KSDATARANGE_AUDIO wildcard = PcmRange(1, 8, 8, 8000, 8000, GUID_NULL);
    wildcard.DataRange.Specifier = GUID_NULL;
    const struct {
        const char* what;
        KSDATARANGE_AUDIO range;
        WAVEFORMATEXTENSIBLE format;
        ULONG flags;
        bool supported;
    } cases[] = {
        {"inside every limit",
         PcmRange(2, 16, 24, 44100, 96000),
         {Pcm(2, 24, 48000)},
         kKsFormatAll,
         true},
        {"too many channels",
         PcmRange(2, 16, 24, 44100, 96000),
         {Pcm(4, 24, 48000)},
         kKsFormatAll,
         false},
        {"bits only: channels and rate ignored",
         PcmRange(2, 16, 24, 44100, 96000),
         {Pcm(8, 16, 8000)},
         kKsFormatBits,
         true},
        {"bits only: too wide",
         PcmRange(2, 16, 24, 44100, 96000),
         {Pcm(2, 32, 48000)},
         kKsFormatBits,
         false},
        {"rate only: channels and bits ignored",
         PcmRange(2, 16, 24, 44100, 96000),
         {Pcm(8, 8, 96000)},
         kKsFormatRate,
         true},
        {"rate only: too fast",
         PcmRange(2, 16, 24, 44100, 96000),
         {Pcm(2, 16, 192000)},
         kKsFormatRate,
         false},
        {"channels only",
         PcmRange(2, 16, 24, 44100, 96000),
         {Pcm(2, 32, 8000)},
         kKsFormatChannels,
         true},
        {"no checks", PcmRange(2, 16, 24, 44100, 96000), {Pcm(9, 1, 1)}, 0, true},
        {"extensible PCM on a PCM range", PcmRange(2, 16, 24, 44100, 96000),
         Extensible(2, 24, 48000, KSDATAFORMAT_SUBTYPE_PCM), kKsFormatAll, true},
        {"extensible float on a PCM range", PcmRange(2, 16, 24, 44100, 96000),
         Extensible(2, 24, 48000, platform::GuidLiteral("00000003-0000-0010-8000-00AA00389B71")),
         kKsFormatAll, false},
        {"a non-PCM tag on a PCM range",
         PcmRange(2, 16, 24, 44100, 96000),
         {[] {
             WAVEFORMATEX f = Pcm(2, 16, 48000);
             f.wFormatTag = 3;
             return f;
         }()},
         kKsFormatAll,
         false},
        {"wildcards match any subtype", wildcard,
         Extensible(1, 8, 8000, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF), kKsFormatAll, true},
    };
    // The script is read only when pins are enumerated, so each case opens a new filter after
    // setting its range.
    for (const auto& c : cases) {
        script_.pins = {ScriptedPin{}};
        script_.pins[0].ranges = {c.range};
        User([&] {
            CKsAudRenFilter* filter = OpenFilter();
            CKsAudPin* pin = filter->FindViablePin(&c.format.Format, c.flags);
            EXPECT_EQ(pin != nullptr, c.supported) << c.what;
            delete filter;
        });
    }
}

// A format is believed only as far as its tag allows: an extensible format carries 22
// more bytes, every other format at most that many; a cbSize that says otherwise is no
// format the pin takes, and the request is left as it was.
TEST_F(KsClientTest, AFormatWhoseSizeDoesNotFitItsTagIsRefused) {
    script_.pins = {ScriptedPin{}};
    // Only audio is kept; any subtype and specifier match this range.
    KSDATARANGE_AUDIO any = PcmRange(2, 16, 32, 8000, 192000, GUID_NULL);
    any.DataRange.Specifier = GUID_NULL;
    script_.pins[0].ranges = {any};
    const struct {
        const char* what;
        WORD tag;
        WORD cbSize;
        bool taken;
    } cases[] = {
        {"extensible, whole", WAVE_FORMAT_EXTENSIBLE, 22, true},
        {"extensible without its extension", WAVE_FORMAT_EXTENSIBLE, 0, false},
        {"extensible, cut short", WAVE_FORMAT_EXTENSIBLE, 21, false},
        {"extensible with more than an extension", WAVE_FORMAT_EXTENSIBLE, 600, false},
        {"float", 3, 0, true},
        {"float with a cbSize of thousands", 3, 4000, false},
        {"PCM: cbSize is not read", WAVE_FORMAT_PCM, 4000, true},
    };
    User([&] {
        CKsAudRenFilter* filter = OpenFilter();
        CKsAudRenPin* pin = static_cast<CKsAudRenPin*>(*filter->RenderSinkPins().begin());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // The format lies at the front of a buffer large enough for any cbSize, so
            // that trusting it reads defined (zero) bytes.
            std::vector<BYTE> buffer(sizeof(WAVEFORMATEX) + 0x10000);
            WAVEFORMATEXTENSIBLE format = Extensible(2, 24, 48000, KSDATAFORMAT_SUBTYPE_PCM);
            format.Format.wFormatTag = c.tag;
            format.Format.cbSize = c.cbSize;
            std::memcpy(buffer.data(), &format, sizeof format);
            const auto* given = reinterpret_cast<const WAVEFORMATEX*>(buffer.data());
            EXPECT_EQ(pin->IsFormatSupported(given, kKsFormatAll), c.taken);
            const ULONG before = pin->GetPinCreateSize();
            // The stored format is 18 bytes for PCM whatever cbSize says, and otherwise 18 plus
            // cbSize. For example, extensible with 22 gives 40 bytes and a FormatSize of 64 + 40 =
            // 104.
            const ULONG expected = c.tag == WAVE_FORMAT_PCM ? 18u : 18u + c.cbSize;
            if (c.taken) {
                EXPECT_EQ(Hr(pin->SetFormat(given)), Hr(S_OK));
                EXPECT_EQ(pin->GetDataFormat()->FormatSize, sizeof(KSDATAFORMAT) + expected);
            } else {
                EXPECT_EQ(Hr(pin->SetFormat(given)), Hr(E_INVALIDARG));
                // A refused format leaves the pin-create request at its earlier size.
                EXPECT_EQ(pin->GetPinCreateSize(), before) << "the request stays as it was";
            }
        }
        delete filter;
    });
}

// Each data range starts on an 8-byte boundary after the one before it, as the
// framework lays them out: a range whose size is no multiple of 8 is followed by
// padding, and the ranges after it count all the same.
TEST_F(KsClientTest, TheDataRangesAreWalkedOnTheirEightByteBoundaries) {
    // Padded to the next multiple of 8, each 84-byte range takes 88 bytes. The three ranges take
    // 264 bytes, and the header's Size is 8 + 264 = 272.
    constexpr ULONG kShortRange = 84;  // a whole KSDATARANGE_AUDIO without its padding
    std::vector<BYTE> bytes;
    const KSDATARANGE_AUDIO ranges[] = {PcmRange(2, 16, 16, 44100, 48000),
                                        PcmRange(2, 32, 32, 44100, 384000),
                                        PcmRange(2, 24, 24, 8000, 8000)};
    for (const KSDATARANGE_AUDIO& range : ranges) {
        KSDATARANGE_AUDIO copy = range;
        copy.DataRange.FormatSize = kShortRange;
        const auto* at = reinterpret_cast<const BYTE*>(&copy);
        bytes.insert(bytes.end(), at, at + kShortRange);
        // Rounds the list up to a multiple of 8 with 0xCC bytes, so a walk that read the padding
        // as a range would find nothing usable.
        bytes.resize((bytes.size() + 7) / 8 * 8, 0xCC);  // padding of no meaning
    }
    script_.pins = {ScriptedPin{}};
    script_.pins[0].rangeBytes = bytes;
    // Count is 3, not counting the padding.
    script_.pins[0].rangeCount = std::size(ranges);
    User([&] {
        CKsAudRenFilter* filter = OpenFilter();
        CKsAudRenPin* pin = static_cast<CKsAudRenPin*>(*filter->RenderSinkPins().begin());
        // Each format lies in one range only: 16 bits at 48000 Hz in the first, 32 bits at 384000
        // Hz in the second, 24 bits at 8000 Hz in the third. So reaching the later ranges needs
        // the padded steps.
        const WAVEFORMATEX formats[] = {Pcm(2, 16, 48000), Pcm(2, 32, 384000), Pcm(2, 24, 8000)};
        for (const WAVEFORMATEX& format : formats) {
            EXPECT_TRUE(pin->IsFormatSupported(&format, kKsFormatAll)) << format.wBitsPerSample;
        }
        delete filter;
    });
}

// Instantiating an object that is open already closes what it had first: a pin passes
// through STOP and goes, the filter's earlier handle is closed.
TEST_F(KsClientTest, InstantiatingAnOpenObjectClosesWhatItHadFirst) {
    script_.pins = {ScriptedPin{}};
    User([&] {
        CKsAudRenFilter* filter = OpenFilter();
        // Re-instantiating the open filter keeps exactly one filter handle open.
        ASSERT_EQ(script_.filtersOpen, 1);
        ASSERT_EQ(Hr(filter->Instantiate()), Hr(S_OK));
        EXPECT_EQ(script_.filtersOpen, 1);
        CKsAudRenPin* pin = static_cast<CKsAudRenPin*>(*filter->RenderSinkPins().begin());
        const WAVEFORMATEX format = Pcm(2, 16, 48000);
        ASSERT_EQ(Hr(pin->SetFormat(&format)), Hr(S_OK));
        ASSERT_EQ(Hr(pin->Instantiate(false)), Hr(S_OK));
        ASSERT_EQ(Hr(pin->SetState(KSSTATE_RUN)), Hr(S_OK));
        // The log shows the old instance set to run, then to stop, and closed before the new
        // create. The argument shows up as the interface id in each create: 0 after false, 1 after
        // true.
        ASSERT_EQ(Hr(pin->Instantiate(true)), Hr(S_OK));
        EXPECT_EQ(pin->GetState(), KSSTATE_STOP) << "the new instance starts stopped";
        delete filter;
        EXPECT_EQ(script_.filtersOpen, 0);
    });
    const std::vector<std::string> expected = {
        "create pin 0 interface 0", "state 3", "state 0",  "close pin",
        "create pin 0 interface 1", "state 0", "close pin"};
    EXPECT_EQ(script_.log, expected);
}

// A block goes back to the heap it came from, whichever heap is current where it is
// freed: a program that makes its objects under a private heap may let them go on a
// thread that never chose one.
TEST_F(KsClientTest, EveryBlockGoesBackToTheHeapItCameFrom) {
    script_.pins = {ScriptedPin{}};
    script_.nodes = {KSNODETYPE_VOLUME};
    User([&] {
        // Both heaps only count and track. A block freed on the wrong heap fails the test inside
        // FailingHeap::Free.
        FailingHeap privateHeap(0);
        CKsAudRenFilter* filter = nullptr;
        {
            KsHeapScope scope(privateHeap);
            filter = OpenFilter();
            ASSERT_EQ(Hr(filter->EnumerateNodes()), Hr(S_OK));
        }
        ASSERT_GT(privateHeap.Outstanding(), 0u);
        FailingHeap elsewhere(0);
        {
            KsHeapScope scope(elsewhere);
            delete filter;
        }
        EXPECT_EQ(privateHeap.Outstanding(), 0u);
        // Deleting the filter allocates nothing from the heap current at the time.
        EXPECT_EQ(elsewhere.Count(), 0);
    });
}

// Pin 0 takes only 16 bits at 44100 to 48000 Hz, so a 32-bit 384000 Hz format passes over it to
// pin 2. 768000 Hz lies beyond every range.
TEST_F(KsClientTest, FindViablePinTakesTheFirstSinkOfItsDirectionThatTakesTheFormat) {
    script_.pins = {
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK},
        // A capture pin that communicates both ways, as the device's own does: a plain
        // audio pin, but a capture sink all the same.
        {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BOTH},
        {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK},
    };
    script_.pins[0].ranges = {PcmRange(2, 16, 16, 44100, 48000)};
    script_.pins[1].ranges = {PcmRange(2, 16, 32, 44100, 384000)};
    script_.pins[2].ranges = {PcmRange(2, 16, 32, 44100, 384000)};
    User([&] {
        CKsAudRenFilter* render = OpenFilter();
        const WAVEFORMATEX cd = Pcm(2, 16, 44100);
        const WAVEFORMATEX hiRes = Pcm(2, 32, 384000);
        const WAVEFORMATEX tooFast = Pcm(2, 32, 768000);
        ASSERT_NE(render->FindViablePin(&cd, kKsFormatAll), nullptr);
        EXPECT_EQ(render->FindViablePin(&cd, kKsFormatAll)->GetId(), 0u);
        ASSERT_NE(render->FindViablePin(&hiRes, kKsFormatAll), nullptr);
        EXPECT_EQ(render->FindViablePin(&hiRes, kKsFormatAll)->GetId(), 2u);
        EXPECT_EQ(render->FindViablePin(&tooFast, kKsFormatAll), nullptr);
        delete render;
        CKsAudCapFilter* capture = OpenFilter<CKsAudCapFilter>();
        ASSERT_NE(capture->FindViablePin(&hiRes, kKsFormatAll), nullptr);
        EXPECT_EQ(capture->FindViablePin(&hiRes, kKsFormatAll)->GetId(), 1u);
        // Pin 1 is chosen as a capture sink although its own type is plain.
        EXPECT_EQ(capture->FindViablePin(&hiRes, kKsFormatAll)->GetType(), eKsPinPlain);
        delete capture;
    });
}

TEST_F(KsClientTest, ThePinCreateRequestStartsAsPcmAndTakesEachFormatItIsGiven) {
    script_.pins = {ScriptedPin{}};
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceError);
        CKsAudRenFilter* filter = OpenFilter();
        CKsAudRenPin* pin = static_cast<CKsAudRenPin*>(*filter->RenderSinkPins().begin());
        // A KSPIN_CONNECT (72 bytes with this build's 8-byte handle), a KSDATAFORMAT (64)
        // and an empty WAVEFORMATEX (18).
        ASSERT_EQ(pin->GetPinCreateSize(), 154u);
        const KSPIN_CONNECT* connect = pin->GetPinCreate();
        EXPECT_EQ(connect->Interface.Set, KSINTERFACESETID_Standard);
        EXPECT_EQ(connect->Interface.Id, 0u);
        EXPECT_EQ(connect->Medium.Set, KSMEDIUMSETID_Standard);
        EXPECT_EQ(connect->PinId, 0u);
        EXPECT_EQ(connect->PinToHandle, nullptr);
        EXPECT_EQ(connect->Priority.PriorityClass, KSPRIORITY_NORMAL);
        // The request asks for normal priority with subclass 1.
        EXPECT_EQ(connect->Priority.PrioritySubClass, 1u);
        const auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
        EXPECT_EQ(format->FormatSize, 82u);
        EXPECT_EQ(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);

        const WAVEFORMATEXTENSIBLE extensible = Extensible(2, 24, 96000, KSDATAFORMAT_SUBTYPE_PCM);
        ASSERT_EQ(Hr(pin->SetFormat(&extensible.Format)), Hr(S_OK));
        // The extensible format replaces the 18-byte WAVEFORMATEX with 40 bytes, giving 72 + 64 +
        // 40 = 176.
        EXPECT_EQ(pin->GetPinCreateSize(), 136u + 40u);
        format = pin->GetDataFormat();
        EXPECT_EQ(format->FormatSize, 104u);
        // SampleSize follows the block align: 2 channels of 24 bits give 6.
        EXPECT_EQ(format->SampleSize, 6u);
        EXPECT_EQ(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) << "the header is kept";
        EXPECT_EQ(std::memcmp(format + 1, &extensible, sizeof extensible), 0);

        const WAVEFORMATEX pcm = Pcm(1, 16, 44100);
        ASSERT_EQ(Hr(pin->SetFormat(&pcm)), Hr(S_OK));
        // A plain PCM format shrinks the request back to 154. One channel of 16 bits gives a
        // SampleSize of 2.
        EXPECT_EQ(pin->GetPinCreateSize(), 154u);
        EXPECT_EQ(pin->GetDataFormat()->FormatSize, 82u);
        EXPECT_EQ(pin->GetDataFormat()->SampleSize, 2u);

        // A null format fails and is traced.
        EXPECT_EQ(Hr(pin->SetFormat(nullptr)), Hr(E_FAIL));
        EXPECT_TRUE(Traced("pwfx or m_pksDataFormatWfx are NULL"));
        delete filter;
    });
}

// The log must show state 1, 2 and 3 in that order, then a write and a read of 192 bytes each.
// After that come reset begin and end from one Reset, a stop before the close, and no more traffic
// from the second ClosePin.
TEST_F(KsClientTest, APinInstanceMovesThroughItsStatesAndClosingPassesThroughStop) {
    script_.pins = {ScriptedPin{}};
    User([&] {
        CKsAudRenFilter* filter = OpenFilter();
        CKsAudRenPin* pin = static_cast<CKsAudRenPin*>(*filter->RenderSinkPins().begin());
        const WAVEFORMATEX format = Pcm(2, 16, 48000);
        ASSERT_EQ(Hr(pin->SetFormat(&format)), Hr(S_OK));
        ASSERT_EQ(Hr(pin->Instantiate(false)), Hr(S_OK));
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            ASSERT_EQ(Hr(pin->SetState(state)), Hr(S_OK));
            EXPECT_EQ(pin->GetState(), state);
        }
        std::vector<BYTE> data(192);
        KSSTREAM_HEADER header{};
        header.Size = sizeof header;
        header.FrameExtent = data.size();
        header.DataUsed = data.size();
        header.Data = data.data();
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(Hr(pin->WriteData(&header, &overlapped)), Hr(S_OK));
        // The write completed at once, so the manual-reset event is already set when the client
        // returns.
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        {
            KsTraceThresholdScope threshold(kKsTraceError);
            EXPECT_EQ(Hr(pin->ReadData(&header, &overlapped)), Hr(E_FAIL));
            // The driver's STATUS_DEVICE_NOT_READY reaches the client as Win32 error 0x15.
            EXPECT_TRUE(Traced("DeviceIoControl Failed!  Error=0x00000015"));  // not ready
        }
        CloseHandle(overlapped.hEvent);
        EXPECT_EQ(Hr(pin->Reset()), Hr(S_OK));
        pin->ClosePin();
        EXPECT_EQ(pin->GetState(), KSSTATE_STOP);
        // With no instance left, this second close sends nothing, which the log confirms.
        pin->ClosePin();  // nothing left to close
        ASSERT_EQ(Hr(pin->Instantiate(true)), Hr(S_OK));
        delete filter;  // deleting the pin closes its instance, stopping it first
    });
    const std::vector<std::string> expected = {"create pin 0 interface 0",
                                               "state 1",
                                               "state 2",
                                               "state 3",
                                               "write 192",
                                               "read 192",
                                               "reset 0",
                                               "reset 1",
                                               "state 0",
                                               "close pin",
                                               "create pin 0 interface 1",
                                               "state 0",
                                               "close pin"};
    EXPECT_EQ(script_.log, expected);
}

TEST_F(KsClientTest, APinTheDriverRefusesGivesTheFoldedWin32Error) {
    script_.pins = {ScriptedPin{}};
    // The expected HRESULT 0x800705AA is HRESULT_FROM_WIN32 of the Win32 code this status maps to,
    // 0x5AA.
    script_.pinCreateStatus = STATUS_INSUFFICIENT_RESOURCES;  // ERROR_NO_SYSTEM_RESOURCES
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceError);
        CKsAudRenFilter* filter = OpenFilter();
        CKsPin* pin = *filter->RenderSinkPins().begin();
        EXPECT_EQ(Hr(pin->Instantiate()), Hr(static_cast<HRESULT>(0x800705AA)));
        EXPECT_TRUE(Traced("Failed to instantiate pin. hr=0x800705aa"));
        // After a failed create, the pin holds no usable handle.
        EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
        delete filter;
    });
}

// Stands in for the machine's KsCreatePin export, counting the pins made through it.
int gCountedPinCreates = 0;
// Counts the call and passes it on to KsCreatePin unchanged, so a pin is still made on the
// scripted device.
DWORD CountingKsCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, DWORD access, HANDLE* pin) {
    ++gCountedPinCreates;
    return KsCreatePin(filter, connect, access, pin);
}

// A library that exports only the given name, bound to the counting function. A wrong name
// therefore leaves KsCreatePin unresolved.
platform::UserLibrary KsUserExporting(const char* name) {
    return {.exports = {{name, reinterpret_cast<FARPROC>(&CountingKsCreatePin)}}};
}

// The first Instantiate in process_ resolves the export and keeps it. After the library is
// removed, the same process still creates pins through it, while a new process gets
// ERROR_FILE_NOT_FOUND and makes no call.
TEST_F(KsClientTest, PinsAreMadeThroughTheKsuserExportTakenOnceInEachProcess) {
    script_.pins = {ScriptedPin{}};
    gCountedPinCreates = 0;
    machine_.images().AddLibrary("ksuser.dll", KsUserExporting("KsCreatePin"));
    const auto instantiate = [&](platform::Process& process) {
        HRESULT hr = E_FAIL;
        const platform::RunOutcome outcome = machine_.RunIn(process, [&] {
            CKsAudRenFilter* filter = OpenFilter();
            CKsAudRenPin* pin = static_cast<CKsAudRenPin*>(*filter->RenderSinkPins().begin());
            const WAVEFORMATEX format = Pcm(2, 16, 48000);
            EXPECT_EQ(Hr(pin->SetFormat(&format)), Hr(S_OK));
            hr = pin->Instantiate();
            delete filter;
        });
        EXPECT_TRUE(outcome.Ok()) << outcome;
        return hr;
    };
    EXPECT_EQ(Hr(instantiate(process_)), Hr(S_OK));
    EXPECT_EQ(gCountedPinCreates, 1);
    // The process keeps the function it took: the library going from the machine does
    // not reach it, while a process that starts now finds nothing to take.
    machine_.images().RemoveLibrary("ksuser.dll");
    EXPECT_EQ(Hr(instantiate(process_)), Hr(S_OK));
    EXPECT_EQ(gCountedPinCreates, 2);
    EXPECT_EQ(Hr(instantiate(machine_.NewProcess("later.exe"))),
              Hr(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
    EXPECT_EQ(gCountedPinCreates, 2);
}

TEST_F(KsClientTest, AMissingKsuserOrExportGivesFileNotFoundAndCreatesNothing) {
    script_.pins = {ScriptedPin{}};
    const struct {
        const char* name;
        std::optional<platform::UserLibrary> library;  // none: the machine lacks ksuser.dll
    } cases[] = {
        {"no library", std::nullopt},
        {"no export", KsUserExporting("KsCreatePinEx")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gCountedPinCreates = 0;
        if (c.library) {
            machine_.images().AddLibrary("KSUSER.DLL", *c.library);
        } else {
            // Removing the library makes the machine lack ksuser.dll, whatever it held before.
            machine_.images().RemoveLibrary("ksuser.dll");
        }
        // Each case runs in a new process, so no resolved export is already kept there.
        platform::Process& process = machine_.NewProcess(c.name);
        const platform::RunOutcome outcome = machine_.RunIn(process, [&] {
            KsTraceThresholdScope threshold(kKsTraceError);
            CKsAudRenFilter* filter = OpenFilter();
            CKsPin* pin = *filter->RenderSinkPins().begin();
            EXPECT_EQ(Hr(pin->Instantiate()), Hr(static_cast<HRESULT>(0x80070002)));
            EXPECT_TRUE(Traced("Failed to instantiate pin. hr=0x80070002"));
            EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin->GetHandle()));
            // A failed lookup is not kept: the library arriving later is taken then.
            machine_.images().AddLibrary("ksuser.dll", KsUserExporting("KsCreatePin"));
            EXPECT_EQ(Hr(pin->Instantiate()), Hr(S_OK));
            delete filter;
        });
        ASSERT_TRUE(outcome.Ok()) << outcome;
        // Only the retry after the library was added reached the driver, so one counted call and
        // one create are logged.
        EXPECT_EQ(gCountedPinCreates, 1);
        EXPECT_EQ(std::count(script_.log.begin(), script_.log.end(), "create pin 0 interface 0"),
                  1);
        // Cleared so the next case counts its creates and messages from zero.
        script_.log.clear();
        machine_.trace().Clear();
    }
}

// An invalid handle fails at once, zeroes the byte count, and writes one error line. A size query
// counts STATUS_BUFFER_OVERFLOW as success. A given buffer too small for the answer fails.
// SafeCloseHandle leaves the handle invalid, and calling it again still returns true.
TEST_F(KsClientTest, SyncIoctlAnswersSizeQueriesAndRefusesAnInvalidHandle) {
    script_.nodes = {KSNODETYPE_VOLUME};
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceError);
        KSPROPERTY nodes{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
        ULONG bytes = 7;
        EXPECT_EQ(Hr(CKsIrpTarget::SyncIoctl(INVALID_HANDLE_VALUE, IOCTL_KS_PROPERTY, &nodes,
                                             sizeof nodes, nullptr, 0, &bytes)),
                  Hr(E_FAIL));
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(TraceLines(), std::vector<std::string>{"CKsIrpTarget::SyncIoctl Invalid Handle"});

        const HANDLE filter = CreateFileA(kFilterPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        // The driver answers the size query with STATUS_BUFFER_OVERFLOW.
        EXPECT_EQ(Hr(CKsIrpTarget::SyncIoctl(filter, IOCTL_KS_PROPERTY, &nodes, sizeof nodes,
                                             nullptr, 0, &bytes)),
                  Hr(S_OK));
        // One node makes an answer of 8 + 16 = 24 bytes.
        EXPECT_EQ(bytes, sizeof(KSMULTIPLE_ITEM) + sizeof(GUID));
        // A buffer too small for the answer is a failure when a buffer was given.
        KSMULTIPLE_ITEM header{};
        EXPECT_EQ(Hr(CKsIrpTarget::SyncIoctl(filter, IOCTL_KS_PROPERTY, &nodes, sizeof nodes,
                                             &header, sizeof header, &bytes)),
                  Hr(E_FAIL));
        EXPECT_EQ(bytes, 0u);
        HANDLE handle = filter;
        EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(handle));
        EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CKsIrpTarget::SafeCloseHandle(handle));
    });
}

// A request the driver pends is waited for, and its outcome and byte count are read
// from the OVERLAPPED once it has ended: a size query answered late is a size query.
TEST_F(KsClientTest, SyncIoctlWaitsForARequestThatPendsAndReadsItsOutcomeThen) {
    script_.nodes = {KSNODETYPE_VOLUME, KSNODETYPE_DAC};
    script_.pendProperties = true;
    User([&] {
        KsTraceThresholdScope threshold(kKsTraceError);
        const HANDLE filter = CreateFileA(kFilterPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_TRUE(CKsIrpTarget::IsValidHandle(filter));
        KSPROPERTY nodes{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
        // Two node GUIDs make 8 + 2 * 16 = 40 bytes.
        constexpr ULONG kAnswer = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(GUID);
        const platform::VirtualTime start = platform::Machine::Current()->Now();
        ULONG bytes = 7;
        EXPECT_EQ(Hr(CKsIrpTarget::SyncIoctl(filter, IOCTL_KS_PROPERTY, &nodes, sizeof nodes,
                                             nullptr, 0, &bytes)),
                  Hr(S_OK));
        EXPECT_EQ(bytes, kAnswer);
        // Machine time advanced by exactly the driver's one-millisecond delay, so the call waited
        // for the late completion before returning.
        EXPECT_EQ(platform::Machine::Current()->Now(), start + platform::kMillisecond)
            << "the answer came late";

        std::vector<BYTE> answer(kAnswer);
        EXPECT_EQ(Hr(CKsIrpTarget::SyncIoctl(filter, IOCTL_KS_PROPERTY, &nodes, sizeof nodes,
                                             answer.data(), kAnswer, &bytes)),
                  Hr(S_OK));
        EXPECT_EQ(bytes, kAnswer);
        GUID second;
        // The second GUID starts after the 8-byte header and the first 16-byte GUID, at offset 24.
        std::memcpy(&second, answer.data() + sizeof(KSMULTIPLE_ITEM) + sizeof(GUID), sizeof second);
        EXPECT_EQ(second, KSNODETYPE_DAC);

        // Too small a buffer: the late failure is a failure.
        EXPECT_EQ(Hr(CKsIrpTarget::SyncIoctl(filter, IOCTL_KS_PROPERTY, &nodes, sizeof nodes,
                                             answer.data(), sizeof(KSMULTIPLE_ITEM), &bytes)),
                  Hr(E_FAIL));
        EXPECT_EQ(bytes, 0u);
        EXPECT_TRUE(CloseHandle(filter));

        // The list read built on it.
        HRESULT hr = E_FAIL;
        CKsFilter listed(kFilterPath, "", &hr);
        ASSERT_EQ(Hr(listed.Instantiate()), Hr(S_OK));
        // EnumerateNodes makes its sizing query and its read through the same waits, and keeps
        // both nodes.
        EXPECT_EQ(Hr(listed.EnumerateNodes()), Hr(S_OK));
        EXPECT_EQ(listed.Nodes().Count(), 2u);
    });
}

// At the default threshold nothing is written. At the call threshold, each function's Enter and
// Leave lines wrap the lines of the calls it makes, and Leave gives the HRESULT returned, here
// E_FAIL as 0x80004005.
TEST_F(KsClientTest, TheTraceWritesEntryAndExitOnlyAtTheirLevel) {
    script_.nodes = {KSNODETYPE_VOLUME};
    User([&] {
        HRESULT hr = E_FAIL;
        CKsFilter filter(kFilterPath, "", &hr);
        ASSERT_EQ(Hr(filter.Instantiate()), Hr(S_OK));
        ASSERT_EQ(Hr(filter.EnumerateNodes()), Hr(S_OK));
        EXPECT_TRUE(TraceLines().empty()) << "the threshold is 0 unless raised";
        {
            KsTraceThresholdScope threshold(kKsTraceCall);
            script_.nodesReadable = false;
            EXPECT_EQ(Hr(filter.EnumerateNodes()), Hr(E_FAIL));
        }
        const std::vector<std::string> expected = {
            "CKsFilter::EnumerateNodes() Enter",
            "CKsIrpTarget::SyncIoctl() Enter",
            "CKsIrpTarget::SyncIoctl Leave, returning 0x80004005",
            "Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES",
            "CKsFilter::EnumerateNodes Leave, returning 0x80004005",
        };
        EXPECT_EQ(TraceLines(), expected);
        // A message longer than the trace's buffer is cut to it.
        KsTraceThresholdScope threshold(kKsTraceError);
        // A 400-character message comes out as kKsTraceMessageChars - 1 characters.
        KsTrace(kKsTraceError, "%s", std::string(400, 'x').c_str());
        EXPECT_EQ(TraceLines(),
                  std::vector<std::string>{std::string(kKsTraceMessageChars - 1, 'x')});
    });
}

}  // namespace
}  // namespace kaldrit
