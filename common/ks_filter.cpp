/*
 * Builds kernel-streaming filters from a device path and friendly name, opens them, and reads
 * their topology nodes and pin types through KS property requests on the filter's handle.
 * m_listPins owns every pin. The five classified lists hold the same pointers without owning them,
 * so emptying them never deletes a pin. Both EnumeratePins variants destroy the old pins, make one
 * pin per type id from 0 up to the reported count, and then call ClassifyPins. Instantiate has to
 * succeed first, because every property read here goes through m_handle and fails on an invalid
 * handle.
 */
#include "common/ks_filter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ks_trace.h"
#include "platform/ks/ks_topology.h"
#include "platform/win32/windows.h"

namespace kaldrit {
namespace {

// The "%s" format keeps a percent sign in a path or name from being read as a conversion. snprintf
// cuts the text to fit and always ends it with a terminator.
void CopyName(char (&to)[kKsNameChars], const char* from) {
    std::snprintf(to, sizeof to, "%s", from);
}

// The classified lists a pin belongs in, by its data flow and communication.
struct Classes {
    bool noCommunication, renderSink, renderSource, captureSink, captureSource;
};
// Returns false, with every flag cleared, for a communication value outside the four known ones.
// Any data flow other than KSPIN_DATAFLOW_IN counts as capture. Example: OUT with BOTH sets
// captureSink and captureSource.
bool Classify(ULONG dataFlow, ULONG communication, Classes* classes) {
    const bool in = dataFlow == KSPIN_DATAFLOW_IN;
    *classes = {};
    switch (communication) {
        case KSPIN_COMMUNICATION_NONE:
            classes->noCommunication = true;
            return true;
        case KSPIN_COMMUNICATION_SINK:
            (in ? classes->renderSink : classes->captureSink) = true;
            return true;
        case KSPIN_COMMUNICATION_SOURCE:
            (in ? classes->renderSource : classes->captureSource) = true;
            return true;
        case KSPIN_COMMUNICATION_BOTH:
            (in ? classes->renderSink : classes->captureSink) = true;
            (in ? classes->renderSource : classes->captureSource) = true;
            return true;
        default:
            return false;
    }
}

}  // namespace

CKsFilter::CKsFilter(const char* pszSymbolicLink, const char* pszFriendlyName, HRESULT* hr) {
    KsTraceCall call("CKsFilter::CKsFilter");
    HRESULT result = S_OK;
    if (pszSymbolicLink == nullptr) {
        KsTrace(kKsTraceError, "pszSymbolicLink cannot be NULL");
        result = E_INVALIDARG;
    } else if (pszFriendlyName == nullptr) {
        KsTrace(kKsTraceError, "pszFriendlyName cannot be NULL");
        result = E_INVALIDARG;
    } else {
        CopyName(m_szFilterName, pszSymbolicLink);
        CopyName(m_szFriendlyName, pszFriendlyName);
    }
    // The object is built even when an argument is null. Its names then stay empty strings, so the
    // caller must check *hr.
    if (hr != nullptr) *hr = call.Return(result);
}

CKsFilter::~CKsFilter() {
    KsTraceCall call("CKsFilter::~CKsFilter");
    // The lists go here, not through the overridable DestroyLists: a derived filter is
    // already gone.
    CKsFilter::DestroyLists();
    // The handle is closed after the pins and nodes are deleted.
    SafeCloseHandle(m_handle);
}

HRESULT CKsFilter::Instantiate() {
    KsTraceCall call("CKsFilter::Instantiate");
    // A filter opened again lets go of the handle it had, which would stay open for the
    // life of the process otherwise.
    SafeCloseHandle(m_handle);
    // A share mode of 0 asks for the device without sharing it. The overlapped flag means every
    // request must wait through SyncIoctl's event.
    m_handle = CreateFileA(m_szFilterName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (!IsValidHandle(m_handle)) {
        KsTrace(kKsTraceError,
                "CKsFilter::Instantiate: CreateFile failed for device %s.  ErrorCode = 0x%08x",
                m_szFilterName, GetLastError());
        // A failed CreateFile leaves m_handle invalid, so later property reads fail rather than
        // use a stale handle.
        return call.Return(E_FAIL);
    }
    return call.Return(S_OK);
}

HRESULT CKsFilter::EnumerateNodes() {
    KsTraceCall call("CKsFilter::EnumerateNodes");
    // Emptied first, so calling this again replaces the nodes instead of appending to them.
    m_listNodes.Clear([](CKsNode* node) { delete node; });
    KSMULTIPLE_ITEM* multiple = nullptr;
    ULONG bytes = 0;
    KSPROPERTY request{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
    HRESULT hr = ReadMultiple(m_handle, &request, sizeof request, &multiple, &bytes);
    if (FAILED(hr)) {
        KsTrace(kKsTraceError,
                "Failed to get property KSPROPSETID_Topology.KSPROPERTY_TOPOLOGY_NODES");
        return call.Return(hr);
    }
    const ULONG reported = multiple != nullptr ? multiple->Count : 0;
    // Only the GUIDs the answer really holds are read, whatever its header claims.
    ULONG held = 0;
    if (multiple != nullptr) {
        // Example: if the read filled 24 bytes and Size claims 40, then filled is 24. (24 - 8) /
        // 16 leaves room for one GUID, so held is 1 even when Count says 2.
        const ULONG filled = std::min(bytes, multiple->Size);
        if (filled >= sizeof(KSMULTIPLE_ITEM)) {
            held = std::min<ULONG>(reported, (filled - sizeof(KSMULTIPLE_ITEM)) / sizeof(GUID));
        }
    }
    const auto* types = held != 0 ? reinterpret_cast<const GUID*>(multiple + 1) : nullptr;
    for (ULONG i = 0; i < held; ++i) {
        auto* node = new CKsNode;
        // KsHeapObject's operator new is noexcept and gives null when the current heap has
        // nothing.
        if (node == nullptr) {
            hr = E_OUTOFMEMORY;
            break;
        }
        // The node id is its position in the answer.
        node->m_nId = i;
        std::memcpy(&node->m_guidType, &types[i], sizeof(GUID));
        if (!m_listNodes.AddTail(node)) {
            delete node;
            hr = E_OUTOFMEMORY;
            break;
        }
    }
    KsFree(multiple);
    // All or nothing: a truncated answer, a short count or an allocation failure leaves no nodes
    // at all. An E_OUTOFMEMORY already in hr is kept over E_FAIL.
    if (m_listNodes.Count() != reported) {
        m_listNodes.Clear([](CKsNode* node) { delete node; });
        if (SUCCEEDED(hr)) hr = E_FAIL;
    }
    return call.Return(hr);
}

bool CKsFilter::KeepPin(CKsPin* pin) {
    // On success the pin list takes ownership of the pin.
    if (m_listPins.AddTail(pin)) return true;
    delete pin;
    return false;
}

ULONG CKsFilter::PinTypeCount() {
    ULONG pinTypes = 0;
    // Pin id 0 fills the KSP_PIN that carries this filter-wide count.
    if (FAILED(GetPinPropertySimple(0, KSPROPERTY_PIN_CTYPES, &pinTypes, sizeof pinTypes))) {
        // Enumeration goes on to classify no pins.
        KsTrace(kKsTraceEnumeration, "Failed to retrieve count of pins in audio filter");
        return 0;
    }
    return pinTypes;
}

HRESULT CKsFilter::EnumeratePins() {
    KsTraceCall call("CKsFilter::EnumeratePins");
    // This also clears the classified lists, so none of them keeps a pointer to a pin deleted
    // here.
    DestroyPinLists();
    const ULONG pinTypes = PinTypeCount();
    for (ULONG id = 0; id < pinTypes; ++id) {
        HRESULT hr = S_OK;
        // The pin's constructor reports its own failure through hr.
        auto* pin = new CKsPin(this, id, &hr);
        if (pin == nullptr) {
            KsTrace(kKsTraceError, "Failed to create pin");
            continue;
        }
        if (FAILED(hr)) {
            KsTrace(kKsTraceError, "Failed to construct pin");
            delete pin;
            continue;
        }
        // Unlike the audio variant, a failed list entry only loses this pin, and enumeration goes
        // on.
        if (!KeepPin(pin)) KsTrace(kKsTraceError, "Failed to add pin to list");
    }
    // When classifying runs out of memory, that error is returned as is: the classified lists are
    // empty but the pins stay.
    HRESULT hr = ClassifyPins();
    // A filter whose only pins have no communication still counts as viable here.
    if (SUCCEEDED(hr) && m_listRenderSinkPins.IsEmpty() && m_listCaptureSourcePins.IsEmpty() &&
        m_listCaptureSinkPins.IsEmpty() && m_listRenderSourcePins.IsEmpty() &&
        m_listNoCommPins.IsEmpty()) {
        KsTrace(kKsTraceError, "Filter is not viable. It has no pins.");
        hr = E_FAIL;
    }
    return call.Return(hr);
}

HRESULT CKsAudFilter::EnumeratePins() {
    KsTraceCall call("CKsAudFilter::EnumeratePins");
    DestroyPinLists();
    const ULONG pinTypes = PinTypeCount();
    for (ULONG id = 0; id < pinTypes; ++id) {
        ULONG communication = 0;
        if (FAILED(GetPinPropertySimple(id, KSPROPERTY_PIN_COMMUNICATION, &communication,
                                        sizeof communication))) {
            KsTrace(kKsTraceEnumeration,
                    "Failed to retrieve pin property KSPROPERTY_PIN_COMMUNICATION");
            continue;
        }
        // This range leaves out KSPIN_COMMUNICATION_NONE, so an audio filter never fills its
        // no-communication list.
        if (communication < KSPIN_COMMUNICATION_SINK || communication > KSPIN_COMMUNICATION_BOTH) {
            KsTrace(kKsTraceEnumeration, "Pin communication value doesn't make sense");
            continue;
        }
        ULONG dataFlow = 0;
        if (FAILED(GetPinPropertySimple(id, KSPROPERTY_PIN_DATAFLOW, &dataFlow, sizeof dataFlow))) {
            KsTrace(kKsTraceEnumeration, "Failed to retrieve pin property KSPROPERTY_PIN_DATAFLOW");
            continue;
        }
        HRESULT hr = S_OK;
        CKsAudPin* pin = nullptr;
        // Only a pure sink gets the render or capture class. BOTH and SOURCE pins become plain
        // CKsAudPin.
        if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_IN) {
            pin = new CKsAudRenPin(this, id, &hr);
        } else if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_OUT) {
            pin = new CKsAudCapPin(this, id, &hr);
        } else {
            pin = new CKsAudPin(this, id, &hr);
        }
        // Any of the three allocation failures ends the whole enumeration with every pin deleted.
        // Other construction failures only skip the pin.
        bool outOfMemory = pin == nullptr;
        if (outOfMemory) {
            KsTrace(kKsTraceError, "Failed to create audio pin");
        } else if (hr == E_OUTOFMEMORY) {
            // A pin that could not keep what it read is not a bad pin: memory ran out.
            delete pin;
            outOfMemory = true;
        } else if (FAILED(hr)) {
            delete pin;
            continue;
        } else if (!KeepPin(pin)) {
            KsTrace(kKsTraceError, "Unable to allocate list entry to save pin in");
            outOfMemory = true;
        }
        if (outOfMemory) {
            KsTrace(kKsTraceError, "Ran out of memory enumerating pins - deleting all pins");
            DestroyPinLists();
            return call.Return(E_OUTOFMEMORY);
        }
    }
    HRESULT hr = ClassifyPins();
    // Unlike the plain variant, running out of memory while classifying also deletes the pins.
    if (hr == E_OUTOFMEMORY) {
        DestroyPinLists();
        return call.Return(hr);
    }
    // No-communication pins are left out of this test because the audio loop never makes them.
    if (m_listRenderSinkPins.IsEmpty() && m_listCaptureSourcePins.IsEmpty() &&
        m_listCaptureSinkPins.IsEmpty() && m_listRenderSourcePins.IsEmpty()) {
        KsTrace(kKsTraceError, "No valid pins found on the filter");
        hr = E_FAIL;
    }
    return call.Return(hr);
}

HRESULT CKsFilter::ClassifyPins() {
    KsTraceCall call("CKsFilter::ClassifyPins");
    ClearClassifiedLists();
    // A pin goes into at most two lists: sink and source of the same direction, for BOTH.
    for (CKsPin* pin : m_listPins) {
        Classes classes;
        if (!Classify(pin->GetDataFlow(), pin->GetCommunication(), &classes)) {
            KsTrace(kKsTraceNote, "Pin communication type not recognized");
            continue;
        }
        // The && chain stops at the first failed AddTail. Example: an IN pin with BOTH added to
        // the render sinks whose render-source entry fails gives false, and the partial entries
        // are then dropped.
        const bool kept = (!classes.noCommunication || m_listNoCommPins.AddTail(pin)) &&
                          (!classes.renderSink || m_listRenderSinkPins.AddTail(pin)) &&
                          (!classes.renderSource || m_listRenderSourcePins.AddTail(pin)) &&
                          (!classes.captureSink || m_listCaptureSinkPins.AddTail(pin)) &&
                          (!classes.captureSource || m_listCaptureSourcePins.AddTail(pin));
        if (!kept) {
            ClearClassifiedLists();
            return call.Return(E_OUTOFMEMORY);
        }
    }
    return call.Return(S_OK);
}

void CKsFilter::ClearClassifiedLists() {
    // Clear without a deleter only drops the entries; the pins themselves belong to m_listPins.
    m_listRenderSinkPins.Clear();
    m_listCaptureSourcePins.Clear();
    m_listCaptureSinkPins.Clear();
    m_listRenderSourcePins.Clear();
    m_listNoCommPins.Clear();
}

void CKsFilter::DestroyPinLists() {
    ClearClassifiedLists();
    m_listPins.Clear([](CKsPin* pin) { delete pin; });
}

void CKsFilter::DestroyLists() {
    KsTraceCall call("CKsFilter::DestroyLists");
    m_listNodes.Clear([](CKsNode* node) { delete node; });
    DestroyPinLists();
}

HRESULT CKsFilter::GetPinPropertySimple(ULONG pinId, ULONG propertyId, void* out, ULONG outSize) {
    KsTraceCall call("CKsFilter::GetPinPropertySimple");
    // The KSP_PIN holds the property request, the pin id and a reserved zero.
    KSP_PIN request{{KSPROPSETID_Pin, propertyId, KSPROPERTY_TYPE_GET}, pinId, 0};
    return call.Return(
        SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &request, sizeof request, out, outSize));
}

