// CKsEnumFilters: finds the kernel-streaming filters a program can open, through
// SetupAPI: every present interface of the first category that also has an enabled
// alias in the second becomes a render filter, opened and with its pins enumerated.
// The list owns the filters.
#pragma once

#include "common/ks_filter.h"
#include "common/ks_list.h"

namespace kaldrit {

// SP_DEVICE_INTERFACE_DETAIL_DATA's buffer: cbSize and a path of up to 520 characters.
inline constexpr ULONG kKsInterfaceDetailBytes = 525;

class CKsEnumFilters : public KsHeapObject {
  public:
    CKsEnumFilters() = default;
    virtual ~CKsEnumFilters();
    CKsEnumFilters(const CKsEnumFilters&) = delete;
    CKsEnumFilters& operator=(const CKsEnumFilters&) = delete;

    // `categories` holds at least two GUIDs (this system passes KSCATEGORY_AUDIO then
    // KSCATEGORY_RENDER). E_FAIL when no filter was kept.
    [[nodiscard]] HRESULT EnumFilters(const GUID* categories, ULONG categoryCount);
    virtual void DestroyLists();

    const CKsList<CKsFilter>& Filters() const { return m_listFilters; }

  private:
    CKsList<CKsFilter> m_listFilters;
};

}  // namespace kaldrit
