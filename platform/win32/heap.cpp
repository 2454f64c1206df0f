/*
 * Backs the Win32 heap functions with one ProcessHeaps per process, fetched as a library static
 * keyed by the address of kHeapsKey. Each Heap gets its blocks from malloc and records every block
 * in a map from address to size and allocation sequence, which is how it keeps its counters and
 * answers SizeOf. The exported functions resolve a handle by comparing it with each Heap's
 * address, ask ShouldFail whether an injected failure applies, and then call Allocate or Free. A
 * heap or block the process does not hold ends the run through HeapMisuse, and LeakReport reads
 * the blocks still left.
 */
#include "platform/win32/heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/win32/last_error.h"
#include "platform/win32/library.h"

namespace platform {
namespace {

// What fills a new block nobody asked to be zeroed, as the debug heap fills it.
constexpr std::uint8_t kFreshPattern[4] = {0x0D, 0xF0, 0xAD, 0xBA};  // 0xBAADF00D

// The key of each process's heaps among its library statics.
constexpr char kHeapsKey = 0;

// Faults the scheduler with a "HEAP: " prefix; being noreturn, callers can go on to use the result
// of Find as if it were non-null.
[[noreturn]] void HeapMisuse(const std::string& detail) {
    Kernel::Current().scheduler().Fault("HEAP: " + detail);
}

ProcessHeaps& CurrentHeaps() {
    return HeapsOf(CurrentProcess());
}

}  // namespace

// Only the address of kHeapsKey serves as the key, never its value, so no other library static can
// collide with it.
ProcessHeaps& HeapsOf(Process& process) {
    return ProcessStaticOf<ProcessHeaps>(process, &kHeapsKey);
}

// --- Heap ---

Heap::Heap(std::string name, SIZE_T maximumSize)
    : name_(std::move(name)), maximumSize_(maximumSize) {}

// Frees every block still recorded, so HeapDestroy, or the end of the process, returns a heap's
// blocks to malloc without a HeapFree for each.
Heap::~Heap() {
    for (auto& [block, info] : blocks_) std::free(const_cast<void*>(block));
}

// The limit check counts the request against the bytes in use: with maximumSize_ 100 and 60 bytes
// in use, a request for 50 gives 110 > 100, so it returns null and counts a failure.
void* Heap::Allocate(SIZE_T bytes, bool zero) {
    if (maximumSize_ != 0 && counters_.bytesInUse + bytes > maximumSize_) {
        ++counters_.failures;
        return nullptr;
    }
    // Never a null block for a zero size: Windows gives a block of its own then.
    auto* block = static_cast<std::uint8_t*>(std::malloc(std::max<SIZE_T>(bytes, 1)));
    if (block == nullptr) {
        ++counters_.failures;
        return nullptr;
    }
    if (zero) {
        std::memset(block, 0, bytes);
    } else {
        // The pattern repeats every four bytes: byte i takes kFreshPattern[i % 4], so byte 4
        // starts the pattern again.
        for (SIZE_T i = 0; i < bytes; ++i) block[i] = kFreshPattern[i % sizeof kFreshPattern];
    }
    // A zero-size block is recorded with 0 bytes, so SizeOf reports 0 for it and it still counts
    // as a block in use.
    blocks_[block] = {bytes, nextSequence_++};
    ++counters_.allocations;
    ++counters_.blocksInUse;
    counters_.bytesInUse += bytes;
    counters_.peakBytes = std::max(counters_.peakBytes, counters_.bytesInUse);
    return block;
}

std::optional<SIZE_T> Heap::SizeOf(const void* block) const {
    auto it = blocks_.find(block);
    if (it == blocks_.end()) return std::nullopt;
    return it->second.bytes;
}

// Precondition: this heap holds the block. HeapFree and HeapReAlloc check SizeOf before they call
// this.
void Heap::Free(void* block) {
    auto it = blocks_.find(block);
    ++counters_.frees;
    --counters_.blocksInUse;
    counters_.bytesInUse -= it->second.bytes;
    blocks_.erase(it);
    std::free(block);
}

// The map is ordered by address, which can change from run to run, so the blocks are sorted by
// sequence to give oldest-first sizes.
std::vector<SIZE_T> Heap::Blocks() const {
    std::vector<Block> blocks;
    for (const auto& [address, block] : blocks_) blocks.push_back(block);
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& a, const Block& b) { return a.sequence < b.sequence; });
    std::vector<SIZE_T> sizes;
    for (const Block& block : blocks) sizes.push_back(block.bytes);
    return sizes;
}

