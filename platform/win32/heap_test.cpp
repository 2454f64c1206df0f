// Heaps of a process: blocks counted per heap, filled as Windows' debug heap fills
// them, failures on demand, misuse ending the run, and a leak report when a process
// ends with blocks left; DllMain hearing of loads, threads and the end of the process.
#include "platform/win32/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

using HeapTest = testing::UserProcessTest;

// The process heap is a single handle that every call returns; blocks arrive filled unless
// HEAP_ZERO_MEMORY is asked for, and each heap counts its allocations, frees and failures.
TEST_F(HeapTest, BlocksAreCountedFilledAndMovedAsWindowsDoes) {
    In([&] {
        const HANDLE heap = GetProcessHeap();
        EXPECT_EQ(GetProcessHeap(), heap);  // one process heap
        auto* fresh = static_cast<std::uint8_t*>(HeapAlloc(heap, 0, 6));
        auto* zeroed = static_cast<std::uint8_t*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 6));
        ASSERT_NE(fresh, nullptr);
        ASSERT_NE(zeroed, nullptr);
        // Not zeroed: the debug heap's pattern, 0xBAADF00D little-endian.
        const std::uint8_t pattern[6] = {0x0D, 0xF0, 0xAD, 0xBA, 0x0D, 0xF0};
        EXPECT_EQ(std::memcmp(fresh, pattern, 6), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(zeroed, zeroed + 6), std::vector<std::uint8_t>(6, 0));

        // Known bytes, so the check after growing shows they were carried to the new block.
        std::memcpy(fresh, "abcdef", 6);
        // Growing in place is never possible; growing moves and keeps the bytes, and
        // zeroes only what was added.
        EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, fresh, 10), nullptr);
        // The grown block is taken before the six-byte one is let go, which is why the peak below
        // is 6 + 6 + 10 = 22 bytes rather than 16.
        auto* grown = static_cast<std::uint8_t*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, fresh, 10));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(std::memcmp(grown, "abcdef\0\0\0\0", 10), 0);
        EXPECT_EQ(HeapSize(heap, 0, grown), 10u);
        EXPECT_EQ(HeapReAlloc(heap, 0, nullptr, 4), nullptr);  // no HeapAlloc in disguise
        EXPECT_TRUE(HeapFree(heap, 0, zeroed));
        // Freeing null succeeds, and neither it nor the refused reallocation of null moves a
        // counter: the totals below still show frees 2 and failures 0.
        EXPECT_TRUE(HeapFree(heap, 0, nullptr));
        // A freed block has no size, so HeapSize answers (SIZE_T)-1 for it.
        EXPECT_EQ(HeapSize(heap, 0, zeroed), static_cast<SIZE_T>(-1));

        // Three blocks out (the reallocation counts a free and an allocation), one left.
        EXPECT_EQ(HeapsOf(process_).ProcessHeap().Counters(), (HeapCounters{.allocations = 3,
                                                                            .frees = 2,
                                                                            .failures = 0,
                                                                            .blocksInUse = 1,
                                                                            .bytesInUse = 10,
                                                                            .peakBytes = 22}));

        // A private heap is counted apart, and a bounded one refuses past its bound.
        const HANDLE bounded = HeapCreate(0, 0, 64);
        ASSERT_NE(bounded, nullptr);
        EXPECT_NE(HeapAlloc(bounded, 0, 60), nullptr);
        // The first 60 bytes fit; 60 + 8 = 68 would pass the 64-byte bound, so this request is
        // refused and counted as a failure, not an allocation.
        EXPECT_EQ(HeapAlloc(bounded, 0, 8), nullptr);
        const HeapCounters counters = HeapsOf(process_).Find(bounded)->Counters();
        EXPECT_EQ(counters.allocations, 1u);
        EXPECT_EQ(counters.failures, 1u);
        // Destroying it frees its blocks; the process heap cannot be destroyed.
        EXPECT_TRUE(HeapDestroy(bounded));
        // The handle is gone after the first destroy, so a second destroy fails with
        // ERROR_INVALID_HANDLE; the live process heap instead fails with ERROR_INVALID_PARAMETER.
        EXPECT_FALSE(HeapDestroy(bounded));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(HeapDestroy(heap));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // Frees the last block, so the process heap is left with none.
        EXPECT_TRUE(HeapFree(heap, 0, grown));
    });
}

