#include "platform/sched/scheduler.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sched/timer.h"

namespace platform {
namespace {

// A minimal waitable for these tests: a manual-reset or auto-reset flag.
class Flag : public Waitable {
  public:
    explicit Flag(bool autoReset = false) : autoReset_(autoReset) {}
    void Set() {
        set_ = true;
        WakeWaiters();
    }
    bool IsSignaledFor(const Fiber&) const override { return set_; }
    void Acquire(Fiber&) override {
        if (autoReset_) set_ = false;
    }
    std::string Describe() const override { return set_ ? "flag (set)" : "flag (clear)"; }

  private:
    bool autoReset_;
    bool set_ = false;
};

struct Event {
    std::string what;
    VirtualTime at;
    friend bool operator==(const Event&, const Event&) = default;
};

TEST(Scheduler, TimeJumpsToTheEarliestDeadline) {
    Scheduler s;
    std::vector<Event> log;
    s.Spawn("late", [&] {
        s.SleepUntil(3 * kSecond);
        log.push_back({"late", s.Now()});
    });
    s.Spawn("early", [&] {
        s.SleepUntil(1 * kSecond);
        log.push_back({"early", s.Now()});
        s.SleepUntil(2 * kSecond);
        log.push_back({"early again", s.Now()});
    });
    ASSERT_TRUE(s.Run(nullptr).Ok());
    EXPECT_EQ(log, (std::vector<Event>{
                       {"early", kSecond}, {"early again", 2 * kSecond}, {"late", 3 * kSecond}}));
}

// The processor time this process has used: unlike the wall clock, it does not grow
// while other processes have the machine's processors.
std::chrono::nanoseconds ProcessorTime() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A week-long time-out leaps to its end: a clock that stepped through the time instead
// (even a millisecond at a step) would take far more processor time than the bound.
TEST(Scheduler, LongTimeOutCostsNoRealTime) {
    constexpr VirtualTime kWeek = 7 * 24 * 3600 * kSecond;
    Scheduler s;
    Flag never;
    int result = 0;
    const std::chrono::nanoseconds start = ProcessorTime();
    Fiber& f = s.Spawn("waiter", [&] {
        Waitable* objects[] = {&never};
        result = s.Wait(objects, WaitType::kAny, s.Now() + kWeek, "test wait");
    });
    ASSERT_TRUE(s.Run(&f).Ok());
    const std::chrono::nanoseconds used = ProcessorTime() - start;
    EXPECT_EQ(result, kWaitTimedOut);
    EXPECT_EQ(s.Now(), kWeek);
    EXPECT_LT(used, std::chrono::milliseconds(200));
}

TEST(Scheduler, WaitAnyReturnsTheFirstSignalledObject) {
    Scheduler s;
    Flag a, b, c;
    int result = -99;
    VirtualTime woke = 0;
    s.Spawn("waiter", [&] {
        Waitable* objects[] = {&a, &b, &c};
        result = s.Wait(objects, WaitType::kAny, kNever, "wait any");
        woke = s.Now();
    });
    s.Spawn("setter", [&] {
        s.SleepUntil(10 * kMillisecond);
        c.Set();  // c first: the waiter must see index 2 even though b follows at once
        b.Set();
    });
    ASSERT_TRUE(s.Run(nullptr).Ok());
    EXPECT_EQ(result, 2);
    EXPECT_EQ(woke, 10 * kMillisecond);

    // Already signalled objects: the lowest index wins, with no time passing.
    Fiber& again = s.Spawn("again", [&] {
        Waitable* objects[] = {&a, &b, &c};
        result = s.Wait(objects, WaitType::kAny, kNever, "wait any");
    });
    ASSERT_TRUE(s.Run(&again).Ok());
    EXPECT_EQ(result, 1);
}

TEST(Scheduler, AnObjectIsOfferedToItsWaitersOldestFirstWhateverElseTheyWaitFor) {
    Scheduler s;
    Flag flag(/*autoReset=*/true);
    Flag other;
    std::vector<std::string> woke;
    const auto waiter = [&](std::string name, std::vector<Waitable*> objects,
                            VirtualTime deadline) {
        s.Spawn(name, [&, name, objects, deadline] {
            const int result = s.Wait(objects, WaitType::kAny, deadline, "wait");
            woke.push_back(name + ":" + std::to_string(result) + " at " +
                           std::to_string(s.Now() / kMillisecond) + " ms");
        });
    };
    waiter("twice", {&flag, &flag}, kNever);  // queued on the flag twice
    waiter("either", {&other, &flag}, kNever);
    waiter("impatient", {&flag}, 1 * kMillisecond);  // leaves from the middle of the queue
    waiter("last", {&flag}, kNever);
    s.Spawn("setter", [&] {
        for (int i = 1; i <= 3; ++i) {
            s.SleepUntil(i * 2 * kMillisecond);
            flag.Set();
        }
    });
    ASSERT_TRUE(s.Run(nullptr).Ok());
    EXPECT_EQ(woke, (std::vector<std::string>{"impatient:-1 at 1 ms", "twice:0 at 2 ms",
                                              "either:1 at 4 ms", "last:0 at 6 ms"}));
}

TEST(Scheduler, WaitAllNeedsEveryObjectAndTakesThemTogether) {
    Scheduler s;
    Flag manual;
    Flag automatic(/*autoReset=*/true);
    int result = -99;
    VirtualTime woke = 0;
    int otherResult = -99;
    s.Spawn("all", [&] {
        Waitable* objects[] = {&manual, &automatic};
        result = s.Wait(objects, WaitType::kAll, kNever, "wait all");
        woke = s.Now();
    });
    s.Spawn("setter", [&] {
        automatic.Set();  // alone it satisfies nobody and stays set
        s.SleepUntil(5 * kMillisecond);
        manual.Set();
    });
    Fiber& late = s.Spawn("late", [&] {
        s.SleepUntil(10 * kMillisecond);
        Waitable* objects[] = {&automatic};
        // Taken by the wait-all: the auto-reset flag is clear again.
        otherResult = s.Wait(objects, WaitType::kAny, s.Now(), "poll");
    });
    ASSERT_TRUE(s.Run(&late).Ok());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(woke, 5 * kMillisecond);
    EXPECT_EQ(otherResult, kWaitTimedOut);
}

TEST(Scheduler, AutoResetReleasesOneWaiterManualReleasesAll) {
    for (bool autoReset : {true, false}) {
        Scheduler s;
        Flag flag(autoReset);
        int released = 0;
        for (int i = 0; i < 3; ++i) {
            s.Spawn("waiter " + std::to_string(i), [&] {
                Waitable* objects[] = {&flag};
                if (s.Wait(objects, WaitType::kAny, 1 * kSecond, "wait") == 0) ++released;
            });
        }
        s.Spawn("setter", [&] { flag.Set(); });
        ASSERT_TRUE(s.Run(nullptr).Ok());
        EXPECT_EQ(released, autoReset ? 1 : 3) << "autoReset " << autoReset;
    }
}

TEST(Scheduler, YieldRunsOtherReadyFibersInOrder) {
    Scheduler s;
    std::string order;
    for (char name : {'a', 'b', 'c'}) {
        s.Spawn(std::string(1, name), [&, name] {
            for (int i = 0; i < 2; ++i) {
                order += name;
                s.Yield();
            }
        });
    }
    ASSERT_TRUE(s.Run(nullptr).Ok());
    EXPECT_EQ(order, "abcabc");
}

TEST(Scheduler, AFiberCanBeJoined) {
    Scheduler s;
    VirtualTime joinedAt = -1;
    Fiber& worker = s.Spawn("worker", [&] { s.SleepUntil(7 * kMillisecond); });
    s.Spawn("joiner", [&] {
        Waitable* objects[] = {&worker};
        s.Wait(objects, WaitType::kAny, kNever, "join");
        joinedAt = s.Now();
    });
    ASSERT_TRUE(s.Run(nullptr).Ok());
    EXPECT_EQ(joinedAt, 7 * kMillisecond);
    EXPECT_TRUE(worker.IsFinished());
}

// A long run of short threads nobody joins: each is freed when it ends and the next
// ones run on its stack, so neither fiber objects nor stacks pile up; a fiber its
// spawner kept can still be joined after all of them.
TEST(Scheduler, ShortUnjoinedFibersLeaveNothingBehindAndAKeptOneStaysJoinable) {
    Scheduler s;
    Fiber& early = s.Spawn("early", [] {});
    constexpr int kRounds = 3000;
    int ran = 0;
    int joined = kWaitAborted;
    std::vector<Scheduler::FiberCounts> counts;
    Fiber& main = s.Spawn("main", [&] {
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < 3; ++i) {
                s.SpawnDetached("short", [&] {
                    s.SleepUntil(s.Now() + kMillisecond);
                    ++ran;
                });
            }
            s.SleepUntil(s.Now() + 2 * kMillisecond);
            if (round == 0 || round == kRounds - 1) counts.push_back(s.Counts());
        }
        Waitable* objects[] = {&early};
        joined = s.Wait(objects, WaitType::kAny, kNever, "join");
    });
    ASSERT_TRUE(s.Run(&main).Ok());
    EXPECT_EQ(ran, 3 * kRounds);
    EXPECT_EQ(joined, 0);
    EXPECT_EQ(early.Name(), "early");
    ASSERT_EQ(counts.size(), 2u);
    // The timer fiber, "early" and "main"; the first two's stacks and the 3 spares the
    // short ones left (the first of them took early's).
    EXPECT_EQ(counts[0].objects, 3u);
    EXPECT_EQ(counts[0].stacks, 5u);
    EXPECT_EQ(counts[1].objects, counts[0].objects);
    EXPECT_EQ(counts[1].stacks, counts[0].stacks);
    EXPECT_EQ(counts[1].spawned, 3u + 3 * kRounds);
}

