// The kernel view of the registry: Zw* routines on kernel paths
// ("\Registry\Machine\SYSTEM\...", "\Registry\User\<sid>\...") and key handles, with
// the information structures laid out as Windows lays them out and the buffer rules
// Windows applies to them. Kernel code sees the registry as it is: there is no
// 32-bit redirection here.
//
// All routines run at PASSIVE_LEVEL (the verifier stops a call above it) and act on
// the current machine's registry.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/guid.h"
#include "platform/core/object_attributes.h"
#include "platform/core/status.h"
#include "platform/core/utf16.h"
#include "platform/object/system_thread.h"
#include "platform/registry/registry_types.h"

enum KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
};

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // the key's own name, not terminated
};
using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;  // bytes
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

// Opens an existing key. STATUS_OBJECT_NAME_NOT_FOUND when a key of the path is
// missing; STATUS_OBJECT_PATH_SYNTAX_BAD for a relative name without a root handle
// (or an absolute one with it); STATUS_INVALID_HANDLE for a root that is not open.
[[nodiscard]] NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess,
                                 POBJECT_ATTRIBUTES objectAttributes);
// Opens the key, or creates it when only its last name is missing (the keys above it
// must exist: STATUS_OBJECT_NAME_NOT_FOUND otherwise). `disposition` (optional)
// receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
[[nodiscard]] NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess,
                                   POBJECT_ATTRIBUTES objectAttributes, ULONG titleIndex,
                                   PUNICODE_STRING keyClass, ULONG createOptions,
                                   ULONG* disposition);
// KeyBasicInformation only (others: STATUS_INVALID_PARAMETER). A buffer smaller
// than the fixed part gives STATUS_BUFFER_TOO_SMALL; one that holds the fixed part
// but not the whole name gives STATUS_BUFFER_OVERFLOW with the fixed part and as
// much of the name as fits. `resultLength` is the size the whole answer needs.
[[nodiscard]] NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS keyInformationClass,
                                  PVOID keyInformation, ULONG length, ULONG* resultLength);
// KeyValuePartialInformation only. STATUS_OBJECT_NAME_NOT_FOUND for a missing value;
// STATUS_BUFFER_TOO_SMALL below the fixed part; STATUS_BUFFER_OVERFLOW (the fixed
// part written, no data) below the whole; `resultLength` as for ZwQueryKey.
[[nodiscard]] NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                                       KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                                       PVOID keyValueInformation, ULONG length,
                                       ULONG* resultLength);
// A null or empty name is the key's default value.
[[nodiscard]] NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex,
                                     ULONG type, PVOID data, ULONG dataSize);
[[nodiscard]] NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);
// ZwClose (platform/object/system_thread.h) closes key handles too: the machine
// hands the kernel the registry's closer.

// "{6994AD04-93EF-11D0-A3CC-00A0C9223196}" in a buffer from paged pool, terminated;
// the caller frees it with RtlFreeUnicodeString. STATUS_NO_MEMORY when the pool
// has none.
[[nodiscard]] NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING guidString);
// Frees a string that a kernel routine allocated, and empties it.
void RtlFreeUnicodeString(PUNICODE_STRING string);

namespace platform {

// Opens (or with `create`, creates with every missing key above it) the key at a
// full kernel path and gives a handle that ZwClose closes: for the kernel's own
// opens, such as a device's registry keys, where no OBJECT_ATTRIBUTES are at hand.
[[nodiscard]] NTSTATUS OpenRegistryKeyByPath(std::u16string_view kernelPath,
                                             ACCESS_MASK desiredAccess, bool create,
                                             HANDLE* keyHandle, ULONG* disposition = nullptr);

}  // namespace platform
