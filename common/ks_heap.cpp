#include "common/ks_heap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// What sits in front of every block: the heap it came from, padded so that the block
// keeps the heap's alignment.
struct alignas(std::max_align_t) BlockHeader {
    KsHeap* owner;
};

}  // namespace

void* KsAlloc(std::size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    KsHeap& heap = CurrentKsHeap();
    auto* raw = static_cast<unsigned char*>(heap.Allocate(sizeof(BlockHeader) + bytes));
    if (raw == nullptr) return nullptr;
    const BlockHeader header{&heap};
    std::memcpy(raw, &header, sizeof header);
    return raw + sizeof(BlockHeader);
}

void KsFree(void* block) {
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - sizeof(BlockHeader);
    BlockHeader header;
    std::memcpy(&header, raw, sizeof header);
    header.owner->Free(raw);
}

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