TEST(Scheduler, TimersRunOnceOrPeriodicallyUntilCancelled) {
    Scheduler s;
    std::vector<VirtualTime> oneShot, periodic;
    Timer once(s, "once", [&] { oneShot.push_back(s.Now()); });
    Timer tick(s, "tick", [&] {
        periodic.push_back(s.Now());
        if (periodic.size() == 4) tick.Cancel();
    });
    once.Start(3 * kMillisecond);
    tick.Start(1 * kMillisecond, 2 * kMillisecond);
    Timer cancelled(s, "cancelled", [&] { ADD_FAILURE() << "a cancelled timer ran"; });
    cancelled.Start(2 * kMillisecond);
    cancelled.Cancel();
    ASSERT_TRUE(s.Run(nullptr, 1 * kSecond).Ok());
    EXPECT_EQ(oneShot, (std::vector<VirtualTime>{3 * kMillisecond}));
    EXPECT_EQ(periodic, (std::vector<VirtualTime>{1 * kMillisecond, 3 * kMillisecond,
                                                  5 * kMillisecond, 7 * kMillisecond}));
    EXPECT_FALSE(tick.IsArmed());
}

// A plain-function callback gets its context, and may destroy its own timer: the
// timer fiber must not touch the timer once the callback has run.
TEST(Scheduler, APlainCallbackGetsItsContextAndMayDestroyItsTimer) {
    Scheduler s;
    struct Owner {
        Scheduler& s;
        std::unique_ptr<Timer> timer;
        std::vector<VirtualTime> ran;
    } owner{s, nullptr, {}};
    owner.timer = std::make_unique<Timer>(
        s, "self-destroying",
        [](void* context) {
            Owner& o = *static_cast<Owner*>(context);
            o.ran.push_back(o.s.Now());
            if (o.ran.size() == 3) o.timer.reset();
        },
        &owner);
    owner.timer->Start(1 * kMillisecond, 2 * kMillisecond);
    ASSERT_TRUE(s.Run(nullptr, 1 * kSecond).Ok());
    EXPECT_EQ(owner.ran,
              (std::vector<VirtualTime>{1 * kMillisecond, 3 * kMillisecond, 5 * kMillisecond}));
    EXPECT_EQ(owner.timer, nullptr);
}

