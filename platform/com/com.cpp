/*
 * Puts the COM client calls on top of the platform's registry and library loader. Each thread's
 * ThreadContext keeps its initialization count and apartment, and ComProcess keeps the per-process
 * count of initialized threads and the loaded servers. CoCreateInstance goes through
 * CoGetClassObject, which reads the class's InprocServer32 key under HKEY_CLASSES_ROOT, loads the
 * DLL through LoadServer once per path compared without case, and calls its DllGetClassObject.
 * FreeServers releases servers when DllCanUnloadNow allows it (CoFreeUnusedLibraries), or
 * unconditionally when the process's last initialized thread uninitializes.
 */
#include "platform/com/com.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "platform/core/utf16.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/registry/win_registry.h"
#include "platform/win32/heap.h"
#include "platform/win32/library.h"

namespace platform {
namespace {

// What COM keeps for a process: its initialized threads and the servers it loaded.
struct ComProcess {
    // Counts threads with a live CoInitializeEx; when CoUninitialize brings it to zero, every
    // server is freed.
    std::uint32_t initializedThreads = 0;
    // LoadServer hands out pointers into this vector, which hold only until it next grows or loses
    // an element.
    std::vector<LoadedComServer> servers;  // in load order
};

// The key of each process's COM state among its statics.
constexpr char kComKey = 0;

ComProcess& ComOf(Process& process) {
    return ProcessStaticOf<ComProcess>(process, &kComKey);
}

ThreadContext& Thread() {
    return Kernel::Current().CurrentThread();
}

// Goes through unsigned char, so bytes above 127 are valid arguments to tolower.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A string value of `key`'s subkey `path` ("" for the default value); empty when
// missing or not a string.
std::string ReadString(HKEY key, const std::string& path, const char* name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(key, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return {};
    char text[260] = {};
    // One byte short of the buffer, so a value that fills the query still has a zero after it.
    // strnlen then cuts at the first terminator: "ticker.dll" with size 11 gives 10 characters.
    DWORD size = sizeof text - 1;
    DWORD type = REG_NONE;
    const LSTATUS status =
        RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(opened);
    // A value of another type, such as REG_DWORD, reads as empty, just like a missing one.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    return std::string(text, strnlen(text, size));
}

bool KeyExists(const std::string& path) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(opened);
    return true;
}

// The server of `path` in the calling process, loaded on first use.
HRESULT LoadServer(const std::string& path, const std::string& threadingModel,
                   LoadedComServer** server) {
    ComProcess& com = ComOf(CurrentProcess());
    for (LoadedComServer& loaded : com.servers) {
        // "C:\X\Ticker.dll" and "c:\x\ticker.dll" share one load.
        if (Lower(loaded.path) == Lower(path)) {
            // The model of the latest class found wins.
            loaded.threadingModel = threadingModel;
            *server = &loaded;
            return S_OK;
        }
    }
    // Only the first load of a path reaches LoadLibraryA, and so DllMain's attach.
    const HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return CO_E_DLLNOTFOUND;
    com.servers.push_back({path, threadingModel, module});
    *server = &com.servers.back();
    return S_OK;
}

void FreeServers(ComProcess& com, bool onlyUnused) {
    // A copy: a server's DllMain may call back into COM while it goes.
    std::vector<LoadedComServer> servers = com.servers;
    for (const LoadedComServer& server : servers) {
        if (onlyUnused) {
            auto canUnload = reinterpret_cast<DllCanUnloadNowEntry>(
                GetProcAddress(server.module, "DllCanUnloadNow"));
            if (canUnload == nullptr || canUnload() != S_OK) continue;
        }
        // Removed from the list before FreeLibrary, so COM calls from DllMain's detach no longer
        // see it.
        std::erase_if(com.servers,
                      [&](const LoadedComServer& kept) { return kept.module == server.module; });
        FreeLibrary(server.module);
    }
}

}  // namespace

// A copy, so callers can keep it across later loads and frees.
std::vector<LoadedComServer> ComServersOf(Process& process) {
    return ComOf(process).servers;
}

}  // namespace platform

