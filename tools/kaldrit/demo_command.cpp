// `kaldrit demo`: the whole product at work on a simulated Windows machine, told as a
// short story: Plug and Play loads the driver, the system's audio engine plays a piece
// of music through the render pin and records through the capture pin. `--threads`
// shows the machine's kernel threads on virtual time instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/kernel/ntddk.h"
#include "platform/machine/machine.h"
#include "platform/sched/timer.h"
#include "tools/kaldrit/audio_file.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/demo_music.h"
#include "tools/kaldrit/ks_stream_session.h"
#include "tools/kaldrit/option_values.h"
#include "tools/kaldrit/pcap_join.h"

namespace kaldrit {
namespace {

using platform::kMillisecond;
using platform::kSecond;
using platform::VirtualTime;

// Settings for the --threads run. duration is the metronome's whole length, split into four beats;
// stressSeed, when set, goes straight to the scheduler's stressSeed option.
struct DemoOptions {
    // The default of 2 s gives four beats about 500 ms apart. RunDemo replaces it only when
    // --seconds is above zero.
    VirtualTime duration = 2 * kSecond;
    std::optional<std::uint64_t> stressSeed;
};

// Work handed from a producer to a consumer: a count under a spin lock, and an
// event that says there is some.
struct Mailbox {
    KSPIN_LOCK lock;
    KEVENT ready;
    // pending is work produced but not yet taken. produced and consumed are running totals that
    // the summary compares to judge the run. Every field is read and written under lock.
    int pending = 0;
    int produced = 0;
    int consumed = 0;
    // Set by main once the metronome has ended. After that the producer adds nothing more, and the
    // consumer leaves once it has drained what is left.
    bool closed = false;
};

// Stamps each line with the machine's interrupt time, so the story runs on virtual time rather
// than the wall clock. The speaker's name is padded to 9 columns so the messages line up.
void Say(const char* who, const std::string& what) {
    std::printf("  %s  %-9s %s\n", platform::FormatVirtualTime(KeQueryInterruptTime()).c_str(), who,
                what.c_str());
}

// A negative interval is read by the kernel as relative to now, so the calling thread sleeps for
// `duration` from the call.
void Delay(VirtualTime duration) {
    LARGE_INTEGER interval{.QuadPart = -duration};
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Boots a machine and runs main inside Run. Main starts three threads and the timer, waits for the
// metronome, closes the mailbox, cancels the timer and joins every thread. Returns failure if the
// run failed or if the items produced and consumed differ.
int RunDemoMachine(const DemoOptions& options) {
    platform::MachineOptions machineOptions;
    machineOptions.scheduler.stressSeed = options.stressSeed;
    platform::Machine machine(machineOptions);
    Mailbox mailbox;
    std::uint64_t timerTicks = 0;
    // The tick count, the mailbox and the timer live outside Run, so the summary can still read
    // them after the machine stops.
    platform::Timer frameClock(machine.scheduler(), "1 ms clock", [&] { ++timerTicks; });

    // Real time is measured around Run so the summary can set the virtual time beside what it
    // cost.
    const auto realStart = std::chrono::steady_clock::now();
    const platform::RunOutcome outcome = machine.Run([&] {
        Say("main", "machine booted: scheduler, kernel and verifier on" +
                        std::string(options.stressSeed
                                        ? ", stress seed " + std::to_string(*options.stressSeed)
                                        : ""));
        // The lock and the event are set up inside the machine before any thread is created,
        // because all three threads use them from their first step.
        KeInitializeSpinLock(&mailbox.lock);
        // A synchronization event releases one waiter and resets. Several sets before a wait
        // collapse into one wake, which is why the work is counted in pending rather than
        // signalled once per item.
        KeInitializeEvent(&mailbox.ready, SynchronizationEvent, FALSE);
        // First tick 1 ms from now, then one every 1 ms until Cancel. A default 2 s run therefore
        // counts around 2000 ticks.
        frameClock.Start(KeQueryInterruptTime() + kMillisecond, kMillisecond);

        // A thread that does not start leaves its handle null and is skipped at the join.
        HANDLE threads[3] = {};
        // Only reports a thread that failed to start; the run goes on without it.
        const auto started = [](const char* name, NTSTATUS status) {
            if (!NT_SUCCESS(status)) {
                Say("main",
                    std::string(name) + " did not start: " + platform::NtStatusName(status));
            }
        };
        // Called just before each PsCreateSystemThread, so the name goes with the thread about to
        // be made.
        platform::SetNextSystemThreadName("metronome");
        started("metronome", PsCreateSystemThread(
                                 &threads[0], 0, nullptr, nullptr, nullptr,
                                 [](PVOID context) {
                                     // context points at options.duration, which outlives the
                                     // thread because Run returns only after main has joined it.
                                     // The const_cast only fits the PVOID parameter; the thread
                                     // just reads the value.
                                     const auto* duration =
                                         static_cast<const VirtualTime*>(context);
                                     // Four waits of duration/4 each. With 2 s the beats fall near
                                     // 500, 1000, 1500 and 2000 ms.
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
                                        // One item every 100 ms, so a 2 s run hands over about 20
                                        // items.
                                        Delay(100 * kMillisecond);
                                        KIRQL old;
                                        KeAcquireSpinLock(&box->lock, &old);
                                        // closed is read in the same critical section as the
                                        // increments, so no item is counted after main has closed
                                        // the mailbox.
                                        const bool closed = box->closed;
                                        if (!closed) {
                                            ++box->pending;
                                            ++box->produced;
                                        }
                                        KeReleaseSpinLock(&box->lock, old);
                                        if (closed) break;
                                        // The event is set after the lock is released, so the
                                        // woken consumer does not stop at a lock that is still
                                        // held.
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
                                        // A one-second timeout makes the consumer recheck closed
                                        // even if it misses a wake.
                                        LARGE_INTEGER timeout{.QuadPart = -kSecond};
                                        // Whether the wait is signalled or times out, the consumer
                                        // then drains all of pending under the lock.
                                        const NTSTATUS status = KeWaitForSingleObject(
                                            &box->ready, Executive, KernelMode, FALSE, &timeout);
                                        KIRQL old;
                                        KeAcquireSpinLock(&box->lock, &old);
                                        box->consumed += box->pending;
                                        box->pending = 0;
                                        // Once closed is set the producer stops counting, so this
                                        // becomes true at the first drain after the close.
                                        const bool done =
                                            box->closed && box->consumed == box->produced;
                                        KeReleaseSpinLock(&box->lock, old);
                                        // A timeout after the close also ends the loop, so the
                                        // consumer never waits forever on an event that nobody
                                        // sets again.
                                        if (done || (status == STATUS_TIMEOUT && box->closed))
                                            break;
                                    }
                                },
                                &mailbox));

        // The metronome sets the length of the run.
        // The join waits on each thread object; an untimed wait on a thread ends when it does.
        const auto join = [](HANDLE handle) {
            // The handle is turned into the thread object. An untimed wait on that object returns
            // once the thread has ended.
            PVOID thread;
            if (handle != nullptr && NT_SUCCESS(ObReferenceObjectByHandle(
                                         handle, 0, nullptr, KernelMode, &thread, nullptr))) {
                (void)KeWaitForSingleObject(static_cast<KTHREAD*>(thread), Executive, KernelMode,
                                            FALSE, nullptr);
            }
        };
        // The metronome is joined first: its four beats set the length of the run, and the mailbox
        // closes only after them.
        join(threads[0]);
        KIRQL old;
        KeAcquireSpinLock(&mailbox.lock, &old);
        // closed is set under the lock, so each thread sees it together with counts that agree.
        mailbox.closed = true;
        KeReleaseSpinLock(&mailbox.lock, old);
        // Wakes the consumer now rather than after its one-second timeout.
        KeSetEvent(&mailbox.ready, IO_NO_INCREMENT, FALSE);
        // The timer is cancelled before the final joins, so no ticks are counted after the story
        // ends.
        frameClock.Cancel();
        // The metronome is joined again here; it has already ended, so that wait returns at once.
        // Every non-null handle is closed after its thread ends.
        for (HANDLE handle : threads) {
            join(handle);
            if (handle != nullptr) (void)ZwClose(handle);
        }
        Say("main", "every thread has ended");
    });
    const double realMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart)
            .count();