// Many deadlines at once, armed out of order, some at the same time, some moved or
// cancelled while others are pending, and waits whose deadline goes away because
// they were satisfied first: what fires must be the survivors, by time, and among
// equal times in the order they were armed. (A wait that times out resumes before the
// timer fiber, which is woken once its due callbacks are gathered.)
TEST(Scheduler, DeadlinesFireByTimeThenByArmingOrderWhateverWasTakenOut) {
    Scheduler s;
    std::vector<std::string> fired;
    std::vector<std::unique_ptr<Timer>> timers;
    // (name, due in ms); a negative due cancels the timer right after arming it.
    const std::vector<std::pair<std::string, int>> plan = {
        {"t9", 9}, {"t2a", 2},    {"t5", 5},  {"gone3", -3}, {"t2b", 2}, {"t7", 7},
        {"t1", 1}, {"gone4", -4}, {"t5b", 5}, {"t8", 8},     {"t2c", 2}, {"t6", 6},
    };
    for (const auto& [name, due] : plan) {
        timers.push_back(std::make_unique<Timer>(s, name, [&, name = name] {
            fired.push_back(name + "@" + std::to_string(s.Now() / kMillisecond));
        }));
        timers.back()->Start((due < 0 ? -due : due) * kMillisecond);
        if (due < 0) timers.back()->Cancel();
    }
    timers[2]->Start(10 * kMillisecond);  // t5 moves behind everyone
    Flag flag;
    Waitable* objects[] = {&flag};
    // Two waits with deadlines among the timers'; one is satisfied first.
    Fiber& early = s.Spawn("early", [&] {
        const int result = s.Wait(objects, WaitType::kAny, 4 * kMillisecond, "flag");
        fired.push_back(std::string(result == 0 ? "flag" : "timeout") + "@" +
                        std::to_string(s.Now() / kMillisecond));
    });
    s.Spawn("late", [&] {
        const int result = s.Wait({}, WaitType::kAny, 6 * kMillisecond, "sleep");
        fired.push_back(std::string(result == kWaitTimedOut ? "slept" : "woke") + "@" +
                        std::to_string(s.Now() / kMillisecond));
    });
    Timer setter(s, "setter", [&] { flag.Set(); });
    setter.Start(3 * kMillisecond);
    ASSERT_TRUE(s.Run(nullptr, 1 * kSecond).Ok());
    EXPECT_TRUE(early.IsFinished());
    EXPECT_EQ(fired,
              (std::vector<std::string>{"t1@1", "t2a@2", "t2b@2", "t2c@2", "flag@3", "t5b@5",
                                        "slept@6", "t6@6", "t7@7", "t8@8", "t9@9", "t5@10"}));
}

