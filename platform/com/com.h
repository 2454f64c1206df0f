// COM as an in-process client and server see it: apartments per thread, class objects
// of in-process servers found through the registry, the task allocator, GUIDs.
//
// A class is found as Windows finds it: HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32
// (the merged view, with the 32-bit redirection of a 32-bit process), whose default
// value names the server DLL: an image of the machine's image table, loaded into the
// calling process with LoadLibrary (its DllMain hears of it) once, however many objects
// it serves, and asked by its DllGetClassObject for the class object. "ThreadingModel"
// is read and kept with the loaded class; the caller gets the object itself whatever its
// apartment, since calls are not marshalled between apartments here.
//
// Life cycle: a thread calls CoInitializeEx before any other call (CO_E_NOTINITIALIZED
// otherwise; no thread is put in the multithreaded apartment implicitly) and
// CoUninitialize as often. CoFreeUnusedLibraries frees each server whose
// DllCanUnloadNow answers S_OK; when the last initialized thread of the process
// uninitializes, every server is freed without being asked, as Windows does.
#pragma once

#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/win32/win32_types.h"

using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;

// CoInitializeEx's apartment flags.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);

// The exports COM and RegSvr32 take from an in-process server.
using DllGetClassObjectEntry = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowEntry = HRESULT (*)();
using DllRegisterServerEntry = HRESULT (*)();

// S_OK for the thread's first call, S_FALSE for another of the same apartment (each
// needs its CoUninitialize), RPC_E_CHANGED_MODE for another apartment.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();

// The class object of `clsid`, asked for by `iid`. REGDB_E_CLASSNOTREG when no
// in-process server is registered for it (or the context asks for none),
// CO_E_DLLNOTFOUND when its DLL cannot be loaded, CO_E_ERRORINDLL when it has no
// DllGetClassObject; otherwise what DllGetClassObject answers.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID iid,
                         void** object);
// A new object of `clsid` through its class object's CreateInstance.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Frees every server DLL of the process whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// A new GUID from the machine's seeded generator.
HRESULT CoCreateGuid(GUID* guid);

// The task allocator: blocks of the process heap.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(LPVOID block);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its terminator; gives the
// characters written with the terminator (39), or 0 when `chars` is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars);
// Parses the braced form; CO_E_CLASSSTRING for anything else (ProgIDs are not offered).
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);

namespace platform {

class Process;

// A server DLL COM has loaded into a process, and the classes it was asked for.
struct LoadedComServer {
    std::string path;            // the InprocServer32 default value
    std::string threadingModel;  // of the last class found there; empty when none
    HMODULE module = nullptr;
};
// The servers COM holds in `process`, in load order.
std::vector<LoadedComServer> ComServersOf(Process& process);

}  // namespace platform
