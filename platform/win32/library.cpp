#include "platform/win32/library.h"

#include <string>

#include "platform/core/utf16.h"
#include "platform/object/object_manager.h"
#include "platform/win32/last_error.h"

using platform::CurrentProcess;

HMODULE LoadLibraryA(LPCSTR fileName) {
    platform::ImageTable* table = platform::ImageTable::Current();
    std::shared_ptr<platform::UserLibrary> library =
        fileName != nullptr && table != nullptr ? table->FindLibrary(fileName) : nullptr;
    if (library == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    platform::Process::LoadedLibrary& loaded = CurrentProcess().Libraries()[library.get()];
    if (loaded.library == nullptr) loaded.library = library;
    ++loaded.loads;
    // The handle is the loaded library's own address, as a module's base address is.
    return reinterpret_cast<HMODULE>(const_cast<void*>(loaded.library.get()));
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) return LoadLibraryA(nullptr);
    return LoadLibraryA(platform::Utf16ToUtf8(fileName).c_str());
}

BOOL FreeLibrary(HMODULE module) {
    auto& libraries = CurrentProcess().Libraries();
    auto it = libraries.find(module);
    if (it == libraries.end()) return platform::FailWithError(ERROR_INVALID_HANDLE);
    if (--it->second.loads == 0) libraries.erase(it);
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
    const auto& library = *static_cast<const UserLibrary*>(it->second.library.get());
    auto entry = name != nullptr ? library.exports.find(name) : library.exports.end();
    if (entry == library.exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return entry->second;
}

std::shared_ptr<void>& ProcessLibraryStatic(const void* key) {
    return CurrentProcess().LibraryStatics()[key];
}

}  // namespace platform
