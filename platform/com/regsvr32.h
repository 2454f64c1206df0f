// RegSvr32.exe, the platform's program that registers an in-process server: it loads the
// DLL its command line names and calls DllRegisterServer, or DllUnregisterServer with
// /u. Without /s it tells the user how that went, in a message box on Windows and in
// the debug output here; with /s it says nothing. Its exit code says what failed, with
// Windows' values.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

namespace platform {

// RegSvr32's exit codes.
enum RegSvr32Exit : DWORD {
    kRegSvr32Ok = 0,
    kRegSvr32BadArguments = 1,  // no DLL named, or an option it does not know
    kRegSvr32OleFailed = 2,     // COM could not be initialized
    kRegSvr32LoadFailed = 3,    // the DLL could not be loaded
    kRegSvr32NoEntry = 4,       // the DLL has no such entry point
    kRegSvr32EntryFailed = 5,   // the entry point answered a failure
};

// The program's entry point: `commandLine` starts with the program's own name.
DWORD RegSvr32Main(const std::string& commandLine);

// The command line's words as Windows splits them: spaces part them, double quotes
// group, and the quotes are dropped.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace platform
