#include "platform/object/handle_table.h"

namespace platform {
namespace {
constexpr ULONG_PTR kTagBits = 3;
}

HandleTable::~HandleTable() {
    // What is still open when the table goes (a machine torn down mid-run) is let go
    // without the last-handle work, which would need a running thread.
    for (auto& [value, object] : entries_) object->Dereference();
}

HANDLE HandleTable::Insert(Object& object) {
    const ULONG_PTR value = next_;
    next_ += 4;
    object.Reference();
    ++object.handles_;
    entries_[value] = &object;
    return reinterpret_cast<HANDLE>(value);
}

Object* HandleTable::Lookup(HANDLE handle) const {
    auto it = entries_.find(reinterpret_cast<ULONG_PTR>(handle) & ~kTagBits);
    return it == entries_.end() ? nullptr : it->second;
}

bool HandleTable::Close(HANDLE handle) {
    auto it = entries_.find(reinterpret_cast<ULONG_PTR>(handle) & ~kTagBits);
    if (it == entries_.end()) return false;
    Object* object = it->second;
    entries_.erase(it);
    if (--object->handles_ == 0) object->OnLastHandleClosed();
    object->Dereference();
    return true;
}

void HandleTable::CloseAll() {
    while (!entries_.empty()) Close(reinterpret_cast<HANDLE>(entries_.rbegin()->first));
}

}  // namespace platform
