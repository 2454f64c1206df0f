// What a user-mode program shows a debugger: OutputDebugString writes one line of the
// running machine's trace.
#pragma once

#include "platform/win32/win32_types.h"

void OutputDebugStringA(LPCSTR text);
