/*
 * Implements the pin classes declared in ks_pin.h on top of the filter's property queries and the
 * IRP target's handle. A CKsPin's constructor reads the pin type's properties into property
 * answers it frees in its destructor. CKsAudPin's constructor then builds the default PCM
 * pin-create request and runs its own Init, which walks the data ranges the base read and keeps
 * copies of the audio ones in m_listDataRange. SetFormat rewrites the format block of that
 * request, and IsFormatSupported tests a format against the kept ranges. Instantiate hands the
 * request to KsCreatePin, taken once per process from ksuser.dll, and the stream calls then drive
 * the handle it stored.
 */
#include "common/ks_pin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ks_filter.h"
#include "common/ks_trace.h"
#include "platform/ks/ks_topology.h"
#include "platform/ks/ksuser.h"
#include "platform/win32/windows.h"

namespace kaldrit {
namespace {

// The default pin-create request: a KSPIN_CONNECT, then a KSDATAFORMAT for PCM and an
// empty WAVEFORMATEX (18 bytes).
constexpr ULONG kPinCreateHeaderBytes = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);  // 136
constexpr ULONG kWaveFormatBytes = sizeof(WAVEFORMATEX);
constexpr ULONG kDefaultPinCreateBytes = kPinCreateHeaderBytes + kWaveFormatBytes;  // 154

// KsCreatePin, taken from "ksuser.dll" at the first pin creation and kept for the life
// of the process (the library stays loaded); null when the library or its export is
// missing. Each process has its own copy, written once.
decltype(&KsCreatePin) KsCreatePinEntry() {
    // The address of this static is the key ProcessStatic finds the slot by; its value is not
    // read.
    static const char key = 0;
    auto& entry = platform::ProcessStatic<decltype(&KsCreatePin)>(&key);
    // A filled slot is returned as it is, so only the first successful call loads the library; a
    // failed load leaves the slot null, and the next call tries again.
    if (entry != nullptr) return entry;
    HMODULE library = LoadLibraryA("ksuser.dll");
    if (library == nullptr) return nullptr;
    const FARPROC function = GetProcAddress(library, "KsCreatePin");
    if (function == nullptr) {
        // Without the export the library is of no use here, so it is let go at once and the slot
        // stays null.
        FreeLibrary(library);
        return nullptr;
    }
    entry = reinterpret_cast<decltype(&KsCreatePin)>(function);
    return entry;
}

bool IsNull(const GUID& guid) {
    return guid == GUID_NULL;
}

// How many items of `itemSize` a list answer holds inside the `bytes` that were read.
ULONG ItemsHeld(const KSMULTIPLE_ITEM* multiple, ULONG bytes, ULONG itemSize) {
    if (multiple == nullptr) return 0;
    // The smaller of the bytes read and the size the answer claims bounds the count, so the items
    // counted never reach past either.
    const ULONG filled = std::min(bytes, multiple->Size);
    if (filled < sizeof(KSMULTIPLE_ITEM)) return 0;
    // Example: with 40 bytes read and a Size of 48, filled is 40; the 8-byte KSMULTIPLE_ITEM
    // header leaves 32, which holds one 24-byte KSIDENTIFIER, so a Count of 3 yields 1.
    return std::min<ULONG>(multiple->Count, (filled - sizeof(KSMULTIPLE_ITEM)) / itemSize);
}

bool HasStandard(const KSIDENTIFIER* identifiers, ULONG count, const GUID& set) {
    for (ULONG i = 0; i < count; ++i) {
        // Only Id 0 of the set counts as the standard entry; the identifier's Flags are not looked
        // at.
        if (identifiers[i].Set == set && identifiers[i].Id == 0) return true;
    }
    return false;
}

// A wave-format subtype: KSDATAFORMAT_SUBTYPE_WAVEFORMATEX with a format tag in its
// first two bytes.
bool IsWaveFormatSubtype(const GUID& subFormat) {
    // Every byte from the third on must match, so a GUID that differs from the base only in its
    // first two bytes passes, whatever tag they hold.
    return std::memcmp(reinterpret_cast<const BYTE*>(&subFormat) + 2,
                       reinterpret_cast<const BYTE*>(&KSDATAFORMAT_SUBTYPE_WAVEFORMATEX) + 2,
                       sizeof(GUID) - 2) == 0;
}

GUID SubtypeOf(const WAVEFORMATEX& format) {
    // An extensible format names its subtype outright; any other gets the wave-format subtype with
    // its tag put into Data1, e.g. tag 3 gives a GUID equal to the base in all but Data1, which is
    // 3.
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat;
    }
    GUID subtype = KSDATAFORMAT_SUBTYPE_WAVEFORMATEX;
    subtype.Data1 = format.wFormatTag;
    return subtype;
}

