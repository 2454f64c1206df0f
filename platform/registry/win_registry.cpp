/*
 * Implements the Win32 Reg* functions over the same Registry that kernel code uses. Each exported
 * function builds a fresh Call, which captures the current registry and resolves the caller once,
 * so a change of caller takes effect on the next Reg* call. A path goes through StartOf, which
 * picks the root and applies the classes merge, then through Walk and Step one component at a
 * time, inserting Wow6432Node for a 32-bit view. MayHave then checks the caller's rights before
 * Registry::Open returns a handle. Queries and sets resolve a handle through Resolve, and the A
 * functions convert string data between UTF-8 and the stored UTF-16.
 */
#include "platform/registry/win_registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/utf16.h"
#include "platform/registry/registry.h"

namespace platform {
namespace {

// The view-selection bits of a REGSAM. They only steer the walk and are stripped before rights are
// checked or recorded with a handle.
constexpr ACCESS_MASK kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Only these types are converted by the A functions; REG_DWORD, REG_BINARY and every other type
// pass through as raw bytes.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Whether the step from `parent` to its child `name` goes through Wow6432Node for a
// 32-bit view.
bool StepsThroughWow64Node(const RegistryKey& parent, std::string_view name) {
    // Names are compared in folded form against upper-case spellings, so the caller's case does
    // not matter. A child named Wow6432Node is not redirected, so a path that already names it is
    // not redirected twice.
    const std::string folded = FoldRegistryName(name);
    if (parent.IsAt({"MACHINE", "SOFTWARE"})) {
        return folded != "WOW6432NODE" && folded != "CLASSES" && folded != "POLICIES";
    }
    // Below Classes only CLSID is redirected, giving Classes\Wow6432Node\CLSID; every other class
    // stays shared.
    return parent.IsAt({"MACHINE", "SOFTWARE", "CLASSES"}) && folded == "CLSID";
}

bool UnderMachineHive(const RegistryKey& key) {
    // Climbs until `k` is a child of the root, which is the hive key: for MACHINE\SOFTWARE\X it
    // stops at MACHINE, whose grandparent is null. The root itself has no parent and counts as
    // under no hive.
    const RegistryKey* k = &key;
    while (k->parent() != nullptr && k->parent()->parent() != nullptr) k = k->parent();
    return k->parent() != nullptr && FoldRegistryName(k->name()) == "MACHINE";
}

// One Win32 call's context: the registry, who calls, and which view it sees.
struct Call {
    // The members initialize in declaration order, which is why `registry` must come before
    // `caller`. Both stay fixed for the whole Call.
    Registry& registry = Registry::Current();
    RegistryCaller caller = registry.Caller();

    // An explicit KEY_WOW64_64KEY wins even when KEY_WOW64_32KEY is also set. With neither flag, a
    // wow64 caller gets the 32-bit view.
    bool View32(REGSAM desired) const {
        if (desired & KEY_WOW64_64KEY) return false;
        if (desired & KEY_WOW64_32KEY) return true;
        return caller.wow64;
    }

    // Rights the caller may hold on `key`.
    bool MayHave(const RegistryKey& key, REGSAM desired) const {
        // Checks the caller, not a handle. Any one of elevation, a request without modify rights,
        // or a key outside the machine hive is enough, so only HKLM limits a caller without
        // administrator rights.
        return caller.elevated || (desired & kKeyModifyRights) == 0 || !UnderMachineHive(key);
    }

