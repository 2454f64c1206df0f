// `kaldrit demo`: a simulated machine at work on virtual time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/kernel/ntddk.h"
#include "platform/machine/machine.h"
#include "platform/sched/timer.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

using platform::kMillisecond;
using platform::kSecond;
using platform::VirtualTime;

struct DemoOptions {
    VirtualTime duration = 2 * kSecond;
    std::optional<std::uint64_t> stressSeed;
};

// Work handed from a producer to a consumer: a count under a spin lock, and an
// event that says there is some.
struct Mailbox {
    KSPIN_LOCK lock;
    KEVENT ready;
    int pending = 0;
    int produced = 0;
    int consumed = 0;
    bool closed = false;
};

void Say(const char* who, const std::string& what) {
    std::printf("  %s  %-9s %s\n", platform::FormatVirtualTime(KeQueryInterruptTime()).c_str(), who,
                what.c_str());
}

void Delay(VirtualTime duration) {
    LARGE_INTEGER interval{.QuadPart = -duration};
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

int RunDemoMachine(const DemoOptions& options) {
    platform::MachineOptions machineOptions;
    machineOptions.scheduler.stressSeed = options.stressSeed;
    platform::Machine machine(machineOptions);
    Mailbox mailbox;
    std::uint64_t timerTicks = 0;
    platform::Timer frameClock(machine.scheduler(), "1 ms clock", [&] { ++timerTicks; });

    const auto realStart = std::chrono::steady_clock::now();
    const platform::RunOutcome outcome = machine.Run([&] {
        Say("main", "machine booted: scheduler, kernel and verifier on" +
                        std::string(options.stressSeed
                                        ? ", stress seed " + std::to_string(*options.stressSeed)
                                        : ""));
        KeInitializeSpinLock(&mailbox.lock);
        KeInitializeEvent(&mailbox.ready, SynchronizationEvent, FALSE);
        frameClock.Start(KeQueryInterruptTime() + kMillisecond, kMillisecond);

        // A thread that does not start leaves its handle null and is skipped at the join.
        HANDLE threads[3] = {};
        const auto started = [](const char* name, NTSTATUS status) {
            if (!NT_SUCCESS(status)) {
                Say("main",
                    std::string(name) + " did not start: " + platform::NtStatusName(status));
            }
        };
        platform::SetNextSystemThreadName("metronome");
        started("metronome", PsCreateSystemThread(
                                 &threads[0], 0, nullptr, nullptr, nullptr,
                                 [](PVOID context) {
                                     const auto* duration =
                                         static_cast<const VirtualTime*>(context);
                                     for (int beat = 1; beat <= 4; ++beat) {
                                         Delay(*duration / 4);
                                         Say("metronome", "beat " + std::to_string(beat) + " of 4");
                                     }
                                 },
                                 const_cast<VirtualTime*>(&options.duration)));

        platform::SetNextSystemThreadName("producer");
        started("producer", PsCreateSystemThread(
                                &threads[1], 0, nullptr, nullptr, nullptr,
                                [](PVOID context) {
                                    auto* box = static_cast<Mailbox*>(context);
                                    for (;;) {
                                        Delay(100 * kMillisecond);
                                        KIRQL old;
                                        KeAcquireSpinLock(&box->lock, &old);
                                        const bool closed = box->closed;
                                        if (!closed) {
                                            ++box->pending;
                                            ++box->produced;
                                        }
                                        KeReleaseSpinLock(&box->lock, old);
                                        if (closed) break;
                                        KeSetEvent(&box->ready, IO_NO_INCREMENT, FALSE);
                                    }
                                },
                                &mailbox));

        platform::SetNextSystemThreadName("consumer");
        started("consumer", PsCreateSystemThread(
                                &threads[2], 0, nullptr, nullptr, nullptr,
                                [](PVOID context) {
                                    auto* box = static_cast<Mailbox*>(context);
                                    for (;;) {
                                        LARGE_INTEGER timeout{.QuadPart = -kSecond};
                                        const NTSTATUS status = KeWaitForSingleObject(
                                            &box->ready, Executive, KernelMode, FALSE, &timeout);
                                        KIRQL old;
                                        KeAcquireSpinLock(&box->lock, &old);
                                        box->consumed += box->pending;
                                        box->pending = 0;
                                        const bool done =
                                            box->closed && box->consumed == box->produced;
                                        KeReleaseSpinLock(&box->lock, old);
                                        if (done || (status == STATUS_TIMEOUT && box->closed))
                                            break;
                                    }
                                },
                                &mailbox));

        // The metronome sets the length of the run.
        // The join waits on each thread object; an untimed wait on a thread ends when it does.
        const auto join = [](HANDLE handle) {
            PVOID thread;
            if (handle != nullptr && NT_SUCCESS(ObReferenceObjectByHandle(
                                         handle, 0, nullptr, KernelMode, &thread, nullptr))) {
                (void)KeWaitForSingleObject(static_cast<KTHREAD*>(thread), Executive, KernelMode,
                                            FALSE, nullptr);
            }
        };
        join(threads[0]);
        KIRQL old;
        KeAcquireSpinLock(&mailbox.lock, &old);
        mailbox.closed = true;
        KeReleaseSpinLock(&mailbox.lock, old);
        KeSetEvent(&mailbox.ready, IO_NO_INCREMENT, FALSE);
        frameClock.Cancel();
        for (HANDLE handle : threads) {
            join(handle);
            if (handle != nullptr) (void)ZwClose(handle);
        }
        Say("main", "every thread has ended");
    });
    const double realMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart)
            .count();

    if (!outcome.Ok()) {
        std::fprintf(stderr, "kaldrit demo: the run failed: %s\n",
                     platform::FormatVirtualTime(machine.Now()).c_str());
        std::fprintf(stderr, "%s\n", outcome.report.c_str());
        return kExitFailed;
    }
    std::printf("\nsummary\n");
    std::printf("  virtual time   %s, taken in %.1f ms of real time\n",
                platform::FormatVirtualTime(machine.Now()).c_str(), realMs);
    std::printf("  threads        %zu fibers ran\n", machine.scheduler().Fibers().size());
    std::printf("  handover       %d items produced, %d consumed\n", mailbox.produced,
                mailbox.consumed);
    std::printf("  1 ms timer     %llu ticks\n", static_cast<unsigned long long>(timerTicks));
    std::printf("  pool           %zu blocks outstanding\n",
                machine.kernel().pool().BlocksOutstanding());
    return mailbox.produced == mailbox.consumed ? kExitOk : kExitFailed;
}

}  // namespace

