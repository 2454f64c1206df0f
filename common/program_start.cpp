/*
 * Starts a program hidden through the shell, choosing the call by OS generation: ShellExecuteA for
 * indexes 0 and 1, and elevated ShellExecuteExA from Vista on.
 */
#include "common/program_start.h"

#include "common/os_generation.h"
#include "platform/win32/shell.h"

namespace {

// ShellExecuteA reports success as a value above 32.
constexpr ULONG_PTR kShellExecuteErrorLimit = 32;

}  // namespace

HRESULT StartProgram(int osIndex, const char* path, const char* parameters) {
    if (osIndex == 0 || osIndex == 1) {
        const HINSTANCE result = ShellExecuteA(nullptr, "open", path, parameters, nullptr, SW_HIDE);
        // A result of 32 or less is an error code, such as 2 for a missing file.
        return reinterpret_cast<ULONG_PTR>(result) > kShellExecuteErrorLimit ? S_OK : E_FAIL;
    }
    if (IsVistaOrLater(osIndex)) {
        SHELLEXECUTEINFOA info{};
        info.cbSize = sizeof(info);
        info.lpVerb = "runas";
        info.lpFile = path;
        info.lpParameters = parameters;
        info.nShow = SW_HIDE;
        return ShellExecuteExA(&info) ? S_OK : E_FAIL;
    }
    return E_FAIL;
}
