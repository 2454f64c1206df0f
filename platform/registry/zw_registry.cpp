/*
 * Implements the kernel-side registry routines over the current machine's Registry. Each Zw* entry
 * point first checks the IRQL with RequirePassive. Opens and creates turn their OBJECT_ATTRIBUTES,
 * or a full path, into a KernelTarget (a base key plus the names below it), walk or create down
 * that list, and return a handle from Registry::Open. Calls on an existing handle go through
 * KeyFor, which checks the handle's access mask and that its key is not deleted before any value
 * is touched. Once the key or value is found, the query routines report the full answer size and
 * copy a fixed header plus as much variable data as their rules allow.
 */
#include "platform/registry/zw_registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/verifier.h"
#include "platform/object/system_thread.h"
#include "platform/registry/registry.h"

namespace platform {
namespace {

// One tag serves both the allocation in RtlStringFromGUID and the free in RtlFreeUnicodeString, so
// the two calls pair up.
constexpr ULONG kStringTag = PoolTag("Ustr");

// Registry routines page: a call above PASSIVE_LEVEL is a driver bug on Windows.
void RequirePassive(const char* routine) {
    // The check is skipped when no kernel is current, so code running outside a machine's kernel
    // context has no IRQL to test.
    if (Kernel::CurrentOrNull() != nullptr && KeGetCurrentIrql() != PASSIVE_LEVEL) {
        // The report reads like "ZwSetValueKey at DISPATCH_LEVEL", the routine name followed by
        // the IRQL name.
        VerifierViolation(Violation::kIrqlMisuse,
                          std::string(routine) + " at " + IrqlName(KeGetCurrentIrql()));
    }
}

// Where a name leads: the key it starts from and the names below it.
struct KernelTarget {
    // The key the walk starts from: the registry root for an absolute name, or the key behind
    // RootDirectory for a relative one.
    std::shared_ptr<RegistryKey> base;
    // Path components below base, in order; an empty list means base itself.
    std::vector<std::string> names;
};

// The path must start with a backslash, and its first component must fold to REGISTRY. For
// example, "\Registry\Machine\SOFTWARE" gives base = root and names {Machine, SOFTWARE}. Any other
// first component yields PATH_NOT_FOUND when more components follow ("\Device\Nothing") and
// NAME_NOT_FOUND for a lone name.
NTSTATUS SplitAbsolute(Registry& registry, std::string_view path, KernelTarget* target) {
    if (path.empty() || path.front() != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // The leading backslash is dropped so that the first split component is the registry's own
    // name.
    std::vector<std::string_view> names = SplitRegistryPath(path.substr(1));
    if (names.empty() || FoldRegistryName(names.front()) != "REGISTRY") {
        return names.size() > 1 ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The root stands for REGISTRY, so that component is consumed here and only the names after
    // it, from index 1, are kept.
    target->base = registry.Share(registry.root());
    for (std::size_t i = 1; i < names.size(); ++i) target->names.emplace_back(names[i]);
    return STATUS_SUCCESS;
}

// A relative name (RootDirectory set) starts from the open key behind that handle and must not
// begin with a backslash. An absolute name goes through SplitAbsolute.
NTSTATUS ResolveAttributes(Registry& registry, const OBJECT_ATTRIBUTES* attributes,
                           KernelTarget* target) {
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
    const std::string name = Utf16ToUtf8(View(*attributes->ObjectName));
    if (attributes->RootDirectory != nullptr) {
        const OpenRegistryKey* root = registry.Lookup(attributes->RootDirectory);
        if (root == nullptr) return STATUS_INVALID_HANDLE;
        // A deleted root cannot serve as a base, so creating below a deleted key returns
        // KEY_DELETED before any walk.
        if (root->key->deleted()) return STATUS_KEY_DELETED;
        if (!name.empty() && name.front() == '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        target->base = root->key;
        for (std::string_view n : SplitRegistryPath(name)) target->names.emplace_back(n);
    } else {
        const NTSTATUS status = SplitAbsolute(registry, name, target);
        if (!NT_SUCCESS(status)) return status;
    }
    // This check runs after both branches, so relative and absolute names follow one rule.
    // "\Registry\Machine\\SOFTWARE" fails here with OBJECT_NAME_INVALID because of the empty
    // component between the doubled backslashes.
    const bool emptyName = std::any_of(target->names.begin(), target->names.end(),
                                       [](const std::string& n) { return n.empty(); });
    return emptyName ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
}

// Walks `count` names of the target down from its base; null when one is missing.
std::shared_ptr<RegistryKey> Walk(const KernelTarget& target, std::size_t count) {
    std::shared_ptr<RegistryKey> key = target.base;
    // The loop stops as soon as a child is missing, so ChildShared is never called on a null key.
    for (std::size_t i = 0; i < count && key != nullptr; ++i) {
        key = key->ChildShared(target.names[i]);
    }
    return key;
}

// Without create, every name must exist. With create, only the last name may be new: the walk
// stops one name short at the parent, and a missing parent gives NAME_NOT_FOUND, so "SOFTWARE\A\B"
// fails when A is absent. An empty name list opens the base itself even when create is set, and
// disposition then reports an existing key.
NTSTATUS OpenTarget(Registry& registry, const KernelTarget& target, ACCESS_MASK access, bool create,
                    HANDLE* handle, ULONG* disposition) {
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> key;
    bool created = false;
    if (!create || target.names.empty()) {
        key = Walk(target, target.names.size());
        if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
        std::shared_ptr<RegistryKey> parent = Walk(target, target.names.size() - 1);
        if (parent == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        // CreateChild sets created to tell a new key from one that was already there, and that
        // flag drives the disposition. Its failure status is passed through unchanged.
        const NTSTATUS status = registry.CreateChild(*parent, target.names.back(), &key, &created);
        if (!NT_SUCCESS(status)) return status;
    }
    // Disposition is optional, and the handle is written only on success.
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *handle = registry.Open(std::move(key), access);
    return STATUS_SUCCESS;
}

// The open key behind a handle that must allow `needed`.
NTSTATUS KeyFor(Registry& registry, HANDLE handle, ACCESS_MASK needed, RegistryKey** key) {
    const OpenRegistryKey* open = registry.Lookup(handle);
    if (open == nullptr) return STATUS_INVALID_HANDLE;
    // Every bit of needed must be granted. For example, a handle opened with KEY_READ fails
    // ZwSetValueKey, which needs KEY_SET_VALUE.
    if ((open->access & needed) != needed) return STATUS_ACCESS_DENIED;
    // The checks run in order: handle, then access, then deletion. A read-only handle to a deleted
    // key therefore reports ACCESS_DENIED first.
    if (open->key->deleted()) return STATUS_KEY_DELETED;
    *key = open->key.get();
    return STATUS_SUCCESS;
}

// A null name maps to the empty string, so a null name and an empty name both address the key's
// default value.
std::string ValueNameOf(const UNICODE_STRING* name) {
    return name == nullptr ? std::string() : Utf16ToUtf8(View(*name));
}

}  // namespace

// Opening goes through OpenTarget, like ZwOpenKey. Creating rejoins the names into one relative
// path and lets CreatePath make every missing key, so, unlike ZwCreateKey, intermediate keys are
// created too. For example, names {Machine, SYSTEM, X} become "Machine\SYSTEM\X" below the root.
NTSTATUS OpenRegistryKeyByPath(std::u16string_view kernelPath, ACCESS_MASK desiredAccess,
                               bool create, HANDLE* keyHandle, ULONG* disposition) {
    RequirePassive("OpenRegistryKeyByPath");
    Registry& registry = Registry::Current();
    KernelTarget target;
    NTSTATUS status = SplitAbsolute(registry, Utf16ToUtf8(kernelPath), &target);
    if (!NT_SUCCESS(status)) return status;
    if (!create) return OpenTarget(registry, target, desiredAccess, false, keyHandle, disposition);
    std::string below;
    // Separators go only between names, giving a path with no leading backslash.
    for (const std::string& name : target.names) below += (below.empty() ? "" : "\\") + name;
    std::shared_ptr<RegistryKey> key;
    bool created = false;
    status = registry.CreatePath(*target.base, below, &key, &created);
    if (!NT_SUCCESS(status)) return status;
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *keyHandle = registry.Open(std::move(key), desiredAccess);
    return STATUS_SUCCESS;
}

}  // namespace platform

using platform::Registry;
using platform::RegistryKey;

// Resolves the attributes and opens without create; no disposition is reported.
NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess,
                   POBJECT_ATTRIBUTES objectAttributes) {
    platform::RequirePassive("ZwOpenKey");
    Registry& registry = Registry::Current();
    platform::KernelTarget target;
    const NTSTATUS status = platform::ResolveAttributes(registry, objectAttributes, &target);
    if (!NT_SUCCESS(status)) return status;
    return platform::OpenTarget(registry, target, desiredAccess, false, keyHandle, nullptr);
}

// Resolves the attributes like ZwOpenKey, then calls OpenTarget with create, so only the final key
// may be new.
NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess,
                     POBJECT_ATTRIBUTES objectAttributes, ULONG titleIndex,
                     PUNICODE_STRING keyClass, ULONG createOptions, ULONG* disposition) {
    platform::RequirePassive("ZwCreateKey");
    Registry& registry = Registry::Current();
    platform::KernelTarget target;
    const NTSTATUS status = platform::ResolveAttributes(registry, objectAttributes, &target);
    if (!NT_SUCCESS(status)) return status;
    return platform::OpenTarget(registry, target, desiredAccess, true, keyHandle, disposition);
}

// Only KeyBasicInformation is served, and resultLength is required. The size is reported before
// the buffer is checked, so a probe with length 0 gets BUFFER_TOO_SMALL along with the needed
// size. For example, the 15-character name "6&1a2b3c&0&0001" needs 16 + 30 = 46 bytes; with length
// 20, the header and min(30, 4) = 4 bytes (two characters) are copied, giving BUFFER_OVERFLOW.
NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS keyInformationClass,
                    PVOID keyInformation, ULONG length, ULONG* resultLength) {
    platform::RequirePassive("ZwQueryKey");
    if (keyInformationClass != KeyBasicInformation || resultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryKey* key = nullptr;
    const NTSTATUS status = platform::KeyFor(Registry::Current(), keyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;

    const std::u16string name = platform::Utf8ToUtf16(key->name());
    // The length is in bytes of UTF-16, and no terminator is counted or written.
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    constexpr ULONG kFixed = offsetof(KEY_BASIC_INFORMATION, Name);
    *resultLength = kFixed + nameBytes;
    if (length < kFixed || keyInformation == nullptr) return STATUS_BUFFER_TOO_SMALL;

    KEY_BASIC_INFORMATION header{};
    header.LastWriteTime.QuadPart = key->lastWriteTime();
    header.TitleIndex = 0;
    header.NameLength = nameBytes;
    auto* out = static_cast<unsigned char*>(keyInformation);
    // Only kFixed bytes are copied, not sizeof(header), so the Name[1] slot and any padding never
    // land in the caller's buffer.
    std::memcpy(out, &header, kFixed);
    // Length is at least kFixed here, so the subtraction cannot wrap.
    const ULONG copied = std::min(nameBytes, length - kFixed);
    std::memcpy(out + kFixed, name.data(), copied);
    return copied < nameBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Unlike the name in ZwQueryKey, data is copied all or nothing. For a DWORD the whole answer is 12
// + 4 = 16 bytes: lengths 0 and 11 give TOO_SMALL, 12 and 15 give OVERFLOW with the header only,
// and 16 gives SUCCESS.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                         PVOID keyValueInformation, ULONG length, ULONG* resultLength) {
    platform::RequirePassive("ZwQueryValueKey");
    if (keyValueInformationClass != KeyValuePartialInformation || resultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryKey* key = nullptr;
    const NTSTATUS status = platform::KeyFor(Registry::Current(), keyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    // The value is looked up before any size is reported, so a missing value gives NAME_NOT_FOUND
    // even on a size probe with a null buffer.
    const platform::RegistryValue* value = key->FindValue(platform::ValueNameOf(valueName));
    if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;

    constexpr ULONG kFixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const auto dataBytes = static_cast<ULONG>(value->data.size());
    *resultLength = kFixed + dataBytes;
    if (length < kFixed || keyValueInformation == nullptr) return STATUS_BUFFER_TOO_SMALL;

    // Value-initialized, so TitleIndex reaches the caller as zero.
    KEY_VALUE_PARTIAL_INFORMATION header{};
    header.Type = value->type;
    header.DataLength = dataBytes;
    auto* out = static_cast<unsigned char*>(keyValueInformation);
    std::memcpy(out, &header, kFixed);
    // This check comes before any data byte is copied, so a short buffer never receives part of a
    // value.
    if (length - kFixed < dataBytes) return STATUS_BUFFER_OVERFLOW;
    // The copy is skipped for an empty value, so data() is never read when there are no bytes.
    if (dataBytes != 0) std::memcpy(out + kFixed, value->data.data(), dataBytes);
    return STATUS_SUCCESS;
}

// A null data pointer is accepted only with size 0, and it then stores an empty value of the given
// type.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize) {
    platform::RequirePassive("ZwSetValueKey");
    // Parameters are checked before the handle, so a bad handle with null data and a nonzero size
    // still gives INVALID_PARAMETER.
    if (data == nullptr && dataSize != 0) return STATUS_INVALID_PARAMETER;
    Registry& registry = Registry::Current();
    RegistryKey* key = nullptr;
    const NTSTATUS status = platform::KeyFor(registry, keyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    const auto* bytes = static_cast<const BYTE*>(data);
    return registry.SetValue(*key, platform::ValueNameOf(valueName), type,
                             std::span<const BYTE>(bytes, bytes == nullptr ? 0 : dataSize));
}

// Needs KEY_SET_VALUE, like setting a value; the registry's status for a missing value,
// NAME_NOT_FOUND, is returned as is.
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    platform::RequirePassive("ZwDeleteValueKey");
    Registry& registry = Registry::Current();
    RegistryKey* key = nullptr;
    const NTSTATUS status = platform::KeyFor(registry, keyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    return registry.DeleteValue(*key, platform::ValueNameOf(valueName));
}

NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING guidString) {
    const std::u16string text = platform::Utf8ToUtf16(platform::GuidToRegistryString(guid));
    // One extra WCHAR is allocated for the terminator: 38 characters give Length 76 and
    // MaximumLength 78, and the memcpy copies c_str() including its terminating zero.
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer =
        static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, platform::kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(buffer, text.c_str(), bytes);
    guidString->Buffer = buffer;
    guidString->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    guidString->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Fields are zeroed after the free, so a second call sees a null Buffer and frees nothing.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
    if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, platform::kStringTag);
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
}
