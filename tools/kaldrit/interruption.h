// Ctrl-C (SIGINT) and SIGTERM during a streaming run. Killed outright, a run would leave
// its --out file with a header that says it holds nothing, so a command that writes
// files catches both: the handler only notes the signal, the run's loops look at the
// note between their steps and end the run early, the command finishes its files as it
// always does (the WAV header says what the file holds), and then ends by the signal
// that came, so that the shell sees an interrupted command. A second signal before the
// files are finished ends the process at once.
#pragma once

namespace kaldrit {

// From here on SIGINT and SIGTERM are noted instead of ending the process.
void CatchInterruptions();

// True once SIGINT or SIGTERM came after CatchInterruptions.
bool Interrupted();

// The signal that came, as "SIGINT"; "" when none did.
const char* InterruptionName();

// Ends the process by the signal that came; returns when none did.
void EndByInterruption();

}  // namespace kaldrit