// The bytes after a WAVEFORMATEX that a format may carry: an extensible format's
// extension, which is also the most any other tag is believed to have.
constexpr ULONG kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The bytes of `format` its tag and cbSize give, or 0 when the two do not fit together:
// an extensible format without a whole extension, or any format claiming more than one.
// A caller's cbSize is all that says how far its buffer goes, so it is held to what a
// format of its tag can be before anything behind the WAVEFORMATEX is read.
ULONG FormatBytes(const WAVEFORMATEX& format) {
    // A PCM format is taken as the bare WAVEFORMATEX whatever its cbSize says, so no bytes behind
    // it are read or copied.
    if (format.wFormatTag == WAVE_FORMAT_PCM) return kWaveFormatBytes;
    // Example: cbSize 30 is over the 22-byte extension and gives 0; an extensible format with
    // cbSize 10 gives 0, one with 22 gives 18 + 22 = 40; any other tag with cbSize 4 gives 22.
    if (format.cbSize > kExtensibleExtraBytes) return 0;
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize < kExtensibleExtraBytes) {
        return 0;
    }
    return kWaveFormatBytes + format.cbSize;
}

// Data ranges follow each other on 8-byte boundaries.
constexpr ULONG kDataRangeAlignment = 8;
constexpr ULONG AlignedRangeBytes(ULONG bytes) {
    // Rounds up to a multiple of 8: 90 gives 96, 88 stays 88, 0 stays 0.
    return (bytes + kDataRangeAlignment - 1) & ~(kDataRangeAlignment - 1);
}

}  // namespace

// --- CKsPin ----------------------------------------------------------------------------

CKsPin::CKsPin(CKsFilter* filter, ULONG pinId, HRESULT* hr)
    : CKsIrpTarget(INVALID_HANDLE_VALUE), m_nId(pinId), m_pFilter(filter) {
    KsTraceCall call("CKsPin::CKsPin");
    // CKsPin::Init is not virtual, so this is the base's property read even inside a CKsAudPin;
    // its 1 for a partial read is a success code the derived constructor carries on.
    const HRESULT result = Init();
    // The outcome goes out only through hr; with a null hr a partial read goes unreported.
    if (hr != nullptr) *hr = call.Return(result);
}

CKsPin::~CKsPin() {
    KsTraceCall call("CKsPin::~CKsPin");
    // The instance is stopped and closed before any of the buffers it was created from is freed.
    ClosePin();
    KsFree(m_pksPinCreate);
    KsFree(m_pmiDataRanges);
    KsFree(m_pmiMediums);
    KsFree(m_pmiInterfaces);
}

