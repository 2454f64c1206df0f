/*
 * Tracks every pool block by address, with its tag, type, size, allocation number and the driver
 * running at the time, and keeps per-tag counters that outlive the blocks. Allocate and Free run
 * the verifier's IRQL and bookkeeping checks, then take memory from malloc for non-paged types or
 * from the paged arena for PagedPool. Failure injection is consulted for each allocation after its
 * number is assigned, so an injected failure uses up a number too. Leak reports and unload checks
 * read the map of live blocks, and the Ex* entry points route to the current kernel's pool.
 */
#include "platform/kernel/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/kernel/kernel.h"
#include "platform/kernel/verifier.h"

namespace platform {
namespace {

// Only PagedPool goes to the arena; NonPagedPool and NonPagedPoolNx both come from malloc.
bool IsPaged(POOL_TYPE type) {
    return type == PagedPool;
}

const char* TypeName(POOL_TYPE type) {
    return IsPaged(type) ? "paged" : "non-paged";
}

}  // namespace

// Byte i of the tag becomes character i, low byte first, which matches PoolTag; bytes outside
// printable ASCII show as '?'.
std::string TagName(ULONG tag) {
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

Pool::Pool() = default;

// The destructor body runs before the members are destroyed, so arena_ still exists when the paged
// blocks are handed back to it.
Pool::~Pool() {
    // Whatever a test left behind goes back to the heap; reporting it is CheckUnload's.
    for (auto& [address, block] : blocks_) {
        if (IsPaged(block.type)) {
            arena_.Free(address);
        } else {
            std::free(address);
        }
    }
}

PVOID Pool::Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    const KIRQL irql = KeGetCurrentIrql();
    if (IsPaged(type) && irql >= DISPATCH_LEVEL) {
        VerifierViolation(Violation::kPagedPoolAtDispatch,
                          "paged allocation of " + std::to_string(bytes) + " bytes, tag '" +
                              TagName(tag) + "', at " + IrqlName(irql));
    }
    // Above DISPATCH_LEVEL every allocation is reported, whatever its pool type.
    if (irql > DISPATCH_LEVEL) {
        VerifierViolation(Violation::kIrqlMisuse,
                          std::string("pool allocation at ") + IrqlName(irql));
    }
    TagCounters& counters = counters_[tag];
    // Counted before failure injection, so failed attempts also take a number: "allocation #n" in
    // a leak report means the nth attempt, and TotalAllocations counts attempts.
    ++sequence_;
    if (ShouldFail(tag)) {
        ++counters.failures;
        return nullptr;
    }
    // Zero-byte requests still get a distinct block, as on Windows.
    void* address =
        IsPaged(type) ? arena_.Allocate(bytes) : std::malloc(std::max<SIZE_T>(bytes, 1));
    if (address == nullptr) {
        ++counters.failures;
        return nullptr;
    }
    Kernel* kernel = Kernel::CurrentOrNull();
    // The owner is the driver of the current thread, or null outside a kernel; CheckUnload with a
    // driver counts only the blocks whose owner matches.
    blocks_[address] = {tag, type, bytes, sequence_,
                        kernel != nullptr ? kernel->CurrentThread().driver : nullptr};
    // Once an address is handed out again, it is no longer remembered as freed, so a later bad
    // free of it is not reported as a double free.
    freed_.erase(address);
    ++counters.allocations;
    counters.bytesOutstanding += bytes;
    // Outstanding and peak bytes count the requested size, not the page-rounded or malloc size.
    counters.peakBytes = std::max(counters.peakBytes, counters.bytesOutstanding);
    return address;
}

void Pool::Free(PVOID address, std::optional<ULONG> tag) {
    auto it = blocks_.find(address);
    if (it == blocks_.end()) {
        std::ostringstream detail;
        // freed_ tells a second free of a block apart from a free of an address the pool never
        // returned.
        detail << (freed_.count(address) ? "block freed twice" : "free of memory pool never gave");
        if (tag) detail << ", tag '" << TagName(*tag) << "'";
        VerifierViolation(Violation::kDoubleFree, detail.str());
    }
    const Block block = it->second;
    if (tag && *tag != block.tag) {
        VerifierViolation(Violation::kWrongTag, "block of tag '" + TagName(block.tag) + "', " +
                                                    std::to_string(block.bytes) +
                                                    " bytes, freed with tag '" + TagName(*tag) +
                                                    "'");
    }
    const KIRQL irql = KeGetCurrentIrql();
    if (IsPaged(block.type) && irql >= DISPATCH_LEVEL) {
        VerifierViolation(
            Violation::kPagedPoolAtDispatch,
            "paged block of tag '" + TagName(block.tag) + "' freed at " + IrqlName(irql));
    }
    blocks_.erase(it);
    // Remembered so that a second free of this address reads "freed twice" until the address is
    // reused.
    freed_.insert(address);
    TagCounters& counters = counters_[block.tag];
    ++counters.frees;
    counters.bytesOutstanding -= block.bytes;
    if (IsPaged(block.type)) {
        arena_.Free(address);
    } else {
        std::free(address);
    }
}

bool Pool::ShouldFail(ULONG tag) {
    bool fail = false;
    // A FailNth target fires when the number just taken matches it, and is then disarmed, so it
    // fails exactly one allocation.
    if (failAtSequence_ && *failAtSequence_ == sequence_) {
        fail = true;
        failAtSequence_.reset();
    }
    for (TagRule& rule : tagRules_) {
        if (rule.tag != tag) continue;
        // seen counts every allocation of the tag. With skip 2, the first two succeed and the
        // third fails; with times 3, only three fail, and after that the rule lets every
        // allocation through.
        const bool skipping = rule.seen++ < rule.skip;
        const bool exhausted = rule.times != 0 && rule.failed >= rule.times;
        if (!skipping && !exhausted) {
            ++rule.failed;
            fail = true;
        }
    }
    // The random draw happens on every allocation, even one that is already failing, so the
    // sequence of draws depends only on the seed and the number of allocations.
    if (random_ && random_->OneIn(randomOneIn_)) fail = true;
    return fail;
}

void Pool::FailTag(ULONG tag, std::uint64_t skip, std::uint64_t times) {
    tagRules_.push_back({tag, skip, times});
}

void Pool::FailNth(std::uint64_t n) {
    // ShouldFail runs after sequence_ is incremented, so n = 0 targets the next allocation's
    // number, sequence_ + 1.
    failAtSequence_ = sequence_ + 1 + n;
}

void Pool::FailRandomly(std::uint64_t seed, std::uint64_t oneIn) {
    random_.emplace(seed);
    // A oneIn of 0 is raised to 1.
    randomOneIn_ = std::max<std::uint64_t>(oneIn, 1);
}

void Pool::ClearFailures() {
    tagRules_.clear();
    failAtSequence_.reset();
    // The counters are kept; only the armed rules are cleared.
    random_.reset();
}

std::uint64_t Pool::TotalFailures() const {
    std::uint64_t failures = 0;
    for (const auto& [tag, counters] : counters_) failures += counters.failures;
    return failures;
}

TagCounters Pool::Counters(ULONG tag) const {
    auto it = counters_.find(tag);
    return it == counters_.end() ? TagCounters{} : it->second;
}

std::string Pool::LeakReport() const {
    return LeakReport(nullptr);
}

std::string Pool::LeakReport(const DRIVER_OBJECT* driver) const {
    std::vector<const Block*> outstanding;
    for (const auto& entry : blocks_) {
        // A null driver selects every block.
        if (driver == nullptr || entry.second.owner == driver) outstanding.push_back(&entry.second);
    }
    // Sorting by allocation number makes the report order independent of the hash map's iteration
    // order.
    std::sort(outstanding.begin(), outstanding.end(),
              [](const Block* a, const Block* b) { return a->sequence < b->sequence; });
    std::ostringstream report;
    for (const Block* block : outstanding) {
        report << "tag '" << TagName(block->tag) << "' " << TypeName(block->type) << " "
               << block->bytes << " bytes (allocation #" << block->sequence << ")\n";
    }
    return report.str();
}

void Pool::CheckUnload(const std::string& driverName) {
    std::size_t outstanding = 0;
    for (const auto& [address, block] : blocks_) {
        // Blocks with platform tags are left out of the count.
        if (platformTags_.count(block.tag) == 0) ++outstanding;
    }
    if (outstanding == 0) return;
    VerifierViolation(Violation::kPoolLeakAtUnload, driverName + " unloaded with " +
                                                        std::to_string(outstanding) +
                                                        " block(s) outstanding:\n" + LeakReport());
}

void Pool::CheckUnload(const std::string& driverName, const DRIVER_OBJECT* driver) {
    std::size_t outstanding = 0;
    for (const auto& [address, block] : blocks_) {
        if (block.owner == driver) ++outstanding;
    }
    if (outstanding == 0) return;
    VerifierViolation(Violation::kPoolLeakAtUnload,
                      driverName + " unloaded with " + std::to_string(outstanding) +
                          " block(s) outstanding:\n" + LeakReport(driver));
}

}  // namespace platform

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    return platform::Kernel::Current().pool().Allocate(type, bytes, tag);
}

PVOID ExAllocatePoolZero(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    PVOID block = ExAllocatePoolWithTag(type, bytes, tag);
    // Only the requested bytes are cleared; a zero-byte block is left untouched.
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    platform::Kernel::Current().pool().Free(block, tag);
}

void ExFreePool(PVOID block) {
    // nullopt skips the tag comparison in Pool::Free.
    platform::Kernel::Current().pool().Free(block, std::nullopt);
}
