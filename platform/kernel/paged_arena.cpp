/*
 * Backs paged pool with one PROT_NONE reservation carved into whole-page blocks, tracked by offset
 * in a live map and a free-run map, so that a single mprotect pass over the live blocks can shut
 * or reopen all of paged pool. The first arena installs a process-wide SIGSEGV handler, which asks
 * each live arena whether a fault lands in one of its guarded live blocks. The arena that owns the
 * block reopens its blocks, records the violation and schedules the end of the run, so the
 * faulting instruction completes. Faults that no arena claims go to the handler that was installed
 * before.
 */
#include "platform/kernel/paged_arena.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/verifier.h"

namespace platform {
namespace {

// 256 MiB of address space; with MAP_NORESERVE and PROT_NONE it costs no memory until pages are
// opened.
constexpr std::size_t kReservedBytes = std::size_t{256} << 20;

std::size_t PageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Every arena that has been constructed and not yet destroyed, in construction order; the fault
// handler walks this list to find the owner of a faulting address.
std::vector<PagedArena*>& LiveArenas() {
    static std::vector<PagedArena*> arenas;
    return arenas;
}

struct sigaction gPreviousHandler;

}  // namespace

// Runs inside the signal handler. It returns as soon as an arena claims the fault, so the faulting
// instruction is retried on pages that are now accessible.
void PagedArenaFault(int signal, void* info, void* context) {
    const void* address = static_cast<siginfo_t*>(info)->si_addr;
    for (PagedArena* arena : LiveArenas()) {
        if (arena->OnFault(address)) return;
    }
    // Not ours: let whoever handled faults before us (the sanitizer, or the default
    // action) deal with it.
    if (gPreviousHandler.sa_flags & SA_SIGINFO) {
        gPreviousHandler.sa_sigaction(signal, static_cast<siginfo_t*>(info), context);
        return;
    }
    // When the previous handler had no SA_SIGINFO function, the old disposition is put back and
    // the handler returns; the instruction faults again and that disposition takes it.
    sigaction(SIGSEGV, &gPreviousHandler, nullptr);
}

void PagedArena::InstallFaultHandler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action = {};
    action.sa_sigaction = [](int signal, siginfo_t* info, void* context) {
        PagedArenaFault(signal, info, context);
    };
    // SA_NODEFER leaves SIGSEGV unblocked inside the handler, so a fault raised while handling is
    // delivered rather than held.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // The previous action is saved here so PagedArenaFault can forward the faults it does not
    // claim.
    sigaction(SIGSEGV, &action, &gPreviousHandler);
}

PagedArena::PagedArena() : reserved_(kReservedBytes) {
    void* region =
        mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        std::perror("paged pool arena");
        std::abort();
    }
    base_ = static_cast<char*>(region);
    InstallFaultHandler();
    // Registered only after the mapping succeeds; the destructor removes the arena before
    // unmapping, so the handler never looks at an unmapped region.
    LiveArenas().push_back(this);
}

PagedArena::~PagedArena() {
    auto& arenas = LiveArenas();
    arenas.erase(std::remove(arenas.begin(), arenas.end(), this), arenas.end());
    munmap(base_, reserved_);
}

void* PagedArena::Allocate(std::size_t bytes) {
    const std::size_t page = PageSize();
    // Rounds up to whole pages, at least one. With 4096-byte pages, 5000 bytes take 8192 and 0
    // bytes take 4096, so zero-byte requests still get distinct blocks.
    const std::size_t size = std::max<std::size_t>(1, (bytes + page - 1) / page) * page;
    std::size_t offset = highWater_;
    // First fit among freed runs, else more of the reserve.
    auto fit =
        std::find_if(free_.begin(), free_.end(), [&](auto& run) { return run.second >= size; });
    if (fit != free_.end()) {
        // A larger run is split: taking 8192 bytes from a 12288-byte run at offset 0 leaves a
        // 4096-byte run at 8192.
        offset = fit->first;
        const std::size_t rest = fit->second - size;
        free_.erase(fit);
        if (rest > 0) free_[offset + size] = rest;
    } else {
        // The reserve never grows; past it the arena returns null, and the pool counts that as a
        // failed allocation.
        if (highWater_ + size > reserved_) return nullptr;
        highWater_ += size;
    }
    live_[offset] = size;
    char* block = base_ + offset;
    // Accessible now unless the arena is guarded, in which case the allocation
    // itself was a violation that already ended the run.
    mprotect(block, size, protected_ ? PROT_NONE : PROT_READ | PROT_WRITE);
    return block;
}

void PagedArena::Free(void* block) {
    const std::size_t offset = static_cast<std::size_t>(static_cast<char*>(block) - base_);
    auto it = live_.find(offset);
    // An offset that is not the start of a live block is ignored.
    if (it == live_.end()) return;
    const std::size_t size = it->second;
    live_.erase(it);
    // Freed pages become inaccessible, so a use after free faults too.
    mprotect(block, size, PROT_NONE);
    free_[offset] = size;
    // Merge with the following and preceding free runs.
    auto run = free_.find(offset);
    // Merging forward and then backward joins three neighbours into one run. For example, free
    // runs at 0 and 8192 plus a freed page at 4096 become one 12288-byte run at 0.
    if (auto next = std::next(run);
        next != free_.end() && run->first + run->second == next->first) {
        run->second += next->second;
        free_.erase(next);
    }
    if (run != free_.begin()) {
        auto previous = std::prev(run);
        if (previous->first + previous->second == run->first) {
            previous->second += run->second;
            free_.erase(run);
        }
    }
}

bool PagedArena::Contains(const void* address) const {
    const char* p = static_cast<const char*>(address);
    return p >= base_ && p < base_ + reserved_;
}

void PagedArena::Protect(bool inaccessible) {
    protected_ = inaccessible;
    // Only live blocks change protection; free runs stay PROT_NONE throughout.
    for (const auto& [offset, size] : live_) {
        mprotect(base_ + offset, size, inaccessible ? PROT_NONE : PROT_READ | PROT_WRITE);
    }
}

bool PagedArena::OnFault(const void* address) {
    if (!Contains(address)) return false;
    const std::size_t offset = static_cast<std::size_t>(static_cast<const char*>(address) - base_);
    // upper_bound finds the first block that starts after the offset, so the block just before it
    // is the only one that can contain the offset.
    auto block = live_.upper_bound(offset);
    const bool inLiveBlock =
        block != live_.begin() && offset < std::prev(block)->first + std::prev(block)->second;
    // Only faults caused by the guard are claimed; any other fault in the region goes on to the
    // previous handler.
    if (!inLiveBlock || !protected_) return false;  // a use after free, or a stray pointer
    // Reopen so the faulting instruction completes; the run ends at the thread's
    // next safe point.
    Protect(false);
    // Without a current kernel, the access is let through with no report.
    if (Kernel* kernel = Kernel::CurrentOrNull()) {
        kernel->RecordViolation(Violation::kPagedPoolAtDispatch);
        kernel->scheduler().FaultLater(
            std::string("DRIVER VERIFIER: ") + ViolationName(Violation::kPagedPoolAtDispatch) +
            ": paged pool touched by thread '" + kernel->CurrentThreadName() + "'");
    }
    return true;
}

}  // namespace platform
