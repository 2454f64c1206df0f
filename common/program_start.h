// Program start for the co-installer and the setup launcher: another program of the
// package (or of Windows) is started hidden, the Windows way of the OS generation,
// and is left to run: the caller never waits for it.
#pragma once

#include "platform/core/status.h"

// Indexes 0 and 1: opened through the shell. Indexes 2 to 11: run elevated ("runas").
// Any other index starts nothing. E_FAIL when nothing was started.
[[nodiscard]] HRESULT StartProgram(int osIndex, const char* path, const char* parameters);
