#include "tools/kaldrit/interruption.h"

#include <signal.h>

#include <csignal>
#include <cstdio>

namespace kaldrit {
namespace {

// Written by the handler, read by the run loops: the one kind of object a handler may
// write. The process has one of each signal, so one note serves it.
volatile std::sig_atomic_t g_signal = 0;

// Only async-signal-safe calls here: a second signal ends the process at once.
extern "C" void NoteSignal(int signal) {
    if (g_signal != 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    g_signal = signal;
}

}  // namespace

void CatchInterruptions() {
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return g_signal != 0;
}

const char* InterruptionName() {
    switch (g_signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "";
    }
}

void EndByInterruption() {
    const int signal = g_signal;
    if (signal == 0) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    ::raise(signal);
}

void EndInterruptedRun(std::string_view who, const std::string& why, const std::string& outPath,
                       std::optional<std::uint64_t> framesKept) {
    if (!Interrupted()) return;
    const std::string kept =
        outPath.empty() || !framesKept
            ? std::string()
            : "; '" + outPath + "' holds the " + std::to_string(*framesKept) + " frames until then";
    std::fprintf(stderr, "kaldrit %.*s: %s%s\n", static_cast<int>(who.size()), who.data(),
                 why.c_str(), kept.c_str());
    EndByInterruption();
}

}  // namespace kaldrit
