// The KS client classes' diagnostic trace: numbered levels (1 errors, 3 failed pin
// queries, 4 enumeration problems, 5 notes, 6 entry and exit of each operation), of
// which only those at or under the process's threshold reach the debugger. The
// threshold is 0, so a program in normal use writes nothing.
#pragma once

#include "platform/core/status.h"

namespace kaldrit {

inline constexpr int kKsTraceError = 1;
inline constexpr int kKsTracePinQuery = 3;
inline constexpr int kKsTraceEnumeration = 4;
inline constexpr int kKsTraceNote = 5;
inline constexpr int kKsTraceCall = 6;

// The longest message written; longer ones are cut.
inline constexpr int kKsTraceMessageChars = 260;

int KsTraceThreshold();
// Sets the threshold until the scope ends (a debugging session, a test).
class KsTraceThresholdScope {
  public:
    explicit KsTraceThresholdScope(int threshold);
    ~KsTraceThresholdScope();
    KsTraceThresholdScope(const KsTraceThresholdScope&) = delete;
    KsTraceThresholdScope& operator=(const KsTraceThresholdScope&) = delete;

  private:
    int previous_;
};

// Formats and writes one message when `level` does not exceed the threshold.
void KsTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// An operation's entry and exit: "<name>() Enter" now, and when the call ends
// "<name> Leave, returning <result>" once Return has been given a result, otherwise
// "<name> Leave".
class KsTraceCall {
  public:
    explicit KsTraceCall(const char* name);
    ~KsTraceCall();
    KsTraceCall(const KsTraceCall&) = delete;
    KsTraceCall& operator=(const KsTraceCall&) = delete;

    // Notes the operation's result and gives it back, for `return call.Return(hr);`.
    HRESULT Return(HRESULT result) {
        result_ = result;
        returns_ = true;
        return result;
    }

  private:
    const char* name_;
    HRESULT result_ = S_OK;
    bool returns_ = false;
};

}  // namespace kaldrit
