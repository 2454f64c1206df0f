// Ctrl-C (SIGINT) and SIGTERM during a streaming run. Killed outright, a run would leave
// its --out file with a header that says it holds nothing, so a command that writes
// files catches both: the handler only notes the signal, the run's loops look at the
// note between their steps and end the run early, the command finishes its files as it
// always does (the WAV header says what the file holds), and then ends by the signal
// that came, so that the shell sees an interrupted command. A second signal before the
// files are finished ends the process at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldrit {

// From here on SIGINT and SIGTERM are noted instead of ending the process.
void CatchInterruptions();

// True once SIGINT or SIGTERM came after CatchInterruptions.
bool Interrupted();

// The signal that came, as "SIGINT"; "" when none did.
const char* InterruptionName();

// Ends the process by the signal that came; returns when none did.
void EndByInterruption();

// Once a run that was interrupted has finished its files: says so under `who`
// ("kaldrit usb: interrupted by SIGINT at 0.4200000 s; 'x.wav' holds the 20160 frames
// until then", `why` being the first part), and ends by the signal. `outPath` is ""
// without an --out file, `framesKept` nullopt when that file failed. Returns when no
// signal came.
void EndInterruptedRun(std::string_view who, const std::string& why, const std::string& outPath,
                       std::optional<std::uint64_t> framesKept);

}  // namespace kaldrit