TEST_F(HeapTest, AllocationsFailOnDemandByHeapByCountAndFromASeed) {
    // Which of six allocations (process heap, then a private one, by turns) fail.
    struct Case {
        const char* what;
        std::function<void(ProcessHeaps&, HANDLE privateHeap)> arm;
        // Entry i is the i-th allocation of the loop below. Even i goes to the process heap and
        // odd i to the private one, so the private heap's first three allocations are i = 1, 3 and
        // 5. FailNth(2) lets two through and fails i = 2; FailHeap(heap, 1, 2) fails the private
        // heap's second and third, i = 3 and 5.
        std::vector<bool> fails;
    } cases[] = {
        {"the third from now, whichever heap",
         [](ProcessHeaps& heaps, HANDLE) { heaps.FailNth(2); },
         {false, false, true, false, false, false}},
        {"the private heap's second and third",
         [](ProcessHeaps& heaps, HANDLE heap) { heaps.FailHeap(heap, 1, 2); },
         {false, false, false, true, false, true}},
        {"the private heap's for ever",
         [](ProcessHeaps& heaps, HANDLE heap) { heaps.FailHeap(heap); },
         {false, true, false, true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        In([&] {
            ProcessHeaps& heaps = HeapsOf(process_);
            // The process heap outlives the cases, so its failures are read as a difference from
            // this point; the private heap is new in each case and starts at zero.
            const std::uint64_t failedBefore = heaps.ProcessHeap().Counters().failures;
            const HANDLE mine = HeapCreate(0, 0, 0);
            c.arm(heaps, mine);
            std::vector<bool> failed;
            for (int i = 0; i < 6; ++i) {
                // No call here sets this value, so any change seen after HeapAlloc would have come
                // from HeapAlloc.
                SetLastError(1234);
                void* block = HeapAlloc(i % 2 == 0 ? GetProcessHeap() : mine, 0, 8);
                failed.push_back(block == nullptr);
                EXPECT_EQ(GetLastError(), 1234u);  // HeapAlloc sets no error
                if (block != nullptr) HeapFree(i % 2 == 0 ? GetProcessHeap() : mine, 0, block);
            }
            EXPECT_EQ(failed, c.fails);
            const auto failures =
                static_cast<std::uint64_t>(std::count(c.fails.begin(), c.fails.end(), true));
            // Each failure is counted by the heap it hit, so the two heaps' new failures add up to
            // the failed entries.
            EXPECT_EQ(heaps.ProcessHeap().Counters().failures - failedBefore +
                          heaps.Find(mine)->Counters().failures,
                      failures);
            // Disarms what was armed, so it cannot reach the next case's allocations.
            heaps.ClearFailures();
            HeapDestroy(mine);
        });
    }

    // At random: the same seed fails the same allocations, and about one in four.
    auto pattern = [&](std::uint64_t seed) {
        std::vector<bool> failed;
        In([&] {
            HeapsOf(process_).FailRandomly(seed, 4);
            for (int i = 0; i < 64; ++i) {
                void* block = HeapAlloc(GetProcessHeap(), 0, 1);
                failed.push_back(block == nullptr);
                // block may be null here; freeing null is accepted, as the first test shows.
                HeapFree(GetProcessHeap(), 0, block);
            }
            HeapsOf(process_).ClearFailures();
        });
        return failed;
    };
    const std::vector<bool> first = pattern(7);
    // A second run in the same process, after ClearFailures, must repeat the first run's pattern
    // exactly.
    EXPECT_EQ(pattern(7), first);
    const auto failures = std::count(first.begin(), first.end(), true);
    // One in four of 64 is about 16; the bounds of 5 to 31 only rule out a pattern far from that.
    EXPECT_GT(failures, 4);
    EXPECT_LT(failures, 32);
}

TEST_F(HeapTest, AProcessEndingWithBlocksLeftIsReported) {
    Process& leaky = machine_.NewProcess("leaky.exe");
    Process& tidy = machine_.NewProcess("tidy.exe");
    InProcess(leaky, [&] {
        void* kept = HeapAlloc(GetProcessHeap(), 0, 16);
        void* freed = HeapAlloc(GetProcessHeap(), 0, 100);
        HeapFree(GetProcessHeap(), 0, freed);
        (void)HeapAlloc(GetProcessHeap(), 0, 32);
        const HANDLE mine = HeapCreate(0, 0, 0);
        (void)HeapAlloc(mine, 0, 5);
        EXPECT_NE(kept, nullptr);
        leaky.End(0);
    });
    InProcess(tidy, [&] {
        const HANDLE mine = HeapCreate(0, 0, 0);
        (void)HeapAlloc(mine, 0, 5);  // goes with its heap
        HeapDestroy(mine);
        HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 8));
        tidy.End(0);
    });
    // Only leaky.exe leaves blocks, with one line per heap that holds any. Its process heap keeps
    // 16 + 32 = 48 bytes (the freed 100-byte block is not counted), and its private heap keeps 5.
    // tidy.exe destroyed its heap with the block in it and freed the rest, so it adds no line.
    const std::vector<std::string> leaks = TraceWith("HEAP:");
    ASSERT_EQ(leaks.size(), 2u);
    EXPECT_NE(leaks[0].find("leaky.exe ended with 2 block(s), 48 bytes, left in its process "
                            "heap: 16 32"),
              std::string::npos)
        << leaks[0];
    EXPECT_NE(leaks[1].find("leaky.exe ended with 1 block(s), 5 bytes, left in its heap 1: 5"),
              std::string::npos)
        << leaks[1];
}