    // On failure, prints the virtual time at which the machine stopped, then the run's report.
    if (!outcome.Ok()) {
        std::fprintf(stderr, "kaldrit demo: the run failed: %s\n",
                     platform::FormatVirtualTime(machine.Now()).c_str());
        std::fprintf(stderr, "%s\n", outcome.report.c_str());
        return kExitFailed;
    }
    std::printf("\nsummary\n");
    std::printf("  virtual time   %s, taken in %.1f ms of real time\n",
                platform::FormatVirtualTime(machine.Now()).c_str(), realMs);
    // The scheduler's count of spawned fibers, main included.
    std::printf("  threads        %zu fibers ran\n", machine.scheduler().Counts().spawned);
    std::printf("  handover       %d items produced, %d consumed\n", mailbox.produced,
                mailbox.consumed);
    std::printf("  1 ms timer     %llu ticks\n", static_cast<unsigned long long>(timerTicks));
    // Pool blocks still allocated when the machine stopped.
    std::printf("  pool           %zu blocks outstanding\n",
                machine.kernel().pool().BlocksOutstanding());
    // A run that completes still fails unless every item produced was consumed.
    return mailbox.produced == mailbox.consumed ? kExitOk : kExitFailed;
}

}  // namespace

namespace {

// The music demo's rate and width: what the system's audio engine would open.
constexpr std::uint32_t kMusicRateHz = 48000;
constexpr unsigned kMusicBits = 24;
// One second at 48000 Hz gives 48000 captured frames.
constexpr double kRecordSeconds = 1;

std::string Seconds(std::uint64_t frames, std::uint32_t rateHz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / rateHz);
    return text;
}

