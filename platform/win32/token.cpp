/*
 * Emulates per-process access tokens. A process's Token is built on first use from kPrivileges: an
 * elevated process gets every listed privilege, a standard one only those marked standardToo, and
 * only those enabledByDefault start enabled. A TokenHandle names a process and carries the access
 * mask it was opened with; AdjustTokenPrivileges and GetTokenInformation look the handle up, check
 * that mask, and read or change the one shared Token through it. PrivilegeEnabled is the check
 * other calls make, as InitiateSystemShutdownA does before recording a shutdown with the session.
 */
#include "platform/win32/token.h"

#include <cstring>
#include <map>
#include <string_view>

#include "platform/core/ascii_case.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/win32/last_error.h"
#include "platform/win32/library.h"
#include "platform/win32/session.h"
#include "platform/win32/thread.h"

namespace platform {
namespace {

// The privileges Windows names, with their LUIDs, and which tokens hold them: every
// token (a standard user's too) or only an elevated one.
struct PrivilegeInfo {
    const char* name;
    DWORD luid;
    bool standardToo;
    bool enabledByDefault;
};
constexpr PrivilegeInfo kPrivileges[] = {
    {"SeLoadDriverPrivilege", 10, false, false}, {"SeSystemtimePrivilege", 12, false, false},
    {"SeBackupPrivilege", 17, false, false},     {"SeRestorePrivilege", 18, false, false},
    {"SeShutdownPrivilege", 19, true, false},    {"SeDebugPrivilege", 20, false, false},
    {"SeChangeNotifyPrivilege", 23, true, true}, {"SeUndockPrivilege", 25, true, false},
    {"SeTimeZonePrivilege", 34, true, false},
};

// Linear, case-insensitive scan of the table; nullptr for any name not listed, which callers turn
// into ERROR_NO_SUCH_PRIVILEGE or "not enabled".
const PrivilegeInfo* FindPrivilege(std::string_view name) {
    for (const PrivilegeInfo& privilege : kPrivileges) {
        if (EqualsIgnoringAsciiCase(name, privilege.name)) return &privilege;
    }
    return nullptr;
}

// A process's token: its privileges (by LUID) with their attributes.
struct Token {
    bool elevated = false;
    // Keyed by the LUID's low part; each value holds SE_PRIVILEGE_* attribute bits.
    std::map<DWORD, DWORD> privileges;
};

constexpr char kTokenKey = 0;

Token& TokenOf(Process& process) {
    Token& token = ProcessStaticOf<Token>(process, &kTokenKey);
    // An empty map marks a token not yet built. Every token gets at least the standardToo entries
    // and nothing here erases them, so the build, and the read of the process's elevation, happen
    // once.
    if (token.privileges.empty()) {
        token.elevated = process.Elevated();
        for (const PrivilegeInfo& privilege : kPrivileges) {
            if (!token.elevated && !privilege.standardToo) continue;
            token.privileges[privilege.luid] =
                privilege.enabledByDefault ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT
                                           : 0;
        }
    }
    return token;
}

// A handle's view of a process's token, with the access it was opened with.
class TokenHandle final : public Object {
  public:
    TokenHandle(Process& process, DWORD access) : process_(&process), access_(access) {}
    const char* TypeName() const override { return "Token"; }
    // Goes through TokenOf on every call, so every handle on the same process sees and changes the
    // same Token.
    Token& Of() { return TokenOf(*process_); }
    // True only when every requested bit was in the mask given at open; OpenProcessToken stores
    // the mask without checking it.
    bool Allows(DWORD access) const { return (access_ & access) == access; }

  private:
    Ref<Process> process_;
    DWORD access_;
};

bool IsLocal(LPCSTR machineName) {
    // Null or empty means the local machine; any other name is treated as another machine.
    return machineName == nullptr || *machineName == '\0';
}

}  // namespace

bool PrivilegeEnabled(Process& process, const char* name) {
    const PrivilegeInfo* privilege = FindPrivilege(name);
    if (privilege == nullptr) return false;
    const Token& token = TokenOf(process);
    auto it = token.privileges.find(privilege->luid);
    // A privilege the token lacks and one held but disabled both read as not enabled.
    return it != token.privileges.end() && (it->second & SE_PRIVILEGE_ENABLED) != 0;
}

}  // namespace platform

