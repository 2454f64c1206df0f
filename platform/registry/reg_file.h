// The .reg text form of the registry ("Windows Registry Editor Version 5.00"), as
// the registry editor exports and imports it: a [key] section per key, in tree order
// with subkeys by name, and one line per value in the order the key holds them:
//
//   "name"="text"           REG_SZ holding text with one terminator
//   @=...                   the key's default value
//   "name"=dword:0000000a   REG_DWORD of 4 bytes
//   "name"=hex:01,02        REG_BINARY
//   "name"=hex(T):..        any other type T (hex(2) REG_EXPAND_SZ, hex(7)
//                           REG_MULTI_SZ, hex(b) REG_QWORD, hex(0) REG_NONE), and
//                           REG_SZ or REG_DWORD data the forms above cannot carry
//
// Names and text escape \ and " with a backslash; hex lists continue on the next
// line after a backslash once a line reaches 76 columns, the continuation indented
// by two spaces. Lines end in CR LF. The exported text is UTF-8; the importer also
// takes the UTF-16LE file the registry editor writes (with its byte-order mark).
//
// Export, import and export again gives the same text byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace platform {

// The key's name in .reg form: "HKEY_LOCAL_MACHINE\SOFTWARE\Brenlo", "HKEY_USERS\...".
std::string RegFileKeyName(const RegistryKey& key);

// The key named in .reg form (HKEY_LOCAL_MACHINE or HKLM, HKEY_USERS or HKU,
// HKEY_CURRENT_USER or HKCU for the caller's hive, HKEY_CLASSES_ROOT or HKCR) or as
// a kernel path ("\Registry\Machine\..."). Null, with the reason in `error`, when
// there is no such key.
std::shared_ptr<RegistryKey> FindRegistryKeyByName(Registry& registry, std::string_view name,
                                                   std::string* error);

// The whole registry: HKEY_LOCAL_MACHINE and HKEY_USERS with all below them.
std::string ExportRegFile(Registry& registry);
// One key (not the REGISTRY root) and all below it.
std::string ExportRegFile(const RegistryKey& key);

struct RegImportError {
    int line = 0;  // 1-based; the first line of a continued value
    std::string message;
};

// Reads a .reg file into `registry`: creates the keys of its sections and sets their
// values; "[-key]" deletes a key with all below it and "name"=- deletes a value.
// The whole text is checked first: on a bad line nothing is changed and the first
// error is returned.
std::optional<RegImportError> ImportRegFile(Registry& registry, std::string_view text);

}  // namespace platform
