/*
 * Loads the machine's libraries into the calling process by file name and keeps each in the
 * process's Libraries map, keyed by the library object's address, which also serves as its
 * HMODULE. A first load takes a load order from a per-process counter and calls DllMain with
 * attach; later loads only raise the count, and FreeLibrary detaches the library when the count
 * reaches zero. The start and end of a thread, and the end of the process, reach the libraries
 * through InLoadOrder, which copies and sorts the map so DllMain may load and free libraries
 * meanwhile. Per-process statics sit in LibraryStatics, keyed by address.
 */
#include "platform/win32/library.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/utf16.h"
#include "platform/object/object_manager.h"
#include "platform/win32/last_error.h"

using platform::CurrentProcess;

namespace platform {
namespace {

// The key of each process's count of library loads among its statics.
constexpr char kLoadCounterKey = 0;

// The entry's library pointer holds the UserLibrary that LoadLibraryA stored from the image table.
const UserLibrary& LibraryOf(const Process::LoadedLibrary& loaded) {
    return *static_cast<const UserLibrary*>(loaded.library.get());
}

BOOL CallDllMain(const void* module, const Process::LoadedLibrary& loaded, DWORD reason,
                 LPVOID reserved) {
    const DllEntry entry = LibraryOf(loaded).dllMain;
    // A library with no DllMain has every call answered TRUE, so its attach never fails.
    if (entry == nullptr) return TRUE;
    return entry(reinterpret_cast<HINSTANCE>(const_cast<void*>(module)), reason, reserved);
}

}  // namespace
}  // namespace platform

HMODULE LoadLibraryA(LPCSTR fileName) {
    platform::ImageTable* table = platform::ImageTable::Current();
    std::shared_ptr<platform::UserLibrary> library =
        fileName != nullptr && table != nullptr ? table->FindLibrary(fileName) : nullptr;
    if (library == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    platform::Process& process = CurrentProcess();
    auto& libraries = process.Libraries();
    const void* const module = library.get();
    // The handle is the loaded library's own address, as a module's base address is.
    const auto handle = reinterpret_cast<HMODULE>(const_cast<void*>(module));
    // A repeat load only raises the count, so DllMain hears attach once per process.
    if (auto it = libraries.find(module); it != libraries.end()) {
        ++it->second.loads;
        return handle;
    }
    platform::Process::LoadedLibrary& loaded = libraries[module];
    loaded.library = library;
    loaded.loads = 1;
    // The counter is value-initialised to 0 on the process's first load, so that load gets 1.
    // Numbers are never reused, so a library loaded again after its last free ranks as newer and
    // is detached earlier at the end.
    loaded.loadOrder =
        ++platform::ProcessStaticOf<std::uint64_t>(process, &platform::kLoadCounterKey);
    // A copy: DllMain may load and free other libraries meanwhile.
    const platform::Process::LoadedLibrary entry = loaded;
    // A refused attach is told detach with reserved null and then erased, so the process holds
    // nothing of it.
    if (!platform::CallDllMain(module, entry, DLL_PROCESS_ATTACH, nullptr)) {
        (void)platform::CallDllMain(module, entry, DLL_PROCESS_DETACH, nullptr);
        libraries.erase(module);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return handle;
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) return LoadLibraryA(nullptr);
    return LoadLibraryA(platform::Utf16ToUtf8(fileName).c_str());
}

BOOL FreeLibrary(HMODULE module) {
    auto& libraries = CurrentProcess().Libraries();
    auto it = libraries.find(module);
    if (it == libraries.end()) return platform::FailWithError(ERROR_INVALID_HANDLE);
    if (--it->second.loads > 0) return TRUE;
    // Kept until DllMain has heard of it: the library stays alive through the copy.
    const platform::Process::LoadedLibrary entry = it->second;
    // Erased before DllMain runs, so a FreeLibrary or LoadLibraryA made from within DllMain finds
    // the library already gone.
    libraries.erase(it);
    (void)platform::CallDllMain(module, entry, DLL_PROCESS_DETACH, nullptr);
    return TRUE;
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    auto& libraries = CurrentProcess().Libraries();
    auto it = libraries.find(module);
    if (it == libraries.end()) return platform::FailWithError(ERROR_INVALID_HANDLE);
    it->second.threadCalls = false;
    return TRUE;
}

namespace platform {

FARPROC LoadedLibraryExport(HMODULE module, const char* name) {
    auto& libraries = CurrentProcess().Libraries();
    auto it = libraries.find(module);
    if (it == libraries.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const UserLibrary& library = LibraryOf(it->second);
    // A null name is treated as a missing export and gives ERROR_PROC_NOT_FOUND.
    auto entry = name != nullptr ? library.exports.find(name) : library.exports.end();
    if (entry == library.exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return entry->second;
}

// The map's operator[] makes an empty slot on first use; ProcessStatic fills it.
std::shared_ptr<void>& ProcessLibraryStatic(const void* key) {
    return CurrentProcess().LibraryStatics()[key];
}

namespace {

// The libraries `process` holds, in load order; copies, so DllMain may load and free.
std::vector<std::pair<const void*, Process::LoadedLibrary>> InLoadOrder(Process& process) {
    std::vector<std::pair<const void*, Process::LoadedLibrary>> loaded(process.Libraries().begin(),
                                                                       process.Libraries().end());
    std::sort(loaded.begin(), loaded.end(),
              [](const auto& a, const auto& b) { return a.second.loadOrder < b.second.loadOrder; });
    return loaded;
}

}  // namespace

void NotifyLibrariesOfThread(DWORD reason) {
    for (const auto& [module, loaded] : InLoadOrder(CurrentProcess())) {
        // threadCalls is read from the copy taken before any call, so a change made inside one
        // DllMain does not affect this loop.
        if (loaded.threadCalls) (void)CallDllMain(module, loaded, reason, nullptr);
    }
}

void DetachLibrariesAtEnd(Process& process) {
    auto loaded = InLoadOrder(process);
    // Non-null: the process is ending, as Windows tells DllMain.
    const auto ending = reinterpret_cast<LPVOID>(std::uintptr_t{1});
    // Walks the load order backwards, so the newest loaded library hears first.
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
        (void)CallDllMain(it->first, it->second, DLL_PROCESS_DETACH, ending);
    }
}

}  // namespace platform
