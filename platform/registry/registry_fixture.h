// Test fixture: a fresh machine whose registry the test body works on from inside,
// with small helpers to name keys and values in UTF-16 as kernel code does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/zw_registry.h"

namespace platform {

class RegistryTest : public ::testing::Test {
  protected:
    // Runs `body` inside the machine, as kernel or user code would run.
    void Inside(std::function<void()> body) {
        const RunOutcome outcome = machine_.Run(std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }

    Registry& registry() { return machine_.registry(); }

    Machine machine_;
};

// A UNICODE_STRING over `text`, which must outlive it.
inline UNICODE_STRING Us(std::u16string_view text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2),
                          static_cast<USHORT>(text.size() * 2), const_cast<WCHAR*>(text.data())};
}
// A temporary std::u16string would not outlive it.
UNICODE_STRING Us(const std::u16string&& text) = delete;
inline UNICODE_STRING Us(const std::u16string& text) {
    return Us(std::u16string_view(text));
}
template <std::size_t N>
UNICODE_STRING Us(const char16_t (&literal)[N]) {
    return Us(std::u16string_view(literal, N - 1));
}

}  // namespace platform
