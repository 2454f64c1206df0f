/*
 * Starts programs for the shell calls on top of StartProgram. Start checks the verb and the file
 * and builds the command line; for "runas" it asks the session's prompt first. It hands back
 * either the new process's handle or an SE_ERR code. ShellExecuteA always closes that handle,
 * while ShellExecuteExA passes it to the caller only under SEE_MASK_NOCLOSEPROCESS.
 */
#include "platform/win32/shell.h"

#include <string>
#include <string_view>

#include "platform/core/ascii_case.h"

#include "platform/object/object_manager.h"
#include "platform/win32/last_error.h"
#include "platform/win32/process.h"
#include "platform/win32/session.h"
#include "platform/win32/sync.h"

namespace {

// What ShellExecuteA gives for a started program: any value above 32.
constexpr ULONG_PTR kStarted = 42;

// Starts `file` as the shell does for `verb`; the new process's handle, or null with the
// SE_ERR code in `error`.
HANDLE Start(LPCSTR verb, LPCSTR file, LPCSTR parameters, ULONG_PTR& error) {
    // A null verb is taken as "open", so it passes the verb check below.
    const std::string_view verbText = verb != nullptr ? verb : "open";
    if (!platform::EqualsIgnoringAsciiCase(verbText, "open") &&
        !platform::EqualsIgnoringAsciiCase(verbText, "runas")) {
        error = SE_ERR_NOASSOC;
        SetLastError(ERROR_NO_ASSOCIATION);
        return nullptr;
    }
    if (file == nullptr || *file == '\0') {
        error = SE_ERR_FNF;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The file is quoted so a path with spaces stays one argument: file "C:\my tool.exe" with
    // parameters "-q" gives "\"C:\my tool.exe\" -q".
    std::string commandLine = std::string("\"") + file + "\"";
    if (parameters != nullptr && *parameters != '\0') commandLine += std::string(" ") + parameters;
    // "runas" asks the user first; yes starts the program elevated, no starts nothing.
    bool elevated = platform::CurrentProcess().Elevated();
    if (platform::EqualsIgnoringAsciiCase(verbText, "runas")) {
        if (!platform::Session::Current().ConsentGranted()) {
            error = SE_ERR_ACCESSDENIED;
            SetLastError(ERROR_CANCELLED);
            return nullptr;
        }
        elevated = true;
    }
    PROCESS_INFORMATION information{};
    // Any StartProgram failure is reported as a missing file.
    if (!platform::StartProgram(file, commandLine, elevated, &information)) {
        error = SE_ERR_FNF;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Neither caller hands out the thread handle, so it is closed here to keep the process's
    // handle table from holding it.
    CloseHandle(information.hThread);
    error = kStarted;
    return information.hProcess;
}

}  // namespace

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR, int) {
    ULONG_PTR result = 0;
    if (HANDLE process = Start(verb, file, parameters, result)) CloseHandle(process);
    // The SE_ERR code, or kStarted on success, is passed back through the handle type, as callers
    // compare it against 32.
    return reinterpret_cast<HINSTANCE>(result);
}

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR result = 0;
    HANDLE process = Start(info->lpVerb, info->lpFile, info->lpParameters, result);
    info->hInstApp = reinterpret_cast<HINSTANCE>(result);
    // hProcess is cleared before the failure return, so a failed call never leaves an earlier
    // handle in it.
    info->hProcess = nullptr;
    if (process == nullptr) return FALSE;
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
        info->hProcess = process;
    } else {
        CloseHandle(process);
    }
    return TRUE;
}