// --- ProcessHeaps ---

ProcessHeaps::ProcessHeaps() {
    // The process heap is created first and has no maximum; ProcessHeap and ProcessHeapHandle
    // depend on it staying at the front of heaps_.
    heaps_.push_back(std::make_unique<Heap>("process heap", 0));
}

ProcessHeaps::~ProcessHeaps() = default;

HANDLE ProcessHeaps::ProcessHeapHandle() const {
    // A heap's handle is its address, as a heap's handle is its base address.
    return reinterpret_cast<HANDLE>(heaps_.front().get());
}

// A linear search by address, so a handle for a heap that has been destroyed, or that was never
// created, gives null.
Heap* ProcessHeaps::Find(HANDLE heap) const {
    for (const auto& owned : heaps_) {
        if (reinterpret_cast<HANDLE>(owned.get()) == heap) return owned.get();
    }
    return nullptr;
}

HANDLE ProcessHeaps::Create(SIZE_T maximumSize) {
    // The number in the name is the count of heaps before the push, so the first private heap is
    // named "heap 1".
    heaps_.push_back(std::make_unique<Heap>("heap " + std::to_string(heaps_.size()), maximumSize));
    return reinterpret_cast<HANDLE>(heaps_.back().get());
}

void ProcessHeaps::Destroy(Heap& heap) {
    // The heap's rules are removed before the heap, so a later heap at the same address cannot
    // match a rule left over from this one.
    std::erase_if(heapRules_, [&](const HeapRule& rule) { return rule.heap == &heap; });
    std::erase_if(heaps_, [&](const auto& owned) { return owned.get() == &heap; });
}

std::vector<Heap*> ProcessHeaps::All() const {
    std::vector<Heap*> all;
    for (const auto& owned : heaps_) all.push_back(owned.get());
    return all;
}

void ProcessHeaps::FailHeap(HANDLE heap, std::uint64_t skip, std::uint64_t times) {
    // An unknown handle gives a rule whose heap is null, and ShouldFail erases that rule on its
    // next call.
    heapRules_.push_back({Find(heap), skip, times});
}

void ProcessHeaps::FailNth(std::uint64_t n) {
    failAt_ = n;
}

void ProcessHeaps::FailRandomly(std::uint64_t seed, std::uint64_t oneIn) {
    random_.emplace(seed);
    oneIn_ = oneIn;
}

void ProcessHeaps::ClearFailures() {
    heapRules_.clear();
    failAt_.reset();
    random_.reset();
    oneIn_ = 0;
}

// All three mechanisms are checked on every call, even after one has already chosen failure, so
// every countdown moves on each allocation. FailNth(2): the first call takes failAt_ from 2 to 1,
// the second from 1 to 0, and the third fails and clears it. A rule whose times reach zero is
// marked spent by nulling its heap; a rule with times 0 never runs out.
bool ProcessHeaps::ShouldFail(const Heap& heap) {
    bool fail = false;
    if (failAt_) {
        if (*failAt_ == 0) {
            fail = true;
            failAt_.reset();
        } else {
            --*failAt_;
        }
    }
    for (HeapRule& rule : heapRules_) {
        if (rule.heap != &heap) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        fail = true;
        if (rule.times > 0 && --rule.times == 0) rule.heap = nullptr;  // spent
    }
    std::erase_if(heapRules_, [](const HeapRule& rule) { return rule.heap == nullptr; });
    if (random_ && oneIn_ > 0 && random_->OneIn(oneIn_)) fail = true;
    return fail;
}

// One line per heap that still has blocks, for example "HEAP: a.exe ended with 2 block(s), 24
// bytes, left in its process heap: 8 16".
std::vector<std::string> ProcessHeaps::LeakReport(const std::string& processName) const {
    std::vector<std::string> report;
    for (const auto& heap : heaps_) {
        const std::vector<SIZE_T> blocks = heap->Blocks();
        if (blocks.empty()) continue;
        std::string line = "HEAP: " + processName + " ended with " + std::to_string(blocks.size()) +
                           " block(s), " + std::to_string(heap->Counters().bytesInUse) +
                           " bytes, left in its " + heap->Name() + ":";
        for (SIZE_T bytes : blocks) line += " " + std::to_string(bytes);
        report.push_back(std::move(line));
    }
    return report;
}

}  // namespace platform

