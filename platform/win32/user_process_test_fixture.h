// Test-only: a machine with one user-mode process to run test code in, honouring
// KALDRIT_STRESS_SEED like every machine fixture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine_fixture.h"

namespace platform::testing {

class UserProcessTest : public MachineTest {
  protected:
    // Runs `body` as the main thread of `process` (the test's own by default) and
    // expects the run to end well.
    void In(std::function<void()> body) { InProcess(process_, std::move(body)); }
    void InProcess(Process& process, std::function<void()> body) {
        const RunOutcome outcome = machine_.RunIn(process, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    // The trace lines that hold `text`.
    std::vector<std::string> TraceWith(const std::string& text) {
        std::vector<std::string> lines;
        for (const std::string& line : machine_.trace().Lines()) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    Process& process_ = machine_.NewProcess("test.exe");
};

}  // namespace platform::testing