using platform::ComOf;
using platform::CurrentProcess;

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    platform::ThreadContext& thread = platform::Thread();
    // Only the apartment-threaded bit counts, and COINIT_MULTITHREADED is 0, so any other flags
    // are ignored.
    const DWORD apartment = coInit & COINIT_APARTMENTTHREADED;
    if (thread.comInitializations > 0) {
        // A different apartment is refused and not counted, so it needs no CoUninitialize.
        if (thread.comApartment != apartment) return RPC_E_CHANGED_MODE;
        ++thread.comInitializations;
        return S_FALSE;
    }
    thread.comInitializations = 1;
    thread.comApartment = apartment;
    ++ComOf(CurrentProcess()).initializedThreads;
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    platform::ThreadContext& thread = platform::Thread();
    // A call on a thread that is not initialized is ignored. Only the call that balances the first
    // CoInitializeEx ends the thread's COM.
    if (thread.comInitializations == 0 || --thread.comInitializations > 0) return;
    platform::ComProcess& com = ComOf(CurrentProcess());
    if (--com.initializedThreads == 0) platform::FreeServers(com, /*onlyUnused=*/false);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    // Checked before the registry, so an uninitialized thread never loads a server.
    if (platform::Thread().comInitializations == 0) return CO_E_NOTINITIALIZED;
    // Only the in-process bit matters: CLSCTX_ALL includes it, and CLSCTX_LOCAL_SERVER alone is
    // refused.
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    const std::string classKey = "CLSID\\" + platform::GuidToRegistryString(clsid);
    if (!platform::KeyExists(classKey + "\\InprocServer32")) return REGDB_E_CLASSNOTREG;
    const std::string server =
        platform::ReadString(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "");
    // A key whose default value is missing or empty counts as unregistered.
    if (server.empty()) return REGDB_E_CLASSNOTREG;
    const std::string model =
        platform::ReadString(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel");
    platform::LoadedComServer* loaded = nullptr;
    const HRESULT hr = platform::LoadServer(server, model, &loaded);
    if (FAILED(hr)) return hr;
    auto getClassObject = reinterpret_cast<DllGetClassObjectEntry>(
        GetProcAddress(loaded->module, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    // The DLL's answer is passed on unchanged.
    return getClassObject(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
    // E_POINTER here, while CoGetClassObject answers E_INVALIDARG for the same case.
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    const HRESULT got = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                         reinterpret_cast<void**>(&factory));
    if (FAILED(got)) return got;
    const HRESULT created = factory->CreateInstance(outer, iid, object);
    // Released whatever CreateInstance answered; the caller keeps only the new object's reference.
    factory->Release();
    return created;
}

void CoFreeUnusedLibraries() {
    platform::FreeServers(ComOf(CurrentProcess()), /*onlyUnused=*/true);
}

HRESULT CoCreateGuid(GUID* guid) {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = platform::Kernel::Current().CreateUuid();
    return S_OK;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) {
    // Blocks come from the process heap, so they show in its counters.
    return HeapAlloc(GetProcessHeap(), 0, bytes);
}

void CoTaskMemFree(LPVOID block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars) {
    const std::u16string wide = platform::Utf8ToUtf16(platform::GuidToRegistryString(guid));
    // The 38 characters of the braced form plus a terminator give 39.
    const int needed = static_cast<int>(wide.size()) + 1;
    if (text == nullptr || chars < needed) return 0;
    std::copy(wide.begin(), wide.end(), text);
    text[wide.size()] = u'\0';
    return needed;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
    const std::string narrow = platform::Utf16ToUtf8(text);
    const std::optional<GUID> parsed = platform::ParseGuid(narrow);
    // Only the braced form is a class id's string.
    if (!parsed || narrow.size() != 38) return CO_E_CLASSSTRING;
    *clsid = *parsed;
    return S_OK;
}