HRESULT CKsPin::Init() {
    KsTraceCall call("CKsPin::Init");
    bool anyFailed = false;
    // Each failed read is traced, marks the whole Init as partial and, for E_OUTOFMEMORY, sets
    // m_bOutOfMemory; the member it was to fill keeps its initial value and the later reads still
    // run.
    auto failed = [&](HRESULT hr, const char* property) {
        if (SUCCEEDED(hr)) return false;
        if (hr == E_OUTOFMEMORY) m_bOutOfMemory = true;
        KsTrace(kKsTracePinQuery, "Failed to retrieve pin property %s on PinID: %d", property,
                static_cast<int>(m_nId));
        anyFailed = true;
        return true;
    };
    failed(m_pFilter->GetPinPropertySimple(m_nId, KSPROPERTY_PIN_COMMUNICATION, &m_nCommunication,
                                           sizeof m_nCommunication),
           "KSPROPERTY_PIN_COMMUNICATION");
    // bytes is shared by the three list reads, each using it right after the call it was passed
    // to.
    ULONG bytes = 0;
    if (!failed(m_pFilter->GetPinPropertyMulti(m_nId, KSPROPERTY_PIN_INTERFACES, &m_pmiInterfaces,
                                               &bytes),
                "KSPROPETY_PIN_INTERFACES")) {
        m_cInterfaces = ItemsHeld(m_pmiInterfaces, bytes, sizeof(KSIDENTIFIER));
        // The identifiers start right after the KSMULTIPLE_ITEM header.
        m_pInterfaces = m_pmiInterfaces != nullptr
                            ? reinterpret_cast<const KSIDENTIFIER*>(m_pmiInterfaces + 1)
                            : nullptr;
    }
    if (!failed(
            m_pFilter->GetPinPropertyMulti(m_nId, KSPROPERTY_PIN_MEDIUMS, &m_pmiMediums, &bytes),
            "KSPROPERTY_PIN_MEDIUMS")) {
        m_cMediums = ItemsHeld(m_pmiMediums, bytes, sizeof(KSIDENTIFIER));
        m_pMediums = m_pmiMediums != nullptr
                         ? reinterpret_cast<const KSIDENTIFIER*>(m_pmiMediums + 1)
                         : nullptr;
    }
    if (!failed(m_pFilter->GetPinPropertyMulti(m_nId, KSPROPERTY_PIN_DATARANGES, &m_pmiDataRanges,
                                               &bytes),
                "KSPROPERTY_PIN_DATARANGES") &&
        m_pmiDataRanges != nullptr) {
        // The ranges keep the claimed Count; the byte count below, not this Count, is what bounds
        // the walk in CKsAudPin::Init.
        m_cDataRanges = m_pmiDataRanges->Count;
        m_pDataRanges = reinterpret_cast<const KSDATARANGE*>(m_pmiDataRanges + 1);
        const ULONG filled = std::min(bytes, m_pmiDataRanges->Size);
        // Example: 180 bytes read with a Size of 200 leaves 172 bytes of ranges; an answer no
        // longer than its 8-byte header leaves 0, and the walk then stops at once.
        m_cbDataRanges = filled > sizeof(KSMULTIPLE_ITEM) ? filled - sizeof(KSMULTIPLE_ITEM) : 0;
    }
    failed(m_pFilter->GetPinPropertySimple(m_nId, KSPROPERTY_PIN_DATAFLOW, &m_nDataFlow,
                                           sizeof m_nDataFlow),
           "KSPROPERTY_PIN_DATAFLOW");
    failed(m_pFilter->GetPinPropertySimple(m_nId, KSPROPERTY_PIN_CINSTANCES, &m_cInstances,
                                           sizeof m_cInstances),
           "KSPROPERTY_PIN_CINSTANCES");
    failed(m_pFilter->GetPinPropertySimple(m_nId, KSPROPERTY_PIN_GLOBALCINSTANCES,
                                           &m_cInstancesGlobal, sizeof m_cInstancesGlobal),
           "KSPROPERTY_PIN_GLOBALCINSTANCES");
    failed(m_pFilter->GetPinPropertySimple(m_nId, KSPROPERTY_PIN_CATEGORY, &m_guidCategory,
                                           sizeof m_guidCategory),
           "KSPROPERTY_PIN_CATEGORY");
    // One byte fewer than the buffer is asked for, so the zeroed last byte stays as the name's
    // terminator.
    failed(
        m_pFilter->GetPinPropertySimple(m_nId, KSPROPERTY_PIN_NAME, m_szName, sizeof m_szName - 1),
        "KSPROPERTY_PIN_NAME");
    // 1 rather than an error: a pin with some properties unread still counts as constructed.
    return call.Return(anyFailed ? 1 : 0);
}