// Pads the layer name to 8 columns so the story's lines align.
void Line(const char* layer, const std::string& what) {
    std::printf("  %-8s %s\n", layer, what.c_str());
}

// Plays the piece and records through the pins; writes played.wav, captured.wav and
// bus.pcap into `folder`.
int RunMusic(const std::string& folder) {
    // Real time is measured over both runs and the file writing.
    const auto realStart = std::chrono::steady_clock::now();
    std::error_code made;
    // This overload reports failure through `made` instead of throwing. A folder that already
    // exists is not an error.
    std::filesystem::create_directories(folder, made);
    if (made) {
        std::fprintf(stderr, "kaldrit demo: cannot make the folder '%s'\n", folder.c_str());
        return kExitFailed;
    }
    // Packed at 24 bits, a stereo frame is 2 × 3 = 6 bytes, the frame size given to FrameSource.
    const std::vector<std::int32_t> piece = DemoPiece(kMusicRateHz);
    const FrameSource source =
        FrameSource::Bytes(PackSamples(piece, kMusicBits), 2 * kMusicBits / 8);
    std::printf(
        "kaldrit demo: the Kaldrit Hi-Fi driver package on a simulated Windows machine\n\n");

    std::string error;
    WavWriter played;
    // The byte limit given to Open: the music's frames plus two seconds of room at 48000 Hz, times
    // 6 bytes. For example, 240000 frames give (240000 + 96000) × 6 = 2016000 bytes.
    const std::uint64_t maxBytes = (source.Frames() + 2 * kMusicRateHz) * 2 * kMusicBits / 8;
    if (!played.Open(folder + "/played.wav", kMusicRateHz, 2, kMusicBits, maxBytes, error)) {
        std::fprintf(stderr, "kaldrit demo: %s\n", error.c_str());
        return kExitFailed;
    }
    // Each run's bus traffic, joined into bus.pcap once both have run.
    std::ostringstream playTraffic;
    // Each RunKsStream writes its own capture stream; JoinCaptures merges the two into one file
    // below.
    std::ostringstream recordTraffic;
    KsStreamRequest play{.rateHz = kMusicRateHz, .bits = kMusicBits, .playSource = &source};
    // Each block of frames the stream puts out is appended to played.wav as it comes.
    play.output = [&played](std::span<const std::uint8_t> frames) { played.Write(frames); };
    play.pcap = &playTraffic;
    const KsStreamReport out = RunKsStream(play);
    // The result is kept rather than acted on, so the story still prints; it counts towards the
    // final verdict.
    const bool playedOk = played.Finish(error);

    for (const std::string& line : out.pnpLog) Line("PnP", line);
    Line("filter", "the audio engine found " + out.filterPath);
    // The pin line is left out when the report carries no pin id.
    if (out.pinId)
        Line("pin", "render pin " + std::to_string(*out.pinId) +
                        ", 48000 Hz 24-bit stereo, WAVEFORMATEXTENSIBLE");
    std::string path;
    // The states are joined in order with " -> " between them and none before the first.
    for (const std::string& state : out.statePath) path += (path.empty() ? "" : " -> ") + state;
    Line("states", path);
    Line("USB", "playback interface 2, alternate setting " + std::to_string(out.alternateSetting) +
                    " (24-bit), isochronous OUT 0x01");
    if (out.feedbackMin) {
        char text[96];
        std::snprintf(text, sizeof text, "the device asked for %.1f to %.1f frames/s",
                      *out.feedbackMin, *out.feedbackMax);
        Line("feedback", text);
    }
    Line("DAC", "played " + Seconds(out.framesOut, kMusicRateHz) + " (" +
                    Seconds(source.Frames(), kMusicRateHz) + " of music), " +
                    std::to_string(out.underruns) +
                    " underruns, bit-exact: " + (out.comparison.bitExact ? "yes" : "no"));
    // A negative mean error means the position runs behind the DAC, so the sign is flipped. Frames
    // become ms by ×1000/48000; for example, -48 frames prints 1.0 ms.
    char position[160];
    std::snprintf(position, sizeof position,
                  "%llu reads; behind the DAC by %.1f ms on average, noise %.3f ms",
                  static_cast<unsigned long long>(out.positionReads),
                  -out.positionMeanErrorFrames * 1000.0 / kMusicRateHz,
                  out.positionNoiseMilliseconds);
    Line("position", position);

    WavWriter captured;
    // 48000 frames × 6 bytes give a limit of 288000 bytes for captured.wav.
    const std::uint64_t recordFrames = static_cast<std::uint64_t>(kRecordSeconds * kMusicRateHz);
    // If Open fails, the recording still runs so the story line prints, but capturedOk stays
    // false.
    bool capturedOk = captured.Open(folder + "/captured.wav", kMusicRateHz, 2, kMusicBits,
                                    recordFrames * 2 * kMusicBits / 8, error);
    KsStreamRequest record{.capture = true, .rateHz = kMusicRateHz, .bits = kMusicBits};
    record.adcSignal = {sim::SignalKind::kCounting};
    record.captureFrames = recordFrames;
    record.output = [&captured](std::span<const std::uint8_t> frames) { captured.Write(frames); };
    record.pcap = &recordTraffic;
    const KsStreamReport in = RunKsStream(record);
    // The && skips Finish when Open had already failed.
    capturedOk = capturedOk && captured.Finish(error);
    std::ofstream pcap(folder + "/bus.pcap", std::ios::binary);
    const std::string traffic[] = {playTraffic.str(), recordTraffic.str()};
    // The comma operator closes the file before fail() is checked, so a write error while flushing
    // also counts as a failure.
    const bool pcapOk = JoinCaptures(traffic, pcap) && (pcap.close(), !pcap.fail());
    if (!pcapOk) error = "cannot write '" + folder + "/bus.pcap'";
    Line("capture", "recorded " + Seconds(in.framesOut, kMusicRateHz) + " through capture pin " +
                        (in.pinId ? std::to_string(*in.pinId) : "?") +
                        " from the ADC, bit-exact: " + (in.comparison.bitExact ? "yes" : "no"));
    const double realMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realStart)
            .count();
    std::printf("\n  wrote %s/played.wav (what the DAC played), %s/captured.wav and %s/bus.pcap\n",
                folder.c_str(), folder.c_str(), folder.c_str());
    // Each stream ran on its own virtual clock, so the two finishing times are added.
    std::printf("  %s of virtual time in %.0f ms of real time\n",
                platform::FormatVirtualTime(out.finishedAt + in.finishedAt).c_str(), realMs);
    // The run is clean only if both runs finished, both compared bit-exact, playback had no
    // underruns and all three files were written.
    const bool clean = out.outcome == KsStreamReport::Outcome::kDone &&
                       in.outcome == KsStreamReport::Outcome::kDone && out.comparison.bitExact &&
                       in.comparison.bitExact && out.underruns == 0 && playedOk && capturedOk &&
                       pcapOk;
    if (!error.empty()) std::fprintf(stderr, "kaldrit demo: %s\n", error.c_str());
    return clean ? kExitOk : kExitFailed;
}