TEST(Scheduler, RunUntilATimeStopsThereAndResumes) {
    Scheduler s;
    int ticks = 0;
    Fiber& f = s.Spawn("ticker", [&] {
        for (int i = 0; i < 10; ++i) {
            s.SleepUntil(s.Now() + kSecond);
            ++ticks;
        }
    });
    RunOutcome first = s.Run(&f, 3 * kSecond + 1);
    EXPECT_EQ(first.end, RunEnd::kTimeReached);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(s.Now(), 3 * kSecond + 1);
    ASSERT_TRUE(s.Run(&f).Ok());
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(s.Now(), 10 * kSecond);
}

// A fiber that only sleeps goes from one deadline to the next without a switch to the
// run's loop; the run must still end where it would: at its time limit, when its target
// finishes, at a fault, with the sleeper no further on than that moment.
TEST(Scheduler, ASleeperGoingFromDeadlineToDeadlineStopsWhereTheRunEnds) {
    constexpr VirtualTime kEnd = 3 * kMillisecond + kMillisecond / 2;
    const struct {
        const char* why;
        RunEnd end;
    } cases[] = {
        {"time limit", RunEnd::kTimeReached},
        {"target finished", RunEnd::kFinished},
        {"fault", RunEnd::kFault},
    };
    for (const auto& c : cases) {
        Scheduler s;
        int ticks = 0;
        s.Spawn(
            "sleeper",
            [&] {
                for (;;) {
                    s.SleepUntil(s.Now() + kMillisecond);
                    ++ticks;
                }
            },
            /*daemon=*/true);
        Fiber* target = nullptr;
        if (c.end == RunEnd::kFinished) target = &s.Spawn("target", [&] { s.SleepUntil(kEnd); });
        Timer fault(s, "fault", [&] { s.FaultLater("a fault"); });
        if (c.end == RunEnd::kFault) fault.Start(kEnd);
        const RunOutcome outcome = s.Run(target, c.end == RunEnd::kTimeReached ? kEnd : kNever);
        EXPECT_EQ(outcome.end, c.end) << c.why;
        EXPECT_EQ(ticks, 3) << c.why;
        EXPECT_EQ(s.Now(), kEnd) << c.why;
    }
}

