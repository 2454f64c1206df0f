// A process's handle table: numbers a process holds for the objects it opened. Each
// entry holds a reference and counts as one handle of the object. Handle values are
// multiples of four, as on Windows, and the low two bits of a value are ignored when
// it is looked up (callers tag event handles with the lowest bit).
#pragma once

#include <map>

#include "platform/core/types.h"
#include "platform/object/object.h"

namespace platform {

class HandleTable {
  public:
    HandleTable() = default;
    ~HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A new handle for `object`, which gains a reference and a handle.
    HANDLE Insert(Object& object);
    // The object behind `handle`, or null for a handle this table does not hold.
    Object* Lookup(HANDLE handle) const;
    template <class T>
    T* LookupAs(HANDLE handle) const {
        return dynamic_cast<T*>(Lookup(handle));
    }
    // False for a handle this table does not hold. The object hears of its last
    // handle closing before the table lets go of its reference.
    bool Close(HANDLE handle);
    // Closes every handle, newest first.
    void CloseAll();
    std::size_t Count() const { return entries_.size(); }

  private:
    std::map<ULONG_PTR, Object*> entries_;
    ULONG_PTR next_ = 4;
};

}  // namespace platform