    // The key behind `hkey` with the rights it was opened with.
    LSTATUS Resolve(HKEY hkey, std::shared_ptr<RegistryKey>* key, ACCESS_MASK* access) {
        // Predefined roots are recognized by their fixed pointer values before any handle lookup.
        // The classes and current-user roots make their backing keys if missing, without reporting
        // it. The machine roots give an elevated caller KEY_ALL_ACCESS and other callers KEY_READ,
        // while the user's own hive always gets KEY_ALL_ACCESS.
        const auto value = reinterpret_cast<ULONG_PTR>(hkey);
        const ACCESS_MASK rootAccess = caller.elevated ? KEY_ALL_ACCESS : KEY_READ;
        bool created = false;
        NTSTATUS status = STATUS_SUCCESS;
        switch (value) {
            case 0x80000000:  // HKEY_CLASSES_ROOT
                status =
                    registry.CreatePath(registry.machineHive(), "SOFTWARE\\Classes", key, &created);
                *access = rootAccess;
                break;
            case 0x80000001:  // HKEY_CURRENT_USER: the hive of a logged-on user is loaded
                status = registry.CreatePath(registry.usersHive(), caller.userSid, key, &created);
                *access = KEY_ALL_ACCESS;
                break;
            case 0x80000002:
                *key = registry.Share(registry.machineHive());
                *access = rootAccess;
                break;
            case 0x80000003:
                *key = registry.Share(registry.usersHive());
                *access = rootAccess;
                break;
            default: {
                const OpenRegistryKey* open = registry.Lookup(reinterpret_cast<HANDLE>(hkey));
                // Any other value must be a handle the registry issued, with the rights recorded
                // when Open made it.
                if (open == nullptr) return ERROR_INVALID_HANDLE;
                *key = open->key;
                *access = open->access;
            }
        }
        if (!NT_SUCCESS(status)) return RegistryErrorFromStatus(status);
        // A handle can outlive its key: once the key is deleted, every call through the handle
        // gets ERROR_KEY_DELETED.
        return (*key)->deleted() ? ERROR_KEY_DELETED : ERROR_SUCCESS;
    }