TEST_F(HeapTest, ABlockFreedTwiceOrToAnotherHeapEndsTheRun) {
    const struct {
        const char* what;
        void (*misuse)();
        const char* report;
    } cases[] = {
        {"twice",
         [] {
             void* block = HeapAlloc(GetProcessHeap(), 0, 8);
             HeapFree(GetProcessHeap(), 0, block);
             HeapFree(GetProcessHeap(), 0, block);
         },
         "HEAP: HeapFree of a block process heap does not hold"},
        {"another heap's",
         [] {
             const HANDLE other = HeapCreate(0, 0, 0);
             // The block comes from a new heap, so the process heap does not hold it, and the
             // report is the same as for a second free.
             HeapFree(GetProcessHeap(), 0, HeapAlloc(other, 0, 8));
         },
         "HEAP: HeapFree of a block process heap does not hold"},
        {"to no heap", [] { HeapAlloc(reinterpret_cast<HANDLE>(0x1234), 0, 8); },
         "HEAP: HeapAlloc on a heap the process does not have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a machine of its own, because the misuse ends that machine's run with a
        // fault.
        Machine machine;
        Process& process = machine.NewProcess("misuse.exe");
        const RunOutcome outcome = machine.RunIn(process, c.misuse);
        EXPECT_EQ(outcome.end, RunEnd::kFault);
        EXPECT_NE(outcome.report.find(c.report), std::string::npos) << outcome;
    }
}

// --- DllMain ---

// What the test library's DllMain heard, in order: "attach", "thread attach", ...
std::vector<std::string>* gHeard = nullptr;
// What ToldDllMain answers to DLL_PROCESS_ATTACH; FALSE makes the load fail.
BOOL gAttachAnswer = TRUE;

BOOL ToldDllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Indexed by reason, from DLL_PROCESS_DETACH at 0 to DLL_THREAD_DETACH at 3.
    static const char* const kNames[] = {"detach", "attach", "thread attach", "thread detach"};
    std::string line = kNames[reason];
    // A non-null reserved marks the end of the process, as DetachLibrariesAtEnd passes it;
    // FreeLibrary and a refused attach pass null.
    if (reason == DLL_PROCESS_DETACH) line += reserved != nullptr ? " (process ends)" : " (freed)";
    gHeard->push_back(line);
    return reason == DLL_PROCESS_ATTACH ? gAttachAnswer : TRUE;
}

class DllMainTest : public testing::UserProcessTest {
  protected:
    // Each test puts told.dll in its own machine's images and keeps its own record of what DllMain
    // heard.
    DllMainTest() {
        gHeard = &heard_;
        gAttachAnswer = TRUE;
        machine_.images().AddLibrary("told.dll", {.dllMain = &ToldDllMain});
    }
    ~DllMainTest() override { gHeard = nullptr; }

    static DWORD Nothing(LPVOID) { return 0; }
    // The new thread's attach and detach calls both run inside that thread before it ends, so both
    // have been heard by the time the wait returns.
    static void StartAndJoinThread() {
        const HANDLE thread = CreateThread(nullptr, 0, &Nothing, nullptr, 0, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }

    std::vector<std::string> heard_;
};

TEST_F(DllMainTest, ALibraryHearsItsLoadsThreadsAndTheEndOfItsProcess) {
    In([&] {
        const HMODULE told = LoadLibraryA("told.dll");
        ASSERT_NE(told, nullptr);
        ASSERT_EQ(LoadLibraryA("told.dll"), told);  // loaded once: one attach
        StartAndJoinThread();
        EXPECT_TRUE(DisableThreadLibraryCalls(told));
        StartAndJoinThread();  // unheard
        EXPECT_TRUE(FreeLibrary(told));
        EXPECT_TRUE(FreeLibrary(told));  // the last: freed
        // Loaded anew after the last free, the library becomes a new entry: it hears attach again
        // and is still held when the process ends.
        ASSERT_NE(LoadLibraryA("told.dll"), nullptr);
        process_.End(0);
    });
    EXPECT_EQ(heard_,
              (std::vector<std::string>{"attach", "thread attach", "thread detach",
                                        "detach (freed)", "attach", "detach (process ends)"}));
}

TEST_F(DllMainTest, ALibraryThatRefusesToAttachIsLetGo) {
    gAttachAnswer = FALSE;
    In([&] {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA("told.dll"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
        StartAndJoinThread();  // nothing loaded: nothing heard
        process_.End(0);
    });
    // The refused attach is followed by a detach with reserved null, and then nothing more,
    // because the library was let go.
    EXPECT_EQ(heard_, (std::vector<std::string>{"attach", "detach (freed)"}));
}

}  // namespace
}  // namespace platform