TEST(Scheduler, DeadlockIsReportedWithEveryFibersWait) {
    Scheduler s;
    Flag a, b;
    a.SetDebugName("a");
    b.SetDebugName("b");
    bool unwound = false;
    struct Guard {
        bool& flag;
        ~Guard() { flag = true; }
    };
    Fiber& first = s.Spawn("first", [&] {
        Guard guard{unwound};
        Waitable* objects[] = {&a};
        s.Wait(objects, WaitType::kAny, kNever, "KeWaitForSingleObject");
    });
    s.Spawn("second", [&] {
        Waitable* objects[] = {&a, &b};
        s.Wait(objects, WaitType::kAll, kNever, "KeWaitForMultipleObjects");
    });
    const RunOutcome outcome = s.Run(&first);
    EXPECT_EQ(outcome.end, RunEnd::kDeadlock);
    EXPECT_NE(outcome.report.find("fiber 'first': KeWaitForSingleObject for flag (clear) 'a', "
                                  "no deadline"),
              std::string::npos)
        << outcome.report;
    EXPECT_NE(outcome.report.find("fiber 'second': KeWaitForMultipleObjects for all of flag "
                                  "(clear) 'a', flag (clear) 'b', no deadline"),
              std::string::npos)
        << outcome.report;
    EXPECT_EQ(outcome.report.find("timers"), std::string::npos) << "daemon listed";
    EXPECT_TRUE(unwound) << "the deadlocked fiber's destructors did not run";
}

TEST(Scheduler, AFaultUnwindsEveryFiberAndEndsTheRun) {
    Scheduler s;
    int destroyed = 0;
    bool afterFault = false;
    struct Guard {
        int& count;
        ~Guard() { ++count; }
    };
    Flag never;
    s.Spawn("bystander", [&] {
        Guard guard{destroyed};
        Waitable* objects[] = {&never};
        s.Wait(objects, WaitType::kAny, kNever, "wait");
        afterFault = true;
    });
    Fiber& culprit = s.Spawn("culprit", [&] {
        Guard guard{destroyed};
        s.SleepUntil(kMillisecond);
        s.Spawn("never started", [&] { ADD_FAILURE() << "ran after the fault"; });
        s.Fault("something broke");
    });
    const RunOutcome outcome = s.Run(&culprit);
    EXPECT_EQ(outcome.end, RunEnd::kFault);
    EXPECT_NE(outcome.report.find("something broke"), std::string::npos);
    EXPECT_NE(outcome.report.find("in fiber 'culprit' at 0.0010000 s"), std::string::npos)
        << outcome.report;
    EXPECT_EQ(destroyed, 2);
    EXPECT_FALSE(afterFault);
    EXPECT_EQ(s.Run(nullptr).end, RunEnd::kFault) << "a faulted scheduler stays faulted";
}

TEST(Scheduler, AnExceptionEscapingAFiberIsAFault) {
    Scheduler s;
    Fiber& f = s.Spawn("thrower", [] { throw std::runtime_error("bad thing"); });
    const RunOutcome outcome = s.Run(&f);
    EXPECT_EQ(outcome.end, RunEnd::kFault);
    EXPECT_NE(outcome.report.find("fiber 'thrower' threw: bad thing"), std::string::npos);
}

// Fibers that hand a token around with preemption points; the trace records who ran
// when, so two runs can be compared.
std::string StressTrace(std::uint64_t seed) {
    SchedulerOptions options;
    options.stressSeed = seed;
    Scheduler s(options);
    std::string trace;
    Flag token(/*autoReset=*/true);
    for (int i = 0; i < 4; ++i) {
        s.Spawn("worker" + std::to_string(i), [&, i] {
            for (int round = 0; round < 5; ++round) {
                Waitable* objects[] = {&token};
                s.Wait(objects, WaitType::kAny, s.Now() + (i + 1) * kMillisecond, "token");
                trace += std::to_string(i) + "@" + std::to_string(s.Now()) + " ";
                s.MaybePreempt();
                token.Set();
            }
        });
    }
    s.Spawn("starter", [&] { token.Set(); });
    EXPECT_TRUE(s.Run(nullptr).Ok());
    return trace;
}

