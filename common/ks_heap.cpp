#include "common/ks_heap.h"

#include <cstdlib>

namespace kaldrit {
namespace {

class OrdinaryHeap final : public KsHeap {
  public:
    void* Allocate(std::size_t bytes) override { return std::calloc(1, bytes == 0 ? 1 : bytes); }
    void Free(void* block) override { std::free(block); }
};

// The scope stack of this OS thread; every fiber of a machine runs on it, and a heap
// scope is opened and closed by one piece of code that does not wait in between.
thread_local KsHeap* current = nullptr;

}  // namespace

KsHeap& OrdinaryKsHeap() {
    static OrdinaryHeap heap;
    return heap;
}

KsHeap& CurrentKsHeap() {
    return current != nullptr ? *current : OrdinaryKsHeap();
}

KsHeapScope::KsHeapScope(KsHeap& heap) : previous_(current) {
    current = &heap;
}
KsHeapScope::~KsHeapScope() {
    current = previous_;
}

}  // namespace kaldrit