    // The key behind `hkey`, which must allow `needed`.
    LSTATUS ResolveFor(HKEY hkey, ACCESS_MASK needed, std::shared_ptr<RegistryKey>* key) {
        ACCESS_MASK access = 0;
        const LSTATUS error = Resolve(hkey, key, &access);
        if (error != ERROR_SUCCESS) return error;
        // Every bit of `needed` must be held. A handle opened with KEY_READ (0x20019) that needs
        // KEY_SET_VALUE (0x2) gives 0x20019 & 0x2 = 0, so the result is ERROR_ACCESS_DENIED.
        return (access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }

    // Walks `path` down from `from` in the view of `desired`, creating what is missing
    // when `create`.
    LSTATUS Walk(std::shared_ptr<RegistryKey> from, std::string_view path, REGSAM desired,
                 bool create, std::shared_ptr<RegistryKey>* key, bool* created) {
        *created = false;
        // Only one trailing backslash is dropped. An empty component anywhere else, as from a
        // doubled backslash, fails with ERROR_BAD_PATHNAME.
        if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
        const bool view32 = View32(desired);
        for (std::string_view name : SplitRegistryPath(path)) {
            if (name.empty()) return ERROR_BAD_PATHNAME;
            // Wow6432Node is entered first and then the named child below it, so SOFTWARE\Vendor
            // in a 32-bit view ends at SOFTWARE\Wow6432Node\Vendor. When creating, a missing
            // Wow6432Node is made too.
            if (view32 && StepsThroughWow64Node(*from, name)) {
                const LSTATUS error = Step(from, "Wow6432Node", create, created);
                if (error != ERROR_SUCCESS) return error;
            }
            // Step advances `from` in place. `*created` keeps what the last step that had to make
            // a key reported.
            const LSTATUS error = Step(from, name, create, created);
            if (error != ERROR_SUCCESS) return error;
        }
        *key = std::move(from);
        return ERROR_SUCCESS;
    }

    LSTATUS Step(std::shared_ptr<RegistryKey>& key, std::string_view name, bool create,
                 bool* created) {
        // An existing child is reused even when creating, which is what yields
        // REG_OPENED_EXISTING_KEY.
        std::shared_ptr<RegistryKey> next = key->ChildShared(name);
        if (next == nullptr && create) {
            bool made = false;
            const NTSTATUS status = registry.CreateChild(*key, name, &next, &made);
            if (!NT_SUCCESS(status)) return RegistryErrorFromStatus(status);
            *created = made;
        }
        if (next == nullptr) return ERROR_FILE_NOT_FOUND;
        // Replaces the caller's pointer, so Walk's `from` moves down one level for each successful
        // step; on failure it stays at the parent.
        key = std::move(next);
        return ERROR_SUCCESS;
    }

    // Where a path below `hkey` starts. HKEY_CLASSES_ROOT merges the user's classes
    // over the machine's: a path the user's classes hold is theirs, any other the
    // machine's (new keys go there, as on Windows).
    LSTATUS StartOf(HKEY hkey, std::string_view subKey, REGSAM desired,
                    std::shared_ptr<RegistryKey>* start) {
        // The user's classes are only searched, with Find and a non-creating Walk, and the whole
        // path must already exist there. A partial match, or an empty subKey, falls back to the
        // machine's classes through Resolve.
        if (hkey == HKEY_CLASSES_ROOT && !subKey.empty()) {
            std::shared_ptr<RegistryKey> userClasses =
                registry.Find(registry.usersHive(), caller.userSid + "\\Software\\Classes");
            std::shared_ptr<RegistryKey> found;
            bool created = false;
            if (userClasses != nullptr &&
                Walk(userClasses, subKey, desired, false, &found, &created) == ERROR_SUCCESS) {
                *start = std::move(userClasses);
                return ERROR_SUCCESS;
            }
        }
        ACCESS_MASK ignored = 0;
        return Resolve(hkey, start, &ignored);
    }

    LSTATUS OpenOrCreate(HKEY hkey, std::string_view subKey, REGSAM desired, bool create,
                         PHKEY result, DWORD* disposition) {
        if (result == nullptr) return ERROR_INVALID_PARAMETER;
        std::shared_ptr<RegistryKey> start;
        LSTATUS error = StartOf(hkey, subKey, desired, &start);
        if (error != ERROR_SUCCESS) return error;
        // Create rights are checked on the start key before walking. A caller without
        // administrator rights is therefore refused under HKLM before any missing key is made,
        // even when `desired` asks only for KEY_READ.
        if (create && !MayHave(*start, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        std::shared_ptr<RegistryKey> key;
        bool created = false;
        error = Walk(start, subKey, desired, create, &key, &created);
        if (error != ERROR_SUCCESS) return error;
        // The handle records and checks only the access rights, without the view flags.
        const REGSAM rights = desired & ~kViewFlags;
        if (!MayHave(*key, rights)) return ERROR_ACCESS_DENIED;
        if (disposition != nullptr)
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = reinterpret_cast<HKEY>(registry.Open(std::move(key), rights));
        return ERROR_SUCCESS;
    }

    LSTATUS Query(HKEY hkey, std::string_view name, bool ansi, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
        // A buffer with no size to bound it is rejected before the key is even resolved.
        if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
        std::shared_ptr<RegistryKey> key;
        const LSTATUS error = ResolveFor(hkey, KEY_QUERY_VALUE, &key);
        if (error != ERROR_SUCCESS) return error;
        const RegistryValue* value = key->FindValue(name);
        if (value == nullptr) return ERROR_FILE_NOT_FOUND;

        std::string converted;
        std::span<const BYTE> bytes(value->data);
        // Stored strings are UTF-16. The byte count is halved, so an odd trailing byte is dropped,
        // and the units are converted to UTF-8. Twelve characters and a terminator, 26 bytes
        // stored, become 13 bytes, and the caller is told that converted count.
        if (ansi && IsStringType(value->type)) {
            std::u16string wide(value->data.size() / 2, u'\0');
            std::memcpy(wide.data(), value->data.data(), wide.size() * 2);
            converted = Utf16ToUtf8(wide);
            bytes = std::span(reinterpret_cast<const BYTE*>(converted.data()), converted.size());
        }
        // The type is written even when the call then reports ERROR_MORE_DATA. With no dataSize,
        // the call only reports the type.
        if (type != nullptr) *type = value->type;
        if (dataSize == nullptr) return ERROR_SUCCESS;
        const auto size = static_cast<DWORD>(bytes.size());
        // A null `data` is the size probe and only sets the size. A buffer that is too small gets
        // the needed size and ERROR_MORE_DATA, and its bytes stay untouched.
        if (data != nullptr) {
            if (*dataSize < size) {
                *dataSize = size;
                return ERROR_MORE_DATA;
            }
            if (size != 0) std::memcpy(data, bytes.data(), size);
        }
        *dataSize = size;
        return ERROR_SUCCESS;
    }

    LSTATUS Set(HKEY hkey, std::string_view name, bool ansi, DWORD type, const BYTE* data,
                DWORD dataSize) {
        // A null pointer with size 0 is an empty value; a null pointer with any other size is
        // rejected.
        if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
        std::shared_ptr<RegistryKey> key;
        const LSTATUS error = ResolveFor(hkey, KEY_SET_VALUE, &key);
        if (error != ERROR_SUCCESS) return error;
        // The handle must have been opened with KEY_SET_VALUE, and the current caller must also be
        // allowed to modify this key.
        if (!MayHave(*key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        std::span<const BYTE> bytes(data, data == nullptr ? 0 : dataSize);
        std::u16string wide;
        // The whole `dataSize` is converted, terminator included, so 13 bytes of text and
        // terminator are stored as 13 UTF-16 units, 26 bytes.
        if (ansi && IsStringType(type)) {
            wide = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), bytes.size()));
            bytes = std::span(reinterpret_cast<const BYTE*>(wide.data()), wide.size() * 2);
        }
        return RegistryErrorFromStatus(registry.SetValue(*key, name, type, bytes));
    }
};

// A null name becomes the empty name rather than an error; AnsiName below does the same.
std::string Narrow(LPCWSTR text) {
    return text == nullptr ? std::string() : Utf16ToUtf8(text);
}

std::string_view AnsiName(LPCSTR text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace

// Any status not listed becomes ERROR_INVALID_PARAMETER. STATUS_CANNOT_DELETE maps to
// ERROR_ACCESS_DENIED, the error a delete of a key with subkeys reports.
DWORD RegistryErrorFromStatus(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_INVALID_HANDLE:
            return ERROR_INVALID_HANDLE;
        case STATUS_ACCESS_DENIED:
        case STATUS_CANNOT_DELETE:
            return ERROR_ACCESS_DENIED;
        case STATUS_KEY_DELETED:
            return ERROR_KEY_DELETED;
        case STATUS_BUFFER_OVERFLOW:
            return ERROR_MORE_DATA;
        case STATUS_BUFFER_TOO_SMALL:
            return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_NO_MEMORY:
        case STATUS_INSUFFICIENT_RESOURCES:
            return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_OBJECT_NAME_INVALID:
        case STATUS_OBJECT_PATH_SYNTAX_BAD:
            return ERROR_BAD_PATHNAME;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace platform

using platform::Call;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    // Each call builds its own Call, so the caller is resolved afresh. The options and reserved
    // arguments are ignored.
    return Call{}.OpenOrCreate(key, platform::AnsiName(subKey), desired, false, result, nullptr);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    return Call{}.OpenOrCreate(key, platform::Narrow(subKey), desired, false, result, nullptr);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM desired, void*,
                        PHKEY result, DWORD* disposition) {
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    // The narrow name is already UTF-8 and is used as is. A null subKey is refused here, while an
    // open treats it as the key itself.
    return Call{}.OpenOrCreate(key, subKey, desired, true, result, disposition);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired, void*,
                        PHKEY result, DWORD* disposition) {
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    return Call{}.OpenOrCreate(key, platform::Narrow(subKey), desired, true, result, disposition);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD*, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
    return Call{}.Query(key, platform::AnsiName(valueName), true, type, data, dataSize);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
    return Call{}.Query(key, platform::Narrow(valueName), false, type, data, dataSize);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    return Call{}.Set(key, platform::AnsiName(valueName), true, type, data, dataSize);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    return Call{}.Set(key, platform::Narrow(valueName), false, type, data, dataSize);
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    Call call;
    std::shared_ptr<platform::RegistryKey> k;
    // Deleting a value needs the same rights as setting one: KEY_SET_VALUE on the handle and
    // modify rights for the caller.
    const LSTATUS error = call.ResolveFor(key, KEY_SET_VALUE, &k);
    if (error != ERROR_SUCCESS) return error;
    if (!call.MayHave(*k, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return platform::RegistryErrorFromStatus(
        call.registry.DeleteValue(*k, platform::AnsiName(valueName)));
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    Call call;
    std::shared_ptr<platform::RegistryKey> start;
    // Desired 0 gives the caller's default view and the same classes merge an open uses, so the
    // key deleted is the one an open of that path finds. Only the caller's right to DELETE the
    // target is checked.
    LSTATUS error = call.StartOf(key, subKey, 0, &start);
    if (error != ERROR_SUCCESS) return error;
    std::shared_ptr<platform::RegistryKey> target;
    bool created = false;
    error = call.Walk(start, subKey, 0, false, &target, &created);
    if (error != ERROR_SUCCESS) return error;
    if (!call.MayHave(*target, DELETE)) return ERROR_ACCESS_DENIED;
    return platform::RegistryErrorFromStatus(call.registry.DeleteKey(*target));
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameChars, DWORD*, LPSTR keyClass,
                      DWORD* classChars, FILETIME* lastWriteTime) {
    if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
    Call call;
    std::shared_ptr<platform::RegistryKey> k;
    const LSTATUS error = call.ResolveFor(key, KEY_ENUMERATE_SUB_KEYS, &k);
    if (error != ERROR_SUCCESS) return error;
    // Subkeys are indexed in the order Children() returns them, which the tests expect to be name
    // order.
    const std::vector<platform::RegistryKey*> children = k->Children();
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    const platform::RegistryKey& child = *children[index];
    const std::string& childName = child.name();
    // The buffer must hold the name and its terminator: a 13-character name needs *nameChars of at
    // least 14. On failure *nameChars is left unchanged.
    if (*nameChars <= childName.size()) return ERROR_MORE_DATA;
    std::memcpy(name, childName.c_str(), childName.size() + 1);
    *nameChars = static_cast<DWORD>(childName.size());
    // Keys carry no class: an empty string is written when there is room, and the class length is
    // always reported as 0.
    if (keyClass != nullptr && classChars != nullptr && *classChars > 0) keyClass[0] = '\0';
    if (classChars != nullptr) *classChars = 0;
    if (lastWriteTime != nullptr) {
        // The 64-bit time is split into its low and high 32 bits, as FILETIME holds it.
        const auto time = static_cast<ULONGLONG>(child.lastWriteTime());
        lastWriteTime->dwLowDateTime = static_cast<DWORD>(time);
        lastWriteTime->dwHighDateTime = static_cast<DWORD>(time >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    const auto value = reinterpret_cast<ULONG_PTR>(key);
    // The four predefined roots are not registered handles, so closing them succeeds without
    // touching the registry. Closing any other handle a second time fails.
    if (value >= 0x80000000 && value <= 0x80000003) return ERROR_SUCCESS;
    return platform::Registry::Current().Close(reinterpret_cast<HANDLE>(key))
               ? ERROR_SUCCESS
               : ERROR_INVALID_HANDLE;
}