// The options write straight into the caller's variables through references and lambda captures,
// so the returned Syntax must be used while those variables live.
Syntax DemoSyntax(double& seconds, std::optional<std::uint64_t>& stressSeed, bool& threads,
                  std::string& folder) {
    return {
        .usages = {{.words = "demo",
                    .options = {TextOption("--out", "DIR", "a folder",
                                           "the folder the demo writes its files into "
                                           "(default kaldrit-demo)",
                                           folder),
                                Flag("--threads",
                                     "show the machine's kernel threads on virtual time instead",
                                     threads),
                                PositiveNumberOption(
                                    "--seconds", "S",
                                    "with --threads: virtual seconds to run (default 2, at most "
                                    "86400)",
                                    86400, [&](double value) { seconds = value; }),
                                {.name = "--stress-seed",
                                 .value = "N",
                                 .help = "with --threads: switch threads at random scheduling "
                                         "points from seed N",
                                 .take =
                                     [&](std::string_view text) {
                                         // ReadSeed returns an empty complaint on success.
                                         // stressSeed is set only then, and any complaint goes
                                         // back to the parser.
                                         std::uint64_t seed = 0;
                                         std::string complaint =
                                             ReadSeed("--stress-seed", text, seed);
                                         if (complaint.empty()) stressSeed = seed;
                                         return complaint;
                                     }}}}},
        .about =
            "The whole package at work, told as a short story. A simulated Windows machine\n"
            "gets the driver package installed and the simulated device plugged in; Plug\n"
            "and Play loads the driver, which publishes its kernel-streaming filter. The\n"
            "system's audio engine, in a user-mode process, opens the filter's render pin\n"
            "and plays a short piece of music synthesised on the spot (the opening of the\n"
            "\"Ode to Joy\" theme, in the public domain: a plucked voice over a bass line),\n"
            "then records a second through the capture pin. The story tells what each layer\n"
            "did (PnP, filter, pin states, USB format, feedback, DAC, position) and whether\n"
            "the DAC played the music bit for bit; played.wav, captured.wav and bus.pcap go\n"
            "into the folder. It takes well under a second.\n"
            "\n"
            "With --threads it boots a machine and runs a few kernel threads on virtual time\n"
            "instead: a metronome, a producer and consumer handing work over through an\n"
            "event and a spin lock, and a 1 ms periodic timer.\n"};
}

}  // namespace

