// CKsPin: one pin type of a kernel-streaming filter as a program sees it, and the pin
// instance the program may create from it. Construction reads the pin type's
// properties from the filter; Instantiate creates an instance from the pin-create
// request; SetState, Reset, WriteData and ReadData drive the instance.
//
// CKsAudPin adds what an audio client needs: the pin's audio data ranges, the default
// pin-create request in PCM, the format test and SetFormat. CKsAudRenPin and
// CKsAudCapPin are the render and capture sinks a filter's enumeration makes.
//
// Life cycle: a pin object lives from its filter's pin enumeration until the filter's
// lists are destroyed; its instance handle from Instantiate to ClosePin, which always
// passes through KSSTATE_STOP. One thread at a time uses a pin; a streaming thread may
// call SetState, WriteData and ReadData while nothing else touches the pin.
#pragma once

#include "common/ks_irp_target.h"
#include "common/ks_list.h"
#include "platform/ks/ks_connect.h"
#include "platform/ks/ks_media.h"

namespace kaldrit {

class CKsFilter;
class CKsAudFilter;

inline constexpr ULONG kKsNameChars = 260;

// The pin types a pin object is.
enum KsPinType : ULONG {
    eKsPinPlain = 0,
    eKsPinRender = 1,
    eKsPinCapture = 2,
};

class CKsPin : public CKsIrpTarget {
  public:
    // Reads the pin's properties; *hr gets Init's outcome (0 all read, 1 some could
    // not be read; both are success).
    CKsPin(CKsFilter* filter, ULONG pinId, HRESULT* hr);
    virtual ~CKsPin();
    CKsPin(const CKsPin&) = delete;
    CKsPin& operator=(const CKsPin&) = delete;

    // Creates the pin instance from the pin-create request; without a request, S_OK and
    // nothing happens. `looped` asks for the looped streaming interface. An instance
    // there already is closed first (ClosePin).
    [[nodiscard]] virtual HRESULT Instantiate(bool looped = false);
    [[nodiscard]] virtual HRESULT SetState(KSSTATE state);
    // Stops the instance and closes its handle; nothing when there is none.
    void ClosePin();
    // Flushes the instance's queued buffers: KSRESET_BEGIN then KSRESET_END.
    [[nodiscard]] HRESULT Reset();
    // Queues one buffer on the instance; the OVERLAPPED's event is set when it ends.
    [[nodiscard]] HRESULT WriteData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped);
    [[nodiscard]] HRESULT ReadData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped);

    ULONG GetId() const { return m_nId; }
    ULONG GetDataFlow() const { return m_nDataFlow; }
    ULONG GetCommunication() const { return m_nCommunication; }
    KsPinType GetType() const { return m_ePinType; }
    KSSTATE GetState() const { return m_ksState; }
    const GUID& GetCategory() const { return m_guidCategory; }
    const KSPIN_CINSTANCES& GetInstances() const { return m_cInstances; }
    const KSPIN_CINSTANCES& GetGlobalInstances() const { return m_cInstancesGlobal; }
    const char* GetName() const { return m_szName; }
    // The pin-create request (a KSPIN_CONNECT, a KSDATAFORMAT and its format block).
    const KSPIN_CONNECT* GetPinCreate() const { return m_pksPinCreate; }
    ULONG GetPinCreateSize() const { return m_cbPinCreateSize; }
    void SetLinkPin(CKsPin* linkPin) { m_pLinkPin = linkPin; }

  protected:
    // 0 when every property was read, 1 when any was not.
    HRESULT Init();
    // One stream request on the instance: S_OK when it ended or is pending.
    HRESULT StreamRequest(ULONG ioControlCode, KSSTREAM_HEADER* header, OVERLAPPED* overlapped);

    KSPIN_CONNECT* m_pksPinCreate = nullptr;
    ULONG m_cbPinCreateSize = 0;
    ULONG m_nId;
    CKsFilter* m_pFilter;
    GUID m_guidCategory{};
    ULONG m_cInterfaces = 0;
    const KSIDENTIFIER* m_pInterfaces = nullptr;
    ULONG m_cMediums = 0;
    const KSIDENTIFIER* m_pMediums = nullptr;
    ULONG m_cDataRanges = 0;
    const KSDATARANGE* m_pDataRanges = nullptr;
    // How many bytes of ranges m_pDataRanges points at: the walk stays inside them.
    ULONG m_cbDataRanges = 0;
    ULONG m_nDataFlow = 0;
    ULONG m_nCommunication = 0;
    KSPIN_CINSTANCES m_cInstances{};
    KSPIN_CINSTANCES m_cInstancesGlobal{};
    KSMULTIPLE_ITEM* m_pmiDataRanges = nullptr;
    KSMULTIPLE_ITEM* m_pmiMediums = nullptr;
    KSMULTIPLE_ITEM* m_pmiInterfaces = nullptr;
    KsPinType m_ePinType = eKsPinPlain;
    KSSTATE m_ksState = KSSTATE_STOP;
    char m_szName[kKsNameChars]{};
    bool m_bLooped = false;
    CKsPin* m_pLinkPin = nullptr;
    ULONG m_nFlag = 1;
    // Whether a property read failed for lack of memory, which enumeration reports.
    bool m_bOutOfMemory = false;
};

// The size of an audio data range the pin keeps: a KSDATARANGE_AUDIO and the bytes
// after it.
inline constexpr ULONG kKsAudioRangeCopyBytes = 88;
// The format flags of IsFormatSupported, each selecting one value check.
inline constexpr ULONG kKsFormatChannels = 2;
inline constexpr ULONG kKsFormatBits = 4;
inline constexpr ULONG kKsFormatRate = 8;
inline constexpr ULONG kKsFormatAll = 15;

class CKsAudPin : public CKsPin {
  public:
    CKsAudPin(CKsAudFilter* filter, ULONG pinId, HRESULT* hr);
    ~CKsAudPin() override;

    // Whether one of the pin's audio data ranges takes `format` under the checks
    // `flags` select (kKsFormat*). A format whose cbSize does not fit its tag (an
    // extensible one without its 22 bytes, any with more) is taken by none.
    bool IsFormatSupported(const WAVEFORMATEX* format, ULONG flags) const;
    // Puts `format` into the pin-create request; E_INVALIDARG, with the request as it
    // was, for a cbSize that does not fit the tag.
    [[nodiscard]] HRESULT SetFormat(const WAVEFORMATEX* format);

    const CKsList<KSDATARANGE_AUDIO>& GetDataRanges() const { return m_listDataRange; }
    const KSDATAFORMAT* GetDataFormat() const { return m_pksDataFormatWfx; }

  protected:
    // The checks an audio pin must pass; E_FAIL when it is not one, E_OUTOFMEMORY when
    // a range could not be kept.
    HRESULT Init();

    CKsList<KSDATARANGE_AUDIO> m_listDataRange;
    CKsAudFilter* m_pAudFilter;
    CKsList<void> m_listNodes;  // no entries in this system
    WAVEFORMATEX* m_pWaveFormatEx = nullptr;
    KSDATAFORMAT* m_pksDataFormatWfx = nullptr;
};

class CKsAudRenPin : public CKsAudPin {
  public:
    CKsAudRenPin(CKsAudFilter* filter, ULONG pinId, HRESULT* hr);
    ~CKsAudRenPin() override = default;
};

class CKsAudCapPin : public CKsAudPin {
  public:
    CKsAudCapPin(CKsAudFilter* filter, ULONG pinId, HRESULT* hr);
    ~CKsAudCapPin() override = default;
};

}  // namespace kaldrit
