// Libraries loaded by user-mode processes: found by file name, their exports by name,
// kept per process with a load count.
#include "platform/win32/library.h"

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/win32/last_error.h"

namespace {

int Answer() {
    return 42;
}

class LibraryTest : public ::testing::Test {
  protected:
    LibraryTest() {
        machine_.images().AddLibrary("answer.dll",
                                     {.exports = {{"Answer", reinterpret_cast<FARPROC>(&Answer)}}});
    }
    void In(platform::Process& process, std::function<void()> body) {
        const platform::RunOutcome outcome = machine_.RunIn(process, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }

    platform::Machine machine_;
    platform::Process& first_ = machine_.NewProcess("first.exe");
    platform::Process& second_ = machine_.NewProcess("second.exe");
};

TEST_F(LibraryTest, ALibraryIsFoundByFileNameAndGivesItsExportsByExactName) {
    In(first_, [] {
        const HMODULE library = LoadLibraryA("C:\\Windows\\System32\\ANSWER.DLL");
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(LoadLibraryW(u"answer.dll"), library);  // the same module, loaded twice
        const FARPROC answer = GetProcAddress(library, "Answer");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), 42);

        const struct {
            const char* name;
            DWORD error;
        } missing[] = {{"answer", ERROR_PROC_NOT_FOUND}, {nullptr, ERROR_PROC_NOT_FOUND}};
        for (const auto& m : missing) {
            SetLastError(0);
            EXPECT_EQ(GetProcAddress(library, m.name), nullptr);
            EXPECT_EQ(GetLastError(), m.error);
        }
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA("question.dll"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        EXPECT_EQ(LoadLibraryA(nullptr), nullptr);

        // Loaded twice, freed twice: the second free lets it go, a third is refused.
        EXPECT_TRUE(FreeLibrary(library));
        EXPECT_NE(GetProcAddress(library, "Answer"), nullptr);
        EXPECT_TRUE(FreeLibrary(library));
        EXPECT_EQ(GetProcAddress(library, "Answer"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(FreeLibrary(library));
    });
}

TEST_F(LibraryTest, WhatAProcessLoadedAndItsLibraryStaticsAreItsOwn) {
    static const char key = 0;
    HMODULE library = nullptr;
    In(first_, [&] {
        library = LoadLibraryA("answer.dll");
        platform::ProcessStatic<int>(&key) = 7;
    });
    machine_.images().RemoveLibrary("answer.dll");
    In(second_, [&] {
        EXPECT_EQ(GetProcAddress(library, "Answer"), nullptr);  // not loaded here
        EXPECT_FALSE(FreeLibrary(library));
        EXPECT_EQ(LoadLibraryA("answer.dll"), nullptr);  // gone from the machine
        EXPECT_EQ(platform::ProcessStatic<int>(&key), 0);
    });
    // The first process keeps the library it loaded, and its static, until it ends.
    In(first_, [&] {
        EXPECT_NE(GetProcAddress(library, "Answer"), nullptr);
        EXPECT_EQ(platform::ProcessStatic<int>(&key), 7);
        first_.End(0);
        EXPECT_EQ(first_.Libraries().size(), 0u);
        EXPECT_EQ(first_.LibraryStatics().size(), 0u);
    });
}

}  // namespace
