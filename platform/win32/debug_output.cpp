/*
 * Hands each non-null string to the running machine's current trace as one write.
 */
#include "platform/win32/debug_output.h"

#include "platform/core/trace.h"

void OutputDebugStringA(LPCSTR text) {
    if (text != nullptr) platform::Trace::Current().Write(text);
}