namespace {

Syntax DemoSyntax(double& seconds, std::optional<std::uint64_t>& stressSeed) {
    return {
        .usages = {{.words = "demo",
                    .options = {PositiveNumberOption(
                                    "--seconds", "S",
                                    "virtual seconds to run (default 2, at most 86400)", 86400,
                                    [&](double value) { seconds = value; }),
                                {.name = "--stress-seed",
                                 .value = "N",
                                 .help = "switch threads at random scheduling points from seed N",
                                 .take =
                                     [&](std::string_view text) {
                                         std::uint64_t seed = 0;
                                         std::string complaint =
                                             ReadSeed("--stress-seed", text, seed);
                                         if (complaint.empty()) stressSeed = seed;
                                         return complaint;
                                     }}}}},
        .about =
            "Boots a simulated machine and runs a few kernel threads on virtual time: a\n"
            "metronome, a producer and consumer handing work over through an event and a\n"
            "spin lock, and a 1 ms periodic timer. Prints what happened at which virtual\n"
            "time, and how little real time it took.\n"};
}

}  // namespace

std::string DemoHelp() {
    double seconds = 0;
    std::optional<std::uint64_t> stressSeed;
    return HelpText(DemoSyntax(seconds, stressSeed));
}

int RunDemo(std::span<const std::string_view> args) {
    double seconds = 0;
    std::optional<std::uint64_t> stressSeed;
    if (!ParseArgs("demo", DemoSyntax(seconds, stressSeed).usages[0], args)) return kExitUsage;
    DemoOptions options;
    if (seconds > 0) options.duration = static_cast<VirtualTime>(seconds * kSecond);
    if (stressSeed) options.stressSeed = *stressSeed;
    std::printf("kaldrit demo: a simulated machine on virtual time\n\n");
    return RunDemoMachine(options);
}

}  // namespace kaldrit
