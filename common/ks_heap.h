// Where the KS client classes take their memory from. The programs that build the
// classes in choose the heap (the ASIO driver a private one, the control panel the
// ordinary one); every object, list entry and property buffer of the classes comes
// from the heap current when it was allocated and goes back to it.
//
// A test makes a heap that refuses a chosen allocation current for a scope, to walk
// each allocation's failure path.
#pragma once

#include <cstddef>

namespace kaldrit {

class KsHeap {
  public:
    virtual ~KsHeap() = default;
    // Zeroed memory of `bytes`, or null when there is none.
    virtual void* Allocate(std::size_t bytes) = 0;
    // Gives back what Allocate gave; null is ignored.
    virtual void Free(void* block) = 0;
};

// The process's ordinary heap.
KsHeap& OrdinaryKsHeap();
// The heap allocations go to now: the innermost KsHeapScope's, else the ordinary one.
KsHeap& CurrentKsHeap();

// Makes `heap` current until the scope ends. Scopes nest.
class KsHeapScope {
  public:
    explicit KsHeapScope(KsHeap& heap);
    ~KsHeapScope();
    KsHeapScope(const KsHeapScope&) = delete;
    KsHeapScope& operator=(const KsHeapScope&) = delete;

  private:
    KsHeap* previous_;
};

// Zeroed bytes from the current heap, aligned for any type; null when it has none.
void* KsAlloc(std::size_t bytes);
// Gives a block of KsAlloc back to the heap it came from; null is ignored.
void KsFree(void* block);

// The base of every class the library allocates: `new` takes the object from the
// current heap and gives null (the object is not built) when the heap has nothing.
class KsHeapObject {
  public:
    static void* operator new(std::size_t bytes) noexcept { return KsAlloc(bytes); }
    static void operator delete(void* block) noexcept { KsFree(block); }
};

}  // namespace kaldrit
