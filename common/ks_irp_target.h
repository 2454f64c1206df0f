// CKsIrpTarget: a kernel-streaming object a program holds a handle to (a filter or a
// pin instance), and the requests every such object takes: synchronous control
// requests and the property reads and writes built on them.
//
// The handle is the only state. It is valid when neither null nor
// INVALID_HANDLE_VALUE; closing sets it to INVALID_HANDLE_VALUE.
#pragma once

#include "common/ks_heap.h"
#include "platform/core/guid.h"
#include "platform/ks/ks_property.h"
#include "platform/win32/win32_types.h"

namespace kaldrit {

class CKsIrpTarget : public KsHeapObject {
  public:
    explicit CKsIrpTarget(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}

    HANDLE GetHandle() const { return m_handle; }

    static bool IsValidHandle(HANDLE handle);
    // Closes a valid handle and makes it INVALID_HANDLE_VALUE. TRUE when there was
    // nothing to close or the close succeeded.
    static BOOL SafeCloseHandle(HANDLE& handle);

    // Sends one request on `handle` and waits for it (the handle may be overlapped); the
    // outcome and byte count of a request that does not succeed at once are read from
    // its OVERLAPPED when it has ended. A size query (IOCTL_KS_PROPERTY with no output)
    // that the object answers with "buffer too small" or "more data", at once or late,
    // succeeds with the size needed in *bytesReturned.
    [[nodiscard]] static HRESULT SyncIoctl(HANDLE handle, ULONG ioControlCode, void* inBuffer,
                                           ULONG inSize, void* outBuffer, ULONG outSize,
                                           ULONG* bytesReturned = nullptr);

    // KSPROPERTY_TYPE_GET / _SET of one property of this object.
    [[nodiscard]] HRESULT GetPropertySimple(const GUID& set, ULONG id, void* out, ULONG outSize);
    [[nodiscard]] HRESULT SetPropertySimple(const GUID& set, ULONG id, void* in, ULONG inSize);
    // A list property: *multiple becomes a zeroed buffer of the size the object asks for,
    // from the current heap, holding the answer (the caller frees it with KsFree); it
    // stays null when the object reports a size of 0.
    [[nodiscard]] HRESULT GetPropertyMulti(const GUID& set, ULONG id, KSMULTIPLE_ITEM** multiple);

    // The two-step list read any request uses: size query, then the read. *bytes (when
    // given) is how much of the buffer the answer filled.
    [[nodiscard]] static HRESULT ReadMultiple(HANDLE handle, void* request, ULONG requestSize,
                                              KSMULTIPLE_ITEM** multiple, ULONG* bytes = nullptr);

  protected:
    HANDLE m_handle;
};

}  // namespace kaldrit