TEST(Scheduler, TheSameSeedGivesTheSameInterleavingAndTimes) {
    for (std::uint64_t seed : {1u, 2u, 3u, 12345u}) {
        EXPECT_EQ(StressTrace(seed), StressTrace(seed)) << "seed " << seed;
    }
    // And the seed matters: not every seed gives the interleaving of seed 1.
    bool anyDifferent = false;
    for (std::uint64_t seed = 2; seed < 10 && !anyDifferent; ++seed) {
        anyDifferent = StressTrace(seed) != StressTrace(1);
    }
    EXPECT_TRUE(anyDifferent);
}

TEST(Scheduler, AStressRunThatFailsNamesItsSeed) {
    SchedulerOptions options;
    options.stressSeed = 77;
    Scheduler s(options);
    Fiber& f = s.Spawn("f", [&] { s.Fault("invariant broken"); });
    const RunOutcome outcome = s.Run(&f);
    EXPECT_NE(outcome.report.find("stress seed 77: set KALDRIT_STRESS_SEED=77 to replay"),
              std::string::npos)
        << outcome.report;
}

TEST(Scheduler, FormatsVirtualTimeToTheLastDigit) {
    EXPECT_EQ(FormatVirtualTime(0), "0.0000000 s");
    EXPECT_EQ(FormatVirtualTime(12 * kSecond + 3456789), "12.3456789 s");
    EXPECT_EQ(FormatVirtualTime(-kMillisecond), "-0.0010000 s");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// --- priorities and suspension ---

TEST(SchedulerPriority, AReadyFiberOfHigherPriorityRunsFirstUnderEverySeed) {
    // Fibers made ready at the same moment, in this order, with these priorities: the
    // order they run in is by priority, oldest first among equals. Stress seeds pick at
    // random only among the highest.
    const struct {
        const char* name;
        int priority;
    } fibers[] = {
        {"normal", 8}, {"idle", 1}, {"time-critical", 15}, {"normal too", 8}, {"highest", 10}};
    const std::vector<std::string> byPriority = {"time-critical", "highest", "normal", "normal too",
                                                 "idle"};
    for (std::optional<std::uint64_t> seed :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{11},
          std::optional<std::uint64_t>{4242}, std::optional<std::uint64_t>{90125}}) {
        SCOPED_TRACE(seed ? std::to_string(*seed) : "no seed");
        Scheduler s(SchedulerOptions{.stressSeed = seed});
        std::vector<std::string> ran;
        Flag start;
        for (const auto& f : fibers) {
            Fiber& fiber = s.Spawn(f.name, [&, name = f.name] {
                Waitable* objects[] = {&start};
                s.Wait(objects, WaitType::kAny, kNever, "start");
                ran.push_back(name);
            });
            s.SetPriority(fiber, f.priority);
        }
        s.Spawn("starter", [&] { start.Set(); });
        ASSERT_TRUE(s.Run(nullptr).Ok());
        if (!seed) {
            EXPECT_EQ(ran, byPriority);
        } else {
            // Equal priorities may swap; the levels hold.
            ASSERT_EQ(ran.size(), byPriority.size());
            EXPECT_EQ(ran[0], "time-critical");
            EXPECT_EQ(ran[1], "highest");
            EXPECT_EQ(ran[4], "idle");
        }
    }
}

TEST(SchedulerPriority, AHigherFiberMadeReadyTakesOverAtTheNextPreemptionPoint) {
    Scheduler s;
    std::vector<std::string> log;
    Flag go;
    Fiber& urgent = s.Spawn("urgent", [&] {
        Waitable* objects[] = {&go};
        s.Wait(objects, WaitType::kAny, kNever, "go");
        log.push_back("urgent runs");
    });
    s.SetPriority(urgent, 15);
    s.Spawn("worker", [&] {
        log.push_back("worker signals");
        go.Set();
        log.push_back("worker at a preemption point");
        s.MaybePreempt();
        log.push_back("worker again");
    });
    ASSERT_TRUE(s.Run(nullptr).Ok());
    EXPECT_EQ(log, (std::vector<std::string>{"worker signals", "worker at a preemption point",
                                             "urgent runs", "worker again"}));
}