using platform::CurrentHeaps;

HANDLE GetProcessHeap() {
    return CurrentHeaps().ProcessHeapHandle();
}

// initialSize is ignored, and so is every option except HEAP_GENERATE_EXCEPTIONS, which is refused
// with ERROR_NOT_SUPPORTED.
HANDLE HeapCreate(DWORD options, SIZE_T, SIZE_T maximumSize) {
    platform::ProcessHeaps& heaps = CurrentHeaps();
    if ((options & HEAP_GENERATE_EXCEPTIONS) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return heaps.Create(maximumSize);
}

BOOL HeapDestroy(HANDLE heap) {
    platform::ProcessHeaps& heaps = CurrentHeaps();
    platform::Heap* found = heaps.Find(heap);
    if (found == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    if (found == &heaps.ProcessHeap()) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    heaps.Destroy(*found);
    return TRUE;
}

// HEAP_GENERATE_EXCEPTIONS fails the call before ShouldFail runs, so neither a countdown nor the
// failure counter moves. An injected failure is counted here, and a failure inside Allocate is
// counted by Allocate itself.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    platform::ProcessHeaps& heaps = CurrentHeaps();
    platform::Heap* found = heaps.Find(heap);
    if (found == nullptr) platform::HeapMisuse("HeapAlloc on a heap the process does not have");
    if ((flags & HEAP_GENERATE_EXCEPTIONS) != 0) return nullptr;
    if (heaps.ShouldFail(*found)) {
        found->CountFailure();
        return nullptr;
    }
    return found->Allocate(bytes, (flags & HEAP_ZERO_MEMORY) != 0);
}

// Grows or shrinks by allocating a new block without zeroing, copying the smaller of the two
// sizes, zeroing any grown tail if asked, and freeing the old block. A 4-byte block grown to 10
// with HEAP_ZERO_MEMORY copies 4 bytes and zeroes 6. The counters see one allocation and one free.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes) {
    platform::ProcessHeaps& heaps = CurrentHeaps();
    platform::Heap* found = heaps.Find(heap);
    if (found == nullptr) platform::HeapMisuse("HeapReAlloc on a heap the process does not have");
    if (memory == nullptr) return nullptr;
    const std::optional<SIZE_T> old = found->SizeOf(memory);
    if (!old) platform::HeapMisuse("HeapReAlloc of a block " + found->Name() + " does not hold");
    // The in-place path consults no failure injection and does not change the recorded size.
    if ((flags & HEAP_REALLOC_IN_PLACE_ONLY) != 0) {
        // Blocks never grow in place; a shrink keeps the block, which may then hold less.
        if (bytes > *old) return nullptr;
        return memory;
    }
    if (heaps.ShouldFail(*found)) {
        found->CountFailure();
        return nullptr;
    }
    auto* moved = static_cast<std::uint8_t*>(found->Allocate(bytes, false));
    // On failure the old block is still held and its contents are unchanged.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, memory, std::min(*old, bytes));
    if (bytes > *old && (flags & HEAP_ZERO_MEMORY) != 0) std::memset(moved + *old, 0, bytes - *old);
    found->Free(memory);
    return moved;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory) {
    platform::ProcessHeaps& heaps = CurrentHeaps();
    platform::Heap* found = heaps.Find(heap);
    if (found == nullptr) platform::HeapMisuse("HeapFree on a heap the process does not have");
    if (memory == nullptr) return TRUE;
    if (!found->SizeOf(memory)) {
        platform::HeapMisuse("HeapFree of a block " + found->Name() +
                             " does not hold (freed twice, or another heap's)");
    }
    found->Free(memory);
    return TRUE;
}

// An unknown heap or block gives (SIZE_T)-1 without ending the run, unlike HeapFree.
SIZE_T HeapSize(HANDLE heap, DWORD, LPCVOID memory) {
    platform::Heap* found = CurrentHeaps().Find(heap);
    const std::optional<SIZE_T> size = found ? found->SizeOf(memory) : std::nullopt;
    return size ? *size : static_cast<SIZE_T>(-1);
}
