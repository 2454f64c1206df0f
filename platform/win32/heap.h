// Heaps of a user-mode process: the process heap every process has and the private
// heaps it creates. A heap hands out blocks, counts them, and can be made to fail on
// demand (by heap, by count, at random from a seed), as the pool can, so the
// "allocation failure" paths of user-mode programs can be tested.
//
// Never kinder than Windows: a new block is filled with a pattern unless
// HEAP_ZERO_MEMORY asks for zeros; HeapAlloc sets no last error when it fails; a block
// freed to a heap that does not hold it ends the run (Windows corrupts the heap or, under
// the page heap, breaks into the debugger). When a process ends with blocks left in any
// of its heaps, the debug output lists them by heap and size: the process heap goes with
// the process on Windows, so this is a report, not a fault.
//
// Life cycle: each process's heaps are its own (the first call creates the process
// heap), live until HeapDestroy or the end of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sched/stress_random.h"
#include "platform/win32/win32_types.h"

inline constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001;
inline constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x00000004;
inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
inline constexpr DWORD HEAP_REALLOC_IN_PLACE_ONLY = 0x00000010;

// The calling process's heap.
HANDLE GetProcessHeap();
// A private heap; `maximumSize` 0 lets it grow, otherwise its blocks may not exceed it
// in all. Null with ERROR_NOT_ENOUGH_MEMORY when the failure injection says so.
HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
// Frees the heap with every block it holds. FALSE with ERROR_INVALID_HANDLE for a heap
// the process does not have, ERROR_INVALID_PARAMETER for the process heap.
BOOL HeapDestroy(HANDLE heap);
// Null when the heap cannot give the block (the last error is left alone, as Windows
// leaves it); HEAP_GENERATE_EXCEPTIONS is not offered and fails the call.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// A null `memory` fails (HeapReAlloc is no HeapAlloc); on failure the block stays as it
// was. HEAP_REALLOC_IN_PLACE_ONLY fails a growth (blocks never grow in place here).
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes);
// TRUE for a null `memory`.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
// The block's size, or (SIZE_T)-1.
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);

namespace platform {

class Process;

// What one heap has done.
struct HeapCounters {
    std::uint64_t allocations = 0;  // blocks handed out (HeapReAlloc counts one)
    std::uint64_t frees = 0;        // blocks given back (HeapReAlloc counts one)
    std::uint64_t failures = 0;     // allocations refused
    std::uint64_t blocksInUse = 0;
    std::uint64_t bytesInUse = 0;
    std::uint64_t peakBytes = 0;

    friend bool operator==(const HeapCounters&, const HeapCounters&) = default;
};

class Heap;

// The heaps of one process, with their failure injection.
class ProcessHeaps {
  public:
    ProcessHeaps();
    ~ProcessHeaps();
    ProcessHeaps(const ProcessHeaps&) = delete;
    ProcessHeaps& operator=(const ProcessHeaps&) = delete;

    Heap& ProcessHeap() { return *heaps_.front(); }
    HANDLE ProcessHeapHandle() const;
    Heap* Find(HANDLE heap) const;
    HANDLE Create(SIZE_T maximumSize);
    void Destroy(Heap& heap);
    // Every heap, the process heap first, then in creation order.
    std::vector<Heap*> All() const;

    // Fail allocations from `heap`, after letting `skip` of them succeed, `times` times
    // (0: for ever).
    void FailHeap(HANDLE heap, std::uint64_t skip = 0, std::uint64_t times = 0);
    // Fail the allocation `n` allocations from now (0: the next one), any heap.
    void FailNth(std::uint64_t n);
    // Fail each allocation with probability 1 / oneIn, from `seed`.
    void FailRandomly(std::uint64_t seed, std::uint64_t oneIn);
    void ClearFailures();
    // Whether the next allocation from `heap` is to fail; counts it either way.
    bool ShouldFail(const Heap& heap);

    // The blocks left in every heap, one line per heap that has some; empty when none.
    std::vector<std::string> LeakReport(const std::string& processName) const;

  private:
    struct HeapRule {
        const Heap* heap;
        std::uint64_t skip;
        std::uint64_t times;  // 0: for ever
    };
    std::vector<std::unique_ptr<Heap>> heaps_;  // the process heap first
    std::vector<HeapRule> heapRules_;
    std::optional<std::uint64_t> failAt_;  // counts down with every allocation
    std::optional<StressRandom> random_;
    std::uint64_t oneIn_ = 0;
};

class Heap {
  public:
    explicit Heap(std::string name, SIZE_T maximumSize);
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    const std::string& Name() const { return name_; }
    const HeapCounters& Counters() const { return counters_; }

    // A block of `bytes`, filled with the pattern or zeros; null when the heap is full.
    void* Allocate(SIZE_T bytes, bool zero);
    // The block's size, or nullopt when this heap does not hold it.
    std::optional<SIZE_T> SizeOf(const void* block) const;
    void Free(void* block);
    void CountFailure() { ++counters_.failures; }
    // The sizes of the blocks left, oldest first.
    std::vector<SIZE_T> Blocks() const;

  private:
    struct Block {
        SIZE_T bytes;
        std::uint64_t sequence;  // allocation order, for reports that read alike every run
    };
    std::string name_;
    SIZE_T maximumSize_;  // 0: grows
    std::map<const void*, Block> blocks_;
    std::uint64_t nextSequence_ = 0;
    HeapCounters counters_;
};

// The heaps of `process`, for tests and tools that count or inject failures.
ProcessHeaps& HeapsOf(Process& process);

}  // namespace platform