HRESULT CKsPin::Instantiate(bool looped) {
    KsTraceCall call("CKsPin::Instantiate");
    // Only CKsAudPin builds a request, so a plain CKsPin returns here with no instance made.
    if (m_pksPinCreate == nullptr) return call.Return(S_OK);
    // An instance made again replaces the one there was: that one is stopped and closed
    // first, so it neither keeps running nor keeps the pin's instance count.
    ClosePin();
    // A linked pin's handle goes in as the pin to connect to; without a link, whatever PinToHandle
    // holds is sent.
    if (m_pLinkPin != nullptr) m_pksPinCreate->PinToHandle = m_pLinkPin->GetHandle();
    m_pksPinCreate->Interface.Id =
        looped ? KSINTERFACE_STANDARD_LOOPED_STREAMING : KSINTERFACE_STANDARD_STREAMING;
    m_bLooped = looped;
    const auto createPin = KsCreatePinEntry();
    // A missing ksuser.dll or export is reported as ERROR_FILE_NOT_FOUND, which becomes an HRESULT
    // below like any other Win32 code.
    const DWORD result = createPin == nullptr ? ERROR_FILE_NOT_FOUND
                                              : createPin(m_pFilter->GetHandle(), m_pksPinCreate,
                                                          GENERIC_READ | GENERIC_WRITE, &m_handle);
    if (result == ERROR_SUCCESS) return call.Return(S_OK);
    // A failed create leaves no handle behind.
    m_handle = INVALID_HANDLE_VALUE;
    const auto signedResult = static_cast<LONG>(result);
    // A result with its top bit set is taken as an HRESULT already and passed on unchanged; a
    // plain code such as 5 becomes HRESULT_FROM_WIN32(5).
    const HRESULT hr = signedResult < 0 ? signedResult : HRESULT_FROM_WIN32(result);
    KsTrace(kKsTraceError, "Failed to instantiate pin. hr=0x%08x", static_cast<unsigned>(hr));
    return call.Return(hr);
}

HRESULT CKsPin::SetState(KSSTATE state) {
    KsTraceCall call("CKsPin::SetState");
    const HRESULT hr = SetPropertySimple(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                         &state, sizeof state);
    if (FAILED(hr)) {
        KsTrace(kKsTraceError, "Failed to Set Pin State");
    } else {
        // The remembered state changes only when the property set succeeded, so GetState reports
        // the last state set successfully.
        m_ksState = state;
    }
    return call.Return(hr);
}

void CKsPin::ClosePin() {
    KsTraceCall call("CKsPin::ClosePin");
    // With no instance there is nothing to stop, and no state request is sent.
    if (!IsValidHandle(m_handle)) return;
    // A pin that fails to stop is closed all the same; closing stops it too.
    (void)SetState(KSSTATE_STOP);
    SafeCloseHandle(m_handle);
}

HRESULT CKsPin::Reset() {
    KsTraceCall call("CKsPin::Reset");
    KSRESET reset = KSRESET_BEGIN;
    // Both halves are sent whatever the first returned, so a begin is not left without its end;
    // only the end's result is returned, and a failed begin shows in the trace alone.
    HRESULT hr = SyncIoctl(m_handle, IOCTL_KS_RESET_STATE, &reset, sizeof reset, nullptr, 0);
    if (FAILED(hr)) KsTrace(kKsTraceError, "IOCTL_KS_RESET_STATE failed");
    reset = KSRESET_END;
    hr = SyncIoctl(m_handle, IOCTL_KS_RESET_STATE, &reset, sizeof reset, nullptr, 0);
    if (FAILED(hr)) KsTrace(kKsTraceError, "IOCTL_KS_RESET_STATE failed");
    return call.Return(hr);
}

HRESULT CKsPin::WriteData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped) {
    KsTraceCall call("CKsPin::WriteData");
    return call.Return(StreamRequest(IOCTL_KS_WRITE_STREAM, header, overlapped));
}

HRESULT CKsPin::ReadData(KSSTREAM_HEADER* header, OVERLAPPED* overlapped) {
    KsTraceCall call("CKsPin::ReadData");
    return call.Return(StreamRequest(IOCTL_KS_READ_STREAM, header, overlapped));
}

