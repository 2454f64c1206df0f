// CKsFilter: a kernel-streaming filter a program opens by its device interface path,
// with its topology nodes and its pin types, each pin classified by data flow and
// communication into the render and capture lists a client picks from.
//
// CKsAudFilter enumerates audio pins (CKsAudRenPin for render sinks, CKsAudCapPin for
// capture sinks, CKsAudPin otherwise); CKsAudRenFilter and CKsAudCapFilter find the
// first render or capture sink that takes a wave format.
//
// Life cycle: usable once built; Instantiate opens it; EnumeratePins and
// EnumerateNodes then run in either order; destruction destroys the lists (deleting
// every pin and node) and closes the handle. One thread at a time.
#pragma once

#include "common/ks_irp_target.h"
#include "common/ks_list.h"
#include "common/ks_pin.h"

namespace kaldrit {

// One topology node of a filter.
struct CKsNode : KsHeapObject {
    static constexpr ULONG kTag = 0x454E4F4E;

    ULONG m_nId;  // the node's index in the filter's topology
    ULONG m_nTag = kTag;
    GUID m_guidType;
};

enum KsFilterType : ULONG {
    eKsFilterPlain = 0,
    eKsFilterRender = 1,
    eKsFilterCapture = 2,
};

class CKsFilter : public CKsIrpTarget {
  public:
    // *hr: E_INVALIDARG for a null path or name, else S_OK. Both are kept, cut to 259
    // characters.
    CKsFilter(const char* pszSymbolicLink, const char* pszFriendlyName, HRESULT* hr);
    virtual ~CKsFilter();
    CKsFilter(const CKsFilter&) = delete;
    CKsFilter& operator=(const CKsFilter&) = delete;

    // Opens the path for overlapped requests, closing a handle opened before.
    [[nodiscard]] virtual HRESULT Instantiate();
    [[nodiscard]] virtual HRESULT EnumerateNodes();
    [[nodiscard]] virtual HRESULT EnumeratePins();
    // Deletes every pin and node and empties every list.
    virtual void DestroyLists();

    // Sorts the pin list into the classified lists (which are emptied first).
    [[nodiscard]] HRESULT ClassifyPins();

    // A KSPROPSETID_Pin property of pin type `pinId`, on the filter's handle.
    [[nodiscard]] HRESULT GetPinPropertySimple(ULONG pinId, ULONG propertyId, void* out,
                                               ULONG outSize);
    // *bytes (when given): how much of the buffer the answer filled.
    [[nodiscard]] HRESULT GetPinPropertyMulti(ULONG pinId, ULONG propertyId,
                                              KSMULTIPLE_ITEM** multiple, ULONG* bytes = nullptr);

    const CKsList<CKsNode>& Nodes() const { return m_listNodes; }
    const CKsList<CKsPin>& Pins() const { return m_listPins; }
    const CKsList<CKsPin>& RenderSinkPins() const { return m_listRenderSinkPins; }
    const CKsList<CKsPin>& CaptureSourcePins() const { return m_listCaptureSourcePins; }
    const CKsList<CKsPin>& CaptureSinkPins() const { return m_listCaptureSinkPins; }
    const CKsList<CKsPin>& RenderSourcePins() const { return m_listRenderSourcePins; }
    const CKsList<CKsPin>& NoCommunicationPins() const { return m_listNoCommPins; }
    KsFilterType GetType() const { return m_eFilterType; }
    const char* GetSymbolicLink() const { return m_szFilterName; }
    const char* GetFriendlyName() const { return m_szFriendlyName; }

  protected:
    // The number of pin types the filter reports; 0 when it cannot be read.
    ULONG PinTypeCount();
    void DestroyPinLists();
    void ClearClassifiedLists();
    // Appends `pin` to the pin list; deletes it and gives false when the entry could
    // not be allocated.
    [[nodiscard]] bool KeepPin(CKsPin* pin);

    CKsList<CKsNode> m_listNodes;
    CKsList<CKsPin> m_listPins;
    CKsList<CKsPin> m_listRenderSinkPins;
    CKsList<CKsPin> m_listCaptureSourcePins;
    CKsList<CKsPin> m_listCaptureSinkPins;
    CKsList<CKsPin> m_listRenderSourcePins;
    CKsList<CKsPin> m_listNoCommPins;
    KsFilterType m_eFilterType = eKsFilterPlain;
    char m_szFilterName[kKsNameChars]{};
    char m_szFriendlyName[kKsNameChars]{};
};

class CKsAudFilter : public CKsFilter {
  public:
    using CKsFilter::CKsFilter;
    [[nodiscard]] HRESULT EnumeratePins() override;

  protected:
    // The first pin of `pins` whose IsFormatSupported(format, flags) holds, else null.
    static CKsAudPin* FirstViablePin(const CKsList<CKsPin>& pins, const WAVEFORMATEX* format,
                                     ULONG flags);
};

class CKsAudRenFilter : public CKsAudFilter {
  public:
    CKsAudRenFilter(const char* pszSymbolicLink, const char* pszFriendlyName, HRESULT* hr);
    // The first render sink that takes `format`, else null. A pin that is a sink and a
    // source too is a plain CKsAudPin, so the result is one.
    CKsAudPin* FindViablePin(const WAVEFORMATEX* format, ULONG flags) const;
};

class CKsAudCapFilter : public CKsAudFilter {
  public:
    CKsAudCapFilter(const char* pszSymbolicLink, const char* pszFriendlyName, HRESULT* hr);
    // The first capture sink that takes `format`, else null (a pin that communicates
    // both ways, as a capture pin may, is a plain CKsAudPin).
    CKsAudPin* FindViablePin(const WAVEFORMATEX* format, ULONG flags) const;
};

}  // namespace kaldrit
