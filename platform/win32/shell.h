// Program start through the shell: a program file of the machine is started with
// parameters and a verb, and the call returns without waiting for it. The program is
// found by its file name in the machine's image table.
#pragma once

#include "platform/win32/win32_types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;

// Show commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;

// ShellExecuteA's errors are small numbers in place of the instance handle; above 32
// means the program started.
inline constexpr ULONG_PTR SE_ERR_FNF = 2;
inline constexpr ULONG_PTR SE_ERR_ACCESSDENIED = 5;
inline constexpr ULONG_PTR SE_ERR_NOASSOC = 31;

inline constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;

struct SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;  // above 32 on success, else the SE_ERR code
    HANDLE hProcess;     // with SEE_MASK_NOCLOSEPROCESS: the started process
};

// Verbs "open" (or null: the program gets the caller's token) and "runas" (elevated,
// once the user said yes to the prompt, which the machine's session answers; no gives
// SE_ERR_ACCESSDENIED and ERROR_CANCELLED) start `file`; any other verb is
// SE_ERR_NOASSOC. A file that is no program of the machine: SE_ERR_FNF.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int showCommand);
// The same, with the outcome in `info` and the last error (ERROR_FILE_NOT_FOUND,
// ERROR_NO_ASSOCIATION) on failure.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info);