HRESULT CKsPin::StreamRequest(ULONG ioControlCode, KSSTREAM_HEADER* header,
                              OVERLAPPED* overlapped) {
    DWORD returned = 0;
    // The header is the output buffer for reads and writes alike, its Size giving the length; when
    // the request is pending the header must stay valid until the OVERLAPPED's event is set.
    if (DeviceIoControl(m_handle, ioControlCode, nullptr, 0, header, header->Size, &returned,
                        overlapped)) {
        return S_OK;
    }
    const DWORD error = GetLastError();
    // Pending counts as success; the caller waits on the OVERLAPPED's event, and a later failure
    // shows only there.
    if (error == ERROR_IO_PENDING) return S_OK;  // the OVERLAPPED's event tells the end
    if (ioControlCode == IOCTL_KS_WRITE_STREAM) {
        KsTrace(kKsTraceError, "CKsPin::WriteData's DeviceIoControl Failed!  Error=0x%#08x", error);
    } else {
        KsTrace(kKsTraceError, "DeviceIoControl Failed!  Error=0x%08x", error);
    }
    // Every other error becomes E_FAIL, the Win32 code reaching only the trace.
    return E_FAIL;
}

// --- CKsAudPin -------------------------------------------------------------------------

CKsAudPin::CKsAudPin(CKsAudFilter* filter, ULONG pinId, HRESULT* hr)
    : CKsPin(filter, pinId, hr), m_pAudFilter(filter) {
    KsTraceCall call("CKsAudPin::CKsAudPin");
    // The base constructor's result is read back from hr, so with a null hr the checks go on as if
    // the properties had been read.
    HRESULT result = hr != nullptr ? *hr : S_OK;
    // A property read that ran out of memory fails the audio pin, though the base called it a
    // partial success.
    if (SUCCEEDED(result) && m_bOutOfMemory) result = E_OUTOFMEMORY;
    if (SUCCEEDED(result)) {
        // The default request is the connect header, a KSDATAFORMAT for PCM and room for one
        // WAVEFORMATEX, which is not written here but by SetFormat.
        m_pksPinCreate = static_cast<KSPIN_CONNECT*>(KsAlloc(kDefaultPinCreateBytes));
        if (m_pksPinCreate == nullptr) {
            KsTrace(kKsTraceError, "Failed to allocate m_pksPinCreate");
            result = E_OUTOFMEMORY;
        } else {
            m_cbPinCreateSize = kDefaultPinCreateBytes;
            m_pksPinCreate->Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING,
                                         0};
            m_pksPinCreate->Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
            m_pksPinCreate->PinId = pinId;
            m_pksPinCreate->PinToHandle = nullptr;
            m_pksPinCreate->Priority = {KSPRIORITY_NORMAL, 1};
            // The data format sits right after the KSPIN_CONNECT, and its format block right after
            // that, in the order Instantiate sends them.
            m_pksDataFormatWfx = reinterpret_cast<KSDATAFORMAT*>(m_pksPinCreate + 1);
            m_pksDataFormatWfx->FormatSize = sizeof(KSDATAFORMAT) + kWaveFormatBytes;
            m_pksDataFormatWfx->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            m_pksDataFormatWfx->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            m_pksDataFormatWfx->Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            // This is CKsAudPin::Init, which hides the base's; the ranges are walked only once the
            // request exists, and its E_FAIL or E_OUTOFMEMORY becomes the constructor's result.
            result = Init();
        }
    }
    if (hr != nullptr) *hr = call.Return(result);
}

CKsAudPin::~CKsAudPin() {
    KsTraceCall call("CKsAudPin::~CKsAudPin");
    // The kept range copies belong to the list and are freed with it; the node list frees only its
    // entries.
    m_listDataRange.Clear([](KSDATARANGE_AUDIO* range) { KsFree(range); });
    m_listNodes.Clear();
    KsFree(m_pWaveFormatEx);
}