using platform::CurrentProcess;

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (token == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    // The GetCurrentProcess pseudo-handle is matched by value rather than looked up in the handle
    // table.
    platform::Process* target =
        process == GetCurrentProcess()
            ? &CurrentProcess()
            : CurrentProcess().Handles().LookupAs<platform::Process>(process);
    if (target == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    auto* handle = new platform::TokenHandle(*target, access);
    *token = CurrentProcess().Handles().Insert(*handle);
    // Dereference follows Insert, so from here the object's lifetime rests on the handle table's
    // entry until CloseHandle.
    handle->Dereference();
    return TRUE;
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, LUID* luid) {
    if (!platform::IsLocal(systemName)) return platform::FailWithError(ERROR_BAD_NETPATH);
    if (name == nullptr || luid == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    const platform::PrivilegeInfo* privilege = platform::FindPrivilege(name);
    if (privilege == nullptr) return platform::FailWithError(ERROR_NO_SUCH_PRIVILEGE);
    *luid = {privilege->luid, 0};
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE handle, BOOL disableAll, TOKEN_PRIVILEGES* newState,
                           DWORD bufferLength, TOKEN_PRIVILEGES* previousState,
                           DWORD* returnLength) {
    auto* token = CurrentProcess().Handles().LookupAs<platform::TokenHandle>(handle);
    if (token == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    if (!token->Allows(TOKEN_ADJUST_PRIVILEGES))
        return platform::FailWithError(ERROR_ACCESS_DENIED);
    if (!disableAll && newState == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    std::map<DWORD, DWORD>& held = token->Of().privileges;
    // What changes: every enabled privilege (disable all), or those named that are held.
    std::map<DWORD, DWORD> changes;
    bool allAssigned = true;
    if (disableAll) {
        // Only enabled privileges are listed, so previousState reports exactly what gets turned
        // off.
        for (const auto& [luid, attributes] : held) {
            if (attributes & SE_PRIVILEGE_ENABLED) changes[luid] = 0;
        }
    } else {
        for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
            // Entries with a nonzero high part, or naming a privilege the token lacks, are skipped
            // and make the last error ERROR_NOT_ALL_ASSIGNED, but the other entries still apply.
            auto it = entry.Luid.HighPart == 0 ? held.find(entry.Luid.LowPart) : held.end();
            if (it == held.end()) {
                allAssigned = false;
                continue;
            }
            // Only the enabled bit of the request is kept; a later entry for the same LUID
            // overrides an earlier one.
            changes[it->first] = entry.Attributes & SE_PRIVILEGE_ENABLED;
        }
    }
    if (previousState != nullptr) {
        // The header up to the array plus one LUID_AND_ATTRIBUTES per change; with no changes,
        // just the header.
        const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                changes.size() * sizeof(LUID_AND_ATTRIBUTES));
        if (returnLength != nullptr) *returnLength = needed;
        // Fails before anything is changed, so a short buffer leaves the token as it was while
        // returnLength tells the size needed.
        if (bufferLength < needed) return platform::FailWithError(ERROR_INSUFFICIENT_BUFFER);
        previousState->PrivilegeCount = 0;
        for (const auto& [luid, enabled] : changes) {
            // Filled before the loop below writes, so these are the old attributes; every key in
            // changes is already in held.
            previousState->Privileges[previousState->PrivilegeCount++] = {{luid, 0}, held[luid]};
        }
    }
    for (const auto& [luid, enabled] : changes) {
        // Touches only the enabled bit: disabling SeChangeNotifyPrivilege turns 3 (enabled and
        // enabled by default) into 1.
        held[luid] = (held[luid] & ~SE_PRIVILEGE_ENABLED) | enabled;
    }
    // The call returns TRUE either way; only the last error tells whether every entry applied.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS informationClass,
                         LPVOID information, DWORD length, DWORD* returnLength) {
    auto* token = CurrentProcess().Handles().LookupAs<platform::TokenHandle>(handle);
    if (token == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    if (!token->Allows(TOKEN_QUERY)) return platform::FailWithError(ERROR_ACCESS_DENIED);
    if (informationClass != TokenElevation || returnLength == nullptr) {
        return platform::FailWithError(ERROR_INVALID_PARAMETER);
    }
    *returnLength = sizeof(TOKEN_ELEVATION);
    if (information == nullptr || length < sizeof(TOKEN_ELEVATION)) {
        return platform::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    }
    // Reports the elevation captured when the token was built.
    static_cast<TOKEN_ELEVATION*>(information)->TokenIsElevated = token->Of().elevated ? 1 : 0;
    return TRUE;
}

BOOL InitiateSystemShutdownA(LPSTR machineName, LPSTR message, DWORD timeoutSeconds,
                             BOOL forceAppsClosed, BOOL rebootAfterShutdown) {
    if (!platform::IsLocal(machineName)) return platform::FailWithError(ERROR_BAD_NETPATH);
    platform::Process& process = CurrentProcess();
    // Holding the privilege is not enough: it must be enabled, and no token starts with shutdown
    // enabled.
    if (!platform::PrivilegeEnabled(process, SE_SHUTDOWN_NAME)) {
        return platform::FailWithError(ERROR_PRIVILEGE_NOT_HELD);
    }
    // A null message is recorded as an empty string, stamped with the current virtual time and the
    // caller's process name.
    platform::Session::Current().RecordShutdown({
        .at = platform::Kernel::Current().scheduler().Now(),
        .message = message != nullptr ? message : "",
        .timeoutSeconds = timeoutSeconds,
        .forceAppsClosed = forceAppsClosed != FALSE,
        .rebootAfterShutdown = rebootAfterShutdown != FALSE,
        .process = process.Name(),
    });
    return TRUE;
}
