/*
 * Tests the paging-file mappings on a simulated Machine with gtest. Each test makes processes and
 * runs lambdas in them through In; handles and view pointers captured in one In call are used
 * again in later ones, because the machine and the sections outlive the calls. The first test
 * follows one named section through two processes, until its last handle closes. The second checks
 * the bounds, protection and error codes of MapViewOfFile and CreateFileMappingA.
 */
#include "platform/win32/file_mapping.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

class FileMappingTest : public ::testing::Test {
  protected:
    // Runs `body` as a thread of `process` until it returns.
    void In(Process& process, std::function<void()> body) {
        // An ASSERT inside `body` returns only from the lambda; this ASSERT is what fails the test
        // when the run itself did not succeed.
        const RunOutcome outcome = machine_.RunIn(process, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    Machine machine_;
};

TEST_F(FileMappingTest, ProcessesShareANamedSectionUntilItsLastHandleCloses) {
    Process& first = machine_.NewProcess("first.exe");
    Process& second = machine_.NewProcess("second.exe");
    HANDLE firstMapping = nullptr;
    char* firstView = nullptr;
    In(first, [&] {
        firstMapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "Shared");
        ASSERT_NE(firstMapping, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        // A size of 0 maps all 64 bytes from offset 0.
        firstView = static_cast<char*>(MapViewOfFile(firstMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(firstView, nullptr);
        EXPECT_EQ(firstView[63], 0) << "a new section is zeroed";
        // 15 bytes with the terminator, well inside the 64, leaving byte 32 onward for the second
        // process.
        std::strcpy(firstView, "from the first");
    });
    In(second, [&] {
        // The lowercase name must find the "Shared" section; FILE_MAP_WRITE here is ignored by
        // OpenFileMappingA.
        HANDLE opened = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "shared");  // any case
        ASSERT_NE(opened, nullptr);
        auto* view = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_ALL_ACCESS, 0, 0, 64));
        ASSERT_NE(view, nullptr);
        EXPECT_STREQ(view, "from the first");
        // The first process reads this later through its own view, because both views point into
        // the same section memory.
        std::strcpy(view + 32, "and the second");

        HANDLE created =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Shared");
        ASSERT_NE(created, nullptr) << "the existing section, whatever size was asked";
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        // 4096 is more than the 64 bytes left from offset 0, so MapViewOfFile refuses it.
        EXPECT_EQ(MapViewOfFile(created, FILE_MAP_READ, 0, 0, 4096), nullptr)
            << "it is still 64 bytes";
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // firstMapping is still open in the first process, so the name stays after these two
        // closes.
        EXPECT_TRUE(CloseHandle(created));
        EXPECT_TRUE(CloseHandle(opened));
        EXPECT_TRUE(UnmapViewOfFile(view));
        // The first unmap erased the only entry for this address.
        EXPECT_FALSE(UnmapViewOfFile(view)) << "unmapped once";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    });
    In(first, [&] {
        EXPECT_STREQ(firstView + 32, "and the second");
        // This was the last handle, so OnLastHandleClosed removes the name while firstView still
        // holds the section.
        EXPECT_TRUE(CloseHandle(firstMapping));
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Shared"), nullptr)
            << "the name went with the last handle";
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        // The view's reference keeps the memory, and both strings in it, after the name is gone.
        EXPECT_STREQ(firstView, "from the first") << "the view keeps the memory";
        EXPECT_TRUE(UnmapViewOfFile(firstView));
    });
}

TEST_F(FileMappingTest, AViewMustLieWithinTheSectionAndItsProtection) {
    Process& process = machine_.NewProcess("test.exe");
    In(process, [&] {
        HANDLE small =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, "Small");
        ASSERT_NE(small, nullptr);
        struct Case {
            DWORD offset;
            SIZE_T bytes;
            bool maps;
        };
        // For the 16-byte section, {8, 9} fails because 9 > 16 - 8, and {16, 0} fails on offset >=
        // size before any length is worked out.
        const Case cases[] = {
            {0, 16, true},   // all of it
            {0, 0, true},    // all of it, by 0
            {8, 8, true},    // the tail
            {8, 0, true},    // the tail, by 0
            {0, 17, false},  // a byte too many
            {8, 9, false},   // a byte too many from the offset
            {16, 0, false},  // past the end
        };
        for (const Case& c : cases) {
            void* view = MapViewOfFile(small, FILE_MAP_READ, 0, c.offset, c.bytes);
            EXPECT_EQ(view != nullptr, c.maps) << c.offset << "+" << c.bytes;
            if (view != nullptr) {
                // Each view is unmapped before the next case, so no MappedViews entries are left
                // over.
                EXPECT_TRUE(UnmapViewOfFile(view));
            }
        }

        HANDLE readOnly =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 16, nullptr);
        ASSERT_NE(readOnly, nullptr);
        EXPECT_EQ(MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

        // The size check rejects this before any lookup or listing, so "Empty" is never taken.
        EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Empty"),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Taken");
        // The test counts on the event's name sharing the sections' namespace, so that the lookup
        // finds a non-section.
        EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, "Taken"),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "the name is an event's";
        // The event handle exists, but LookupAs<SectionObject> rejects it.
        EXPECT_EQ(MapViewOfFile(event, FILE_MAP_READ, 0, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        CloseHandle(event);
        CloseHandle(readOnly);
        CloseHandle(small);
    });
}

}  // namespace
}  // namespace platform