HRESULT CKsAudPin::Init() {
    KsTraceCall call("CKsAudPin::Init");
    // A pin lacking Id 0 of the standard interface or medium set is rejected before any range is
    // looked at.
    if (!HasStandard(m_pInterfaces, m_cInterfaces, KSINTERFACESETID_Standard)) {
        KsTrace(kKsTraceError, "No standard streaming interfaces on the pin");
        return call.Return(E_FAIL);
    }
    if (!HasStandard(m_pMediums, m_cMediums, KSMEDIUMSETID_Standard)) {
        KsTrace(kKsTraceError, "No standard streaming mediums on the pin");
        return call.Return(E_FAIL);
    }
    HRESULT hr = S_OK;
    bool subformatPassed = false;
    ULONG offset = 0;
    // subformatPassed never goes back to false, so once one range passes the subtype test, each
    // later audio range is kept whatever its subtype.
    for (ULONG i = 0; i < m_cDataRanges; ++i) {
        // A range must lie whole inside what was read, and its size must move the walk on.
        if (m_cbDataRanges - offset < sizeof(KSDATARANGE)) break;
        // Copied out, as nothing says a client's answer is aligned for the reads.
        const BYTE* at = reinterpret_cast<const BYTE*>(m_pDataRanges) + offset;
        KSDATARANGE range;
        std::memcpy(&range, at, sizeof range);
        const ULONG rangeBytes = range.FormatSize;
        // A FormatSize under a KSDATARANGE would stall or step back the walk, and one beyond the
        // bytes left would read past them; either ends the walk, keeping what was copied so far.
        if (rangeBytes < sizeof(KSDATARANGE) || rangeBytes > m_cbDataRanges - offset) break;
        if (!subformatPassed) {
            subformatPassed = IsWaveFormatSubtype(range.SubFormat) ||
                              range.SubFormat == KSDATAFORMAT_SUBTYPE_PCM ||
                              IsNull(range.SubFormat);
        }
        if (subformatPassed && range.MajorFormat == KSDATAFORMAT_TYPE_AUDIO) {
            // Each copy is kKsAudioRangeCopyBytes long, whatever the range's own size.
            auto* copy = static_cast<KSDATARANGE_AUDIO*>(KsAlloc(kKsAudioRangeCopyBytes));
            if (copy == nullptr) {
                KsTrace(kKsTraceError, "Unable to allocate memory to save datarange in");
                // A failed allocation is recorded but the walk goes on, so later ranges may still
                // be kept while the result is E_OUTOFMEMORY.
                hr = E_OUTOFMEMORY;
            } else {
                // A short range leaves the rest of the copy zero.
                std::memcpy(copy, at, std::min(rangeBytes, kKsAudioRangeCopyBytes));
                if (!m_listDataRange.AddTail(copy)) {
                    KsFree(copy);
                    KsTrace(kKsTraceError, "Unable to allocate list entry to save datarange in");
                    hr = E_OUTOFMEMORY;
                }
            }
        }
        // The padding up to the next boundary may be missing after the last range.
        offset += std::min(AlignedRangeBytes(rangeBytes), m_cbDataRanges - offset);
    }
    // Without a passing subtype the pin is not an audio pin; an earlier E_OUTOFMEMORY is kept over
    // E_FAIL.
    if (!subformatPassed) {
        KsTrace(kKsTraceError, "No audio dataranges on the pin");
        if (SUCCEEDED(hr)) hr = E_FAIL;
    }
    return call.Return(hr);
}

bool CKsAudPin::IsFormatSupported(const WAVEFORMATEX* format, ULONG flags) const {
    KsTraceCall call("CKsAudPin::IsFormatSupported");
    // A null format, or one whose cbSize does not fit its tag, is refused before anything past its
    // WAVEFORMATEX is read.
    if (format == nullptr || FormatBytes(*format) == 0) return false;
    const GUID subtype = SubtypeOf(*format);
    for (const KSDATARANGE_AUDIO* range : m_listDataRange) {
        const KSDATARANGE& header = range->DataRange;
        // A null major format, subtype or specifier in a range matches anything; the first range
        // passing every selected check decides.
        if (!IsNull(header.MajorFormat) && header.MajorFormat != KSDATAFORMAT_TYPE_AUDIO) continue;
        if (!IsNull(header.SubFormat) && header.SubFormat != subtype) continue;
        if (!IsNull(header.Specifier) && header.Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
            continue;
        }
        // Channels have only an upper bound, and a flag missing from flags skips its check, so
        // flags 0 accepts the first range matching by GUIDs. Example: 2 channels, 16 bits, 48000
        // Hz pass a range of at most 2 channels, 8 to 16 bits, 8000 to 48000 Hz.
        if ((flags & kKsFormatChannels) && format->nChannels > range->MaximumChannels) continue;
        if ((flags & kKsFormatBits) && (format->wBitsPerSample < range->MinimumBitsPerSample ||
                                        format->wBitsPerSample > range->MaximumBitsPerSample)) {
            continue;
        }
        if ((flags & kKsFormatRate) && (format->nSamplesPerSec < range->MinimumSampleFrequency ||
                                        format->nSamplesPerSec > range->MaximumSampleFrequency)) {
            continue;
        }
        return true;
    }
    return false;
}