TEST(SchedulerPriority, ABoostedFiberRunsAheadOfItsEqualsForOneTurn) {
    // Both woken by the same signal; the one with boosts enabled goes first, then the
    // boost is gone: after a yield each, the order is the one they became ready in.
    Scheduler s;
    std::vector<std::string> log;
    Flag go;
    auto body = [&](const char* name) {
        return [&, name] {
            Waitable* objects[] = {&go};
            s.Wait(objects, WaitType::kAny, kNever, "go");
            log.push_back(name);
            s.Yield();
            log.push_back(std::string(name) + " again");
        };
    };
    s.Spawn("plain", body("plain"));
    Fiber& boosted = s.Spawn("boosted", body("boosted"));
    s.SetPriorityBoost(boosted, true);
    Fiber& critical = s.Spawn("critical", body("critical"));
    s.SetPriority(critical, 15);
    s.SetPriorityBoost(critical, true);  // at 15 already: no higher
    s.Spawn("signaller", [&] { go.Set(); });
    ASSERT_TRUE(s.Run(nullptr).Ok());
    EXPECT_EQ(log, (std::vector<std::string>{"critical", "critical again", "boosted", "plain",
                                             "boosted again", "plain again"}));
}

TEST(SchedulerPriority, ASuspendedFiberRunsOnlyOnceResumed) {
    Scheduler s;
    std::vector<Event> log;
    Flag ready;
    Fiber& sleeper = s.Spawn("sleeper", [&] {
        log.push_back({"sleeper starts", s.Now()});
        Waitable* objects[] = {&ready};
        s.Wait(objects, WaitType::kAny, kNever, "ready");
        log.push_back({"sleeper woken", s.Now()});
    });
    EXPECT_EQ(s.Suspend(sleeper), 0u);  // suspended before it ever ran
    Fiber* self = nullptr;
    Fiber& controller = s.Spawn("controller", [&] {
        s.SleepUntil(kSecond);
        EXPECT_EQ(s.Resume(sleeper), 1u);
        s.Yield();
        EXPECT_EQ(s.Suspend(sleeper), 0u);  // suspended in its wait
        ready.Set();
        s.SleepUntil(2 * kSecond);
        EXPECT_EQ(s.Suspend(sleeper), 1u);
        EXPECT_EQ(s.Resume(sleeper), 2u);
        EXPECT_EQ(s.Resume(sleeper), 1u);  // woken meanwhile: it runs now
        EXPECT_EQ(s.Resume(sleeper), 0u);  // not suspended: nothing to do
        s.Yield();
        log.push_back({"controller suspends itself", s.Now()});
        self = s.CurrentFiber();
        s.Suspend(*self);
        log.push_back({"controller resumed", s.Now()});
    });
    s.Spawn("resumer", [&] {
        s.SleepUntil(3 * kSecond);
        s.Resume(*self);
    });
    ASSERT_TRUE(s.Run(&controller).Ok());
    EXPECT_EQ(log, (std::vector<Event>{{"sleeper starts", kSecond},
                                       {"sleeper woken", 2 * kSecond},
                                       {"controller suspends itself", 2 * kSecond},
                                       {"controller resumed", 3 * kSecond}}));
}

TEST(SchedulerPriority, AWaitForASuspendedFiberIsADeadlockThatSaysSo) {
    Scheduler s;
    Fiber& stuck = s.Spawn("stuck", [] {});
    s.Suspend(stuck);
    Fiber& joiner = s.Spawn("joiner", [&] {
        Waitable* objects[] = {&stuck};
        s.Wait(objects, WaitType::kAny, kNever, "join");
    });
    const RunOutcome outcome = s.Run(&joiner);
    EXPECT_EQ(outcome.end, RunEnd::kDeadlock);
    EXPECT_NE(outcome.report.find("fiber 'stuck': suspended"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace platform