HRESULT CKsFilter::GetPinPropertyMulti(ULONG pinId, ULONG propertyId, KSMULTIPLE_ITEM** multiple,
                                       ULONG* bytes) {
    KsTraceCall call("CKsFilter::GetPinPropertyMulti");
    KSP_PIN request{{KSPROPSETID_Pin, propertyId, KSPROPERTY_TYPE_GET}, pinId, 0};
    // The caller frees *multiple with KsFree. *bytes lets it bound what it reads to what the
    // answer filled.
    return call.Return(ReadMultiple(m_handle, &request, sizeof request, multiple, bytes));
}

CKsAudPin* CKsAudFilter::FirstViablePin(const CKsList<CKsPin>& pins, const WAVEFORMATEX* format,
                                        ULONG flags) {
    for (CKsPin* pin : pins) {
        // Only an audio filter's enumeration fills these lists, with audio pins.
        auto* audioPin = static_cast<CKsAudPin*>(pin);
        // The list keeps pin-id order, so the lowest matching id wins.
        if (audioPin->IsFormatSupported(format, flags)) return audioPin;
    }
    return nullptr;
}

CKsAudRenFilter::CKsAudRenFilter(const char* pszSymbolicLink, const char* pszFriendlyName,
                                 HRESULT* hr)
    : CKsAudFilter(pszSymbolicLink, pszFriendlyName, hr) {
    // The type is set even when the base constructor reported an error through *hr.
    m_eFilterType = eKsFilterRender;
}

CKsAudPin* CKsAudRenFilter::FindViablePin(const WAVEFORMATEX* format, ULONG flags) const {
    KsTraceCall call("CKsAudRenFilter::FindViablePin");
    // The list is empty until EnumeratePins has run, so the result is null until then.
    return FirstViablePin(m_listRenderSinkPins, format, flags);
}

CKsAudCapFilter::CKsAudCapFilter(const char* pszSymbolicLink, const char* pszFriendlyName,
                                 HRESULT* hr)
    : CKsAudFilter(pszSymbolicLink, pszFriendlyName, hr) {
    m_eFilterType = eKsFilterCapture;
}

CKsAudPin* CKsAudCapFilter::FindViablePin(const WAVEFORMATEX* format, ULONG flags) const {
    KsTraceCall call("CKsAudCapFilter::FindViablePin");
    // Only the capture sink list is searched; capture source pins are never returned.
    return FirstViablePin(m_listCaptureSinkPins, format, flags);
}

}  // namespace kaldrit
