// User-mode libraries: a process loads one of the machine's libraries (ImageTable) by
// file name and takes its exports by name with GetProcAddress (version.h). What a
// process loaded, and what its libraries keep in their statics, is its own and goes
// when the process ends.
#pragma once

#include <memory>

#include "platform/win32/process.h"
#include "platform/win32/version.h"
#include "platform/win32/win32_types.h"

// The library of that file name (a path is reduced to its file name), its load count
// raised by one; null with ERROR_MOD_NOT_FOUND when the machine has none.
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
// Lowers the load count; the process lets the library go at zero. FALSE with
// ERROR_INVALID_HANDLE for a module the process has not loaded.
BOOL FreeLibrary(HMODULE module);

namespace platform {
// The export `name` of a library the calling process loaded; null with
// ERROR_INVALID_HANDLE for a module it has not loaded, ERROR_PROC_NOT_FOUND for a
// missing export.
FARPROC LoadedLibraryExport(HMODULE module, const char* name);

std::shared_ptr<void>& ProcessLibraryStatic(const void* key);

// A static of a user-mode library, named by the address of `key`: value-initialised in
// each process at first use, kept until that process ends.
template <typename T>
T& ProcessStatic(const void* key) {
    std::shared_ptr<void>& slot = ProcessLibraryStatic(key);
    if (slot == nullptr) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
}
}  // namespace platform