// The variables exist only so the syntax can be built for its help text.
std::string DemoHelp() {
    double seconds = 0;
    std::optional<std::uint64_t> stressSeed;
    bool threads = false;
    std::string folder;
    return HelpText(DemoSyntax(seconds, stressSeed, threads, folder));
}

int RunDemo(std::span<const std::string_view> args) {
    double seconds = 0;
    std::optional<std::uint64_t> stressSeed;
    bool threads = false;
    // Used when --out is not given.
    std::string folder = "kaldrit-demo";
    if (!ParseArgs("demo", DemoSyntax(seconds, stressSeed, threads, folder).usages[0], args)) {
        return kExitUsage;
    }
    if (!threads) {
        // seconds stays 0 unless --seconds was given, so 0 means the option is absent.
        if (seconds > 0 || stressSeed) {
            return UsageError("demo", "--seconds and --stress-seed go with --threads");
        }
        return RunMusic(folder);
    }
    DemoOptions options;
    // The given seconds become virtual time, still split into four beats. For example, --seconds
    // 10 puts the beats 2.5 s apart.
    if (seconds > 0) options.duration = static_cast<VirtualTime>(seconds * kSecond);
    if (stressSeed) options.stressSeed = *stressSeed;
    std::printf("kaldrit demo: a simulated machine on virtual time\n\n");
    return RunDemoMachine(options);
}

}  // namespace kaldrit
