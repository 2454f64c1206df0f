// User-mode libraries: a process loads one of the machine's libraries (ImageTable) by
// file name and takes its exports by name with GetProcAddress (version.h). What a
// process loaded, and what its libraries keep in their statics, is its own and goes
// when the process ends.
#pragma once

#include <memory>

#include "platform/object/process.h"
#include "platform/win32/process.h"
#include "platform/win32/version.h"
#include "platform/win32/win32_types.h"

// The reasons DllMain is called for.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// The library of that file name (a path is reduced to its file name), its load count
// raised by one; null with ERROR_MOD_NOT_FOUND when the machine has none. The first load
// in a process calls its DllMain with DLL_PROCESS_ATTACH; when that answers FALSE the
// library hears DLL_PROCESS_DETACH, is let go, and the load fails with
// ERROR_DLL_INIT_FAILED.
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
// Lowers the load count; at zero the library hears DLL_PROCESS_DETACH (reserved null)
// and the process lets it go. FALSE with ERROR_INVALID_HANDLE for a module the process
// has not loaded.
BOOL FreeLibrary(HMODULE module);
// The library's DllMain hears no more of the process's threads starting and ending.
BOOL DisableThreadLibraryCalls(HMODULE module);

namespace platform {
// The export `name` of a library the calling process loaded; null with
// ERROR_INVALID_HANDLE for a module it has not loaded, ERROR_PROC_NOT_FOUND for a
// missing export.
FARPROC LoadedLibraryExport(HMODULE module, const char* name);

std::shared_ptr<void>& ProcessLibraryStatic(const void* key);

// Tells the DllMain of every library the calling process holds that its thread starts
// or ends (DLL_THREAD_ATTACH, DLL_THREAD_DETACH), unless the library turned that off.
void NotifyLibrariesOfThread(DWORD reason);
// The process is ending: every library it holds hears DLL_PROCESS_DETACH (reserved
// non-null), the newest loaded first.
void DetachLibrariesAtEnd(Process& process);

// The same static of a given process (what the system's own libraries keep for it, read
// from outside: its heaps, its timer periods).
template <typename T>
T& ProcessStaticOf(Process& process, const void* key) {
    std::shared_ptr<void>& slot = process.LibraryStatics()[key];
    if (slot == nullptr) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
}

// A static of a user-mode library, named by the address of `key`: value-initialised in
// each process at first use, kept until that process ends.
template <typename T>
T& ProcessStatic(const void* key) {
    std::shared_ptr<void>& slot = ProcessLibraryStatic(key);
    if (slot == nullptr) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
}
}  // namespace platform
