// The interfaces every COM object and class object has. Interfaces are abstract classes
// whose virtual functions sit in the published slot order (IUnknown's three first), so
// a caller and an object built apart agree on the table; they have no virtual
// destructor, which would add slots: an object goes by its own Release.
#pragma once

#include "platform/core/guid.h"
#include "platform/core/status.h"
#include "platform/core/types.h"

inline constexpr IID IID_IUnknown = platform::GuidLiteral("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory =
    platform::GuidLiteral("00000001-0000-0000-C000-000000000046");

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;  // slot 0
    virtual ULONG AddRef() = 0;                                     // slot 1
    virtual ULONG Release() = 0;                                    // slot 2

  protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    // A new object of the class, asked for by `iid`; `outer` non-null asks for
    // aggregation (CLASS_E_NOAGGREGATION when the class does not offer it).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;  // slot 3
    // Keeps the server loaded while locked (DllCanUnloadNow counts the locks).
    virtual HRESULT LockServer(BOOL lock) = 0;  // slot 4

  protected:
    ~IClassFactory() = default;
};