HRESULT CKsAudPin::SetFormat(const WAVEFORMATEX* format) {
    KsTraceCall call("CKsAudPin::SetFormat");
    // m_pksDataFormatWfx is null when the constructor could not build the request.
    if (format == nullptr || m_pksDataFormatWfx == nullptr) {
        KsTrace(kKsTraceError, "pwfx or m_pksDataFormatWfx are NULL");
        return call.Return(E_FAIL);
    }
    const ULONG formatBytes = FormatBytes(*format);
    if (formatBytes == 0) {
        KsTrace(kKsTraceError, "The format's cbSize does not fit its tag");
        return call.Return(E_INVALIDARG);
    }
    // Example: a 40-byte extensible format needs the connect header and KSDATAFORMAT plus 40
    // bytes; a PCM format needs exactly the default size, so the request is kept as it is.
    const ULONG requestBytes = kPinCreateHeaderBytes + formatBytes;
    // The caller's copy is taken first, so that a failure leaves the pin as it was.
    auto* kept = static_cast<WAVEFORMATEX*>(KsAlloc(formatBytes));
    if (kept == nullptr) return call.Return(E_OUTOFMEMORY);
    std::memcpy(kept, format, formatBytes);
    // Only a change of size reallocates; the old request is copied over up to the smaller of the
    // two sizes, so the connect fields set before survive.
    if (requestBytes != m_cbPinCreateSize) {
        auto* request = static_cast<KSPIN_CONNECT*>(KsAlloc(requestBytes));
        if (request == nullptr) {
            KsFree(kept);
            KsTrace(kKsTraceError, "Unable to allocate KSPIN_CONNECT structure");
            return call.Return(E_OUTOFMEMORY);
        }
        std::memcpy(request, m_pksPinCreate, std::min(requestBytes, m_cbPinCreateSize));
        KsFree(m_pksPinCreate);
        m_pksPinCreate = request;
        m_cbPinCreateSize = requestBytes;
        m_pksDataFormatWfx = reinterpret_cast<KSDATAFORMAT*>(m_pksPinCreate + 1);
        // With an unchanged size FormatSize already matches, since the same number of format bytes
        // gave it.
        m_pksDataFormatWfx->FormatSize = sizeof(KSDATAFORMAT) + formatBytes;
    }
    std::memcpy(m_pksDataFormatWfx + 1, format, formatBytes);
    // Bytes per sample frame from the format's own fields: 2 channels of 16 bits give 4, 1 channel
    // of 8 bits gives 1.
    m_pksDataFormatWfx->SampleSize = format->nChannels * format->wBitsPerSample / 8;
    KsFree(m_pWaveFormatEx);
    // The new copy replaces the one kept by the previous SetFormat.
    m_pWaveFormatEx = kept;
    return call.Return(S_OK);
}

CKsAudRenPin::CKsAudRenPin(CKsAudFilter* filter, ULONG pinId, HRESULT* hr)
    : CKsAudPin(filter, pinId, hr) {
    // The type is set once the audio pin is built, whether or not hr reports success.
    m_ePinType = eKsPinRender;
}

CKsAudCapPin::CKsAudCapPin(CKsAudFilter* filter, ULONG pinId, HRESULT* hr)
    : CKsAudPin(filter, pinId, hr) {
    m_ePinType = eKsPinCapture;
}

}  // namespace kaldrit
