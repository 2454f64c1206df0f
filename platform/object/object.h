// The base of every object the object manager knows: reference-counted, opened by
// handles, optionally named in the namespace. A reference keeps the object's memory;
// a handle is a reference a process holds by number. When the last handle closes the
// object hears of it (a file sends its cleanup request then); when the last reference
// goes it is destroyed (a file sends its close request first).
//
// Life cycle: created with one reference, its creator's → Reference/Dereference,
// handles opened and closed by handle tables → the last Dereference destroys it.
// Objects are the platform's own, allocated from the C++ heap, never from pool.
#pragma once

#include <utility>

#include "platform/core/types.h"
#include "platform/sched/waitable.h"

namespace platform {

class Object {
  public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // "Device", "File", "Event", "Process", "Thread", "SymbolicLink", ...
    virtual const char* TypeName() const = 0;
    // What a wait on a handle to the object waits for; null when it cannot be waited on.
    virtual Waitable* AsWaitable() { return nullptr; }

    void Reference() { ++references_; }
    // The last one destroys the object.
    void Dereference();
    LONG References() const { return references_; }
    LONG Handles() const { return handles_; }

  protected:
    Object() = default;
    virtual ~Object() = default;
    // The last handle to the object has closed; references may remain.
    virtual void OnLastHandleClosed() {}
    // The last reference is going: the default deletes the object.
    virtual void OnLastReference() { delete this; }

  private:
    friend class HandleTable;
    LONG references_ = 1;
    LONG handles_ = 0;
};

// An owned reference: adopts one at construction from Adopt, adds one when copied.
template <class T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller holds (a new object's first one).
    static Ref Adopt(T* object) {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own.
    explicit Ref(T* object) : object_(object) {
        if (object_ != nullptr) object_->Reference();
    }
    Ref(const Ref& other) : Ref(other.object_) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Reset(); }

    void Reset() {
        if (T* object = std::exchange(object_, nullptr)) object->Dereference();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

}  // namespace platform
