// Test-only: a machine for one test, and the helpers to run code in it. Its scheduler
// honours KALDRIT_STRESS_SEED, and a failure under stress scheduling names its seed, as
// only that seed replays the interleaving.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>

#include "platform/machine/machine.h"

namespace platform::testing {

class MachineTest : public ::testing::Test {
  protected:
    ~MachineTest() override {
        const std::optional<std::uint64_t> seed = machine_.scheduler().StressSeed();
        if (HasFailure() && seed) {
            std::cerr << "stress seed " << *seed << ": set KALDRIT_STRESS_SEED=" << *seed
                      << " to replay\n";
        }
    }

    // Runs `body` as the fiber "main" (others it spawns run too) and gives the outcome;
    // the run also ends when virtual time reaches `until`.
    RunOutcome Run(std::function<void()> body, VirtualTime until = kNever) {
        return machine_.Run(std::move(body), "main", until);
    }
    void RunOk(std::function<void()> body) {
        const RunOutcome outcome = Run(std::move(body));
        EXPECT_TRUE(outcome.Ok()) << outcome;
    }

    Machine machine_;
    // Current outside runs too, as a kernel test's kernel is.
    Machine::Scope scope_{machine_};
    Scheduler& scheduler_ = machine_.scheduler();
    Kernel& kernel_ = machine_.kernel();
    IoManager& io_ = machine_.io();
};

}  // namespace platform::testing
