#include "common/ks_irp_target.h"

#include <algorithm>
#include <cstdint>

#include "common/ks_trace.h"
#include "platform/win32/windows.h"

namespace kaldrit {

bool CKsIrpTarget::IsValidHandle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

BOOL CKsIrpTarget::SafeCloseHandle(HANDLE& handle) {
    if (!IsValidHandle(handle)) return TRUE;
    const BOOL closed = CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    return closed;
}

HRESULT CKsIrpTarget::SyncIoctl(HANDLE handle, ULONG ioControlCode, void* inBuffer, ULONG inSize,
                                void* outBuffer, ULONG outSize, ULONG* bytesReturned) {
    KsTraceCall call("CKsIrpTarget::SyncIoctl");
    ULONG returned = 0;
    HRESULT hr = S_OK;
    if (!IsValidHandle(handle)) {
        KsTrace(kKsTraceError, "CKsIrpTarget::SyncIoctl Invalid Handle");
        hr = E_FAIL;
    } else {
        const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            KsTrace(kKsTraceError, "CKsIrpTarget::SyncIoctl CreateEvent failed");
            hr = E_OUTOFMEMORY;
        } else {
            OVERLAPPED overlapped{};
            // The low bit keeps the completion off any completion port the handle has.
            overlapped.hEvent =
                reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
            DWORD bytes = 0;
            BOOL ok = DeviceIoControl(handle, ioControlCode, inBuffer, inSize, outBuffer, outSize,
                                      &bytes, &overlapped);
            DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (error == ERROR_IO_PENDING) {
                const DWORD wait = WaitForSingleObject(event, INFINITE);
                if (wait != WAIT_OBJECT_0) {
                    KsTrace(kKsTraceError,
                            "CKsIrpTarget::SyncIoctl WaitForSingleObject failed dwWait:0x%08x",
                            wait);
                    hr = E_FAIL;
                }
            }
            if (SUCCEEDED(hr) && !ok) {
                // The request has ended, at once or late: with an OVERLAPPED its outcome and
                // byte count are the OVERLAPPED's, not what the call left in `bytes`. A
                // failure Windows did not record there keeps the call's error and no count.
                bytes = 0;
                ok = GetOverlappedResult(handle, &overlapped, &bytes, FALSE);
                const DWORD recorded = ok ? ERROR_SUCCESS : GetLastError();
                if (recorded == ERROR_IO_INCOMPLETE) {
                    bytes = 0;
                } else {
                    error = recorded;
                }
            }
            // A size query's failure is its answer: the count is the size to allocate.
            const bool sizeAnswer =
                (error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_MORE_DATA) &&
                ioControlCode == IOCTL_KS_PROPERTY && outSize == 0;
            if (SUCCEEDED(hr)) {
                if (ok || sizeAnswer) {
                    returned = bytes;
                } else {
                    hr = E_FAIL;
                }
            }
            CloseHandle(event);
        }
    }
    if (bytesReturned != nullptr) *bytesReturned = FAILED(hr) ? 0 : returned;
    return call.Return(hr);
}

HRESULT CKsIrpTarget::GetPropertySimple(const GUID& set, ULONG id, void* out, ULONG outSize) {
    KsTraceCall call("CKsIrpTarget::GetPropertySimple");
    KSPROPERTY property{set, id, KSPROPERTY_TYPE_GET};
    return call.Return(
        SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof property, out, outSize));
}

HRESULT CKsIrpTarget::SetPropertySimple(const GUID& set, ULONG id, void* in, ULONG inSize) {
    KsTraceCall call("CKsIrpTarget::SetPropertySimple");
    KSPROPERTY property{set, id, KSPROPERTY_TYPE_SET};
    return call.Return(
        SyncIoctl(m_handle, IOCTL_KS_PROPERTY, &property, sizeof property, in, inSize));
}

HRESULT CKsIrpTarget::GetPropertyMulti(const GUID& set, ULONG id, KSMULTIPLE_ITEM** multiple) {
    KsTraceCall call("CKsIrpTarget::GetPropertyMulti");
    KSPROPERTY property{set, id, KSPROPERTY_TYPE_GET};
    return call.Return(ReadMultiple(m_handle, &property, sizeof property, multiple));
}

HRESULT CKsIrpTarget::ReadMultiple(HANDLE handle, void* request, ULONG requestSize,
                                   KSMULTIPLE_ITEM** multiple, ULONG* bytes) {
    *multiple = nullptr;
    if (bytes != nullptr) *bytes = 0;
    ULONG size = 0;
    HRESULT hr = SyncIoctl(handle, IOCTL_KS_PROPERTY, request, requestSize, nullptr, 0, &size);
    if (FAILED(hr) || size == 0) return hr;
    // An answer shorter than a list header still gets a whole (zeroed) header, so the
    // readers can look at Size and Count; `bytes` tells them what was really filled.
    const ULONG allocated = std::max<ULONG>(size, sizeof(KSMULTIPLE_ITEM));
    auto* buffer = static_cast<KSMULTIPLE_ITEM*>(KsAlloc(allocated));
    if (buffer == nullptr) return E_OUTOFMEMORY;
    ULONG read = 0;
    hr = SyncIoctl(handle, IOCTL_KS_PROPERTY, request, requestSize, buffer, allocated, &read);
    if (FAILED(hr)) {
        KsFree(buffer);
        return hr;
    }
    *multiple = buffer;
    if (bytes != nullptr) *bytes = read;
    return S_OK;
}

}  // namespace kaldrit
