/*
 * Builds a list of audio render filters from the device interfaces present in one category.
 * EnumFilters clears any earlier list, walks the present interfaces of categories[0] through
 * SetupAPI, and keeps only those whose alias in categories[1] exists and is enabled. Each kept
 * interface is opened with OpenRenderFilter. The list owns the filters, and DestroyLists deletes
 * them on re-enumeration and in the destructor.
 */
#include "common/ks_enum_filters.h"

#include "common/ks_trace.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/windows.h"

namespace kaldrit {
namespace {

// Opens the filter at `path` and enumerates its pins; null, with the filter gone,
// when any step fails.
CKsFilter* OpenRenderFilter(const char* path) {
    HRESULT hr = S_OK;
    // The constructor reports failure through hr, so a failed object still exists and is deleted
    // below.
    auto* filter = new CKsAudRenFilter(path, "", &hr);
    if (filter == nullptr) return nullptr;
    if (SUCCEEDED(hr)) hr = filter->Instantiate();
    if (SUCCEEDED(hr)) hr = filter->EnumeratePins();
    if (SUCCEEDED(hr)) return filter;
    delete filter;
    return nullptr;
}

}  // namespace

CKsEnumFilters::~CKsEnumFilters() {
    CKsEnumFilters::DestroyLists();
}

void CKsEnumFilters::DestroyLists() {
    KsTraceCall call("CKsEnumFilters::DestroyLists");
    m_listFilters.Clear([](CKsFilter* filter) { delete filter; });
}

HRESULT CKsEnumFilters::EnumFilters(const GUID* categories, ULONG categoryCount) {
    KsTraceCall call("CKsEnumFilters::EnumFilters");
    // Clearing first means a failed call leaves an empty list, never stale filters.
    DestroyLists();
    HRESULT hr = S_OK;
    // With fewer than two GUIDs or a null first GUID, nothing is enumerated and the call ends with
    // E_FAIL.
    if (categories != nullptr && categoryCount >= 2 && categories[0] != GUID_NULL) {
        const HDEVINFO set = SetupDiGetClassDevs(&categories[0], nullptr, nullptr,
                                                 DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE || set == nullptr) {
            KsTrace(kKsTraceError, "No devices found");
            return call.Return(E_FAIL);
        }
        SP_DEVICE_INTERFACE_DATA interface {};
        interface.cbSize = sizeof interface;
        // The loop stops at the first index SetupAPI rejects.
        for (DWORD index = 0;
             SetupDiEnumDeviceInterfaces(set, nullptr, &categories[0], index, &interface);
             ++index) {
            // The buffer has a fixed size, so an interface whose detail does not fit fails the
            // detail call and is skipped.
            auto* detail =
                static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(KsAlloc(kKsInterfaceDetailBytes));
            if (detail == nullptr) {
                KsTrace(kKsTraceError,
                        "Failed to allocate SP_DEVICE_INTERFACE_DETAIL_DATA structure");
                hr = E_OUTOFMEMORY;
                break;
            }
            // cbSize holds the fixed structure size, not the buffer size.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            SP_DEVICE_INTERFACE_DATA alias{};
            alias.cbSize = sizeof alias;
            if (!SetupDiGetDeviceInterfaceDetail(set, &interface, detail, kKsInterfaceDetailBytes,
                                                 nullptr, nullptr)) {
                // Without its path the interface cannot be opened.
                KsTrace(kKsTraceEnumeration, "Failed to get device interface detail");
            } else if (!SetupDiGetDeviceInterfaceAlias(set, &interface, &categories[1], &alias)) {
                KsTrace(kKsTraceEnumeration, "Failed to get requested DeviceInterfaceAlias");
            } else if (alias.Flags == 0 || (alias.Flags & SPINT_REMOVED) != 0) {
                KsTrace(kKsTraceNote, "DeviceInterfaceAlias disabled.");
            } else {
                CKsFilter* filter = OpenRenderFilter(detail->DevicePath);
                // When AddTail fails, the list does not own the filter, so it is deleted here.
                if (filter == nullptr || !m_listFilters.AddTail(filter)) {
                    delete filter;
                    KsTrace(kKsTraceError, "Failed to create filter for %s", detail->DevicePath);
                }
            }
            KsFree(detail);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    // Skipped interfaces alone do not fail the call; only an empty result does, and E_OUTOFMEMORY
    // takes precedence.
    if (SUCCEEDED(hr) && m_listFilters.IsEmpty()) hr = E_FAIL;
    return call.Return(hr);
}

}  // namespace kaldrit
