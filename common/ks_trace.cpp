/*
 * Writes numbered-level trace messages to the debugger through OutputDebugStringA and brackets
 * each operation with entry and exit lines through KsTraceCall; one process-wide threshold decides
 * what is written.
 */
#include "common/ks_trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/win32/debug_output.h"

namespace kaldrit {
namespace {

// Process-wide, as a debugger session sets it; 0 writes nothing.
int threshold = 0;

}  // namespace

int KsTraceThreshold() {
    return threshold;
}

// Each scope restores the value it found, so nested scopes unwind back to the outer threshold.
KsTraceThresholdScope::KsTraceThresholdScope(int value) : previous_(threshold) {
    threshold = value;
}
KsTraceThresholdScope::~KsTraceThresholdScope() {
    threshold = previous_;
}

void KsTrace(int level, const char* format, ...) {
    if (level > threshold) return;
    char message[kKsTraceMessageChars];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a long message to 259 characters and its terminator.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    OutputDebugStringA(message);
}

KsTraceCall::KsTraceCall(const char* name) : name_(name) {
    KsTrace(kKsTraceCall, "%s() Enter", name_);
}

KsTraceCall::~KsTraceCall() {
    if (returns_) {
        KsTrace(kKsTraceCall, "%s Leave, returning %#08x", name_, static_cast<unsigned>(result_));
    } else {
        KsTrace(kKsTraceCall, "%s Leave", name_);
    }
}

}  // namespace kaldrit
