// COM in a process: a class found through HKEY_CLASSES_ROOT, its server loaded once and
// freed when it allows, the errors Windows gives, apartments, GUIDs and their strings.
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry/win_registry.h"
#include "platform/win32/user_process_test_fixture.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// A small in-process server: one class whose objects answer IUnknown and ITicker.
constexpr CLSID CLSID_Ticker = GuidLiteral("{5C1D7A10-2B44-4F63-9A0E-61D2C3B4A501}");
constexpr IID IID_ITicker = GuidLiteral("{5C1D7A10-2B44-4F63-9A0E-61D2C3B4A502}");

struct ITicker : IUnknown {
    virtual LONG Tick() = 0;  // slot 3
};

// The server's module state: live objects and locks, what DllCanUnloadNow counts.
struct TickerServer {
    // TickerCanUnloadNow answers S_OK only when both counts are zero.
    LONG objects = 0;
    LONG locks = 0;
    // Records each entry point in call order; the tests compare the whole sequence.
    std::vector<std::string> log;
};
// Points at the running fixture's server_, set in its constructor and cleared in its destructor.
// The free entry points reach their state only through it.
TickerServer* gServer = nullptr;

class Ticker final : public ITicker {
  public:
    // Counted as live until the last Release, which is what lets DllCanUnloadNow refuse.
    Ticker() { ++gServer->objects; }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid != IID_IUnknown && iid != IID_ITicker) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<ITicker*>(this);
        // Hands out a counted reference, which the caller must Release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        // The last Release uncounts the object before deleting it.
        if (left == 0) {
            --gServer->objects;
            delete this;
        }
        return left;
    }
    LONG Tick() override { return ++ticks_; }

  private:
    // Starts at zero; CreateInstance's AddRef and Release around QueryInterface leave the caller
    // holding exactly one reference.
    ULONG references_ = 0;
    LONG ticks_ = 0;
};

class TickerFactory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid != IID_IUnknown && iid != IID_IClassFactory) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IClassFactory*>(this);
        // No AddRef, since the factory's counts never change.
        return S_OK;
    }
    // Fixed answers: Release never deletes, since gFactory is a static object.
    ULONG AddRef() override { return 2; }  // lives with the module
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        // Aggregation is refused.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* ticker = new Ticker;
        ticker->AddRef();
        // On success the count goes 1 to 2, and the Release below leaves 1 for the caller. On
        // failure the Release drops it to 0 and deletes the object, so `objects` comes back down.
        const HRESULT hr = ticker->QueryInterface(iid, object);
        ticker->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        // TRUE adds a lock and FALSE removes one; any lock held makes DllCanUnloadNow answer
        // S_FALSE.
        gServer->locks += lock ? 1 : -1;
        return S_OK;
    }
};
TickerFactory gFactory;

HRESULT TickerGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    // Logged before the class check, so every lookup shows, even a failing one.
    gServer->log.push_back("DllGetClassObject");
    if (clsid != CLSID_Ticker) return CLASS_E_CLASSNOTAVAILABLE;
    return gFactory.QueryInterface(iid, object);
}
HRESULT TickerCanUnloadNow() {
    gServer->log.push_back("DllCanUnloadNow");
    return gServer->objects == 0 && gServer->locks == 0 ? S_OK : S_FALSE;
}
// Attach and detach are logged by name; any other reason shows as "thread".
BOOL TickerDllMain(HINSTANCE, DWORD reason, LPVOID) {
    gServer->log.push_back(reason == DLL_PROCESS_ATTACH   ? "attach"
                           : reason == DLL_PROCESS_DETACH ? "detach"
                                                          : "thread");
    return TRUE;
}

UserLibrary TickerLibrary() {
    // There are only two exports, so registration entry points such as DllRegisterServer cannot be
    // found.
    return {.exports = {{"DllGetClassObject", reinterpret_cast<FARPROC>(&TickerGetClassObject)},
                        {"DllCanUnloadNow", reinterpret_cast<FARPROC>(&TickerCanUnloadNow)}},
            .dllMain = &TickerDllMain};
}

// Registers the ticker class under `root` ("SOFTWARE\Classes" of a hive) as its DLL's
// installation would.
void RegisterTicker(HKEY hive, const std::string& classes, const char* dll, const char* model) {
    HKEY key = nullptr;
    // Builds `classes`\CLSID\{…}\InprocServer32, the key CoGetClassObject looks for through
    // HKEY_CLASSES_ROOT.
    const std::string path =
        classes + "\\CLSID\\" + GuidToRegistryString(CLSID_Ticker) + "\\InprocServer32";
    // A failing ASSERT here returns from this helper only; the test goes on.
    ASSERT_EQ(
        RegCreateKeyExA(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // The size includes the terminator.
    RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll),
                   static_cast<DWORD>(std::strlen(dll) + 1));
    // A null model leaves no ThreadingModel value, which ComServersOf then reports as empty.
    if (model != nullptr) {
        RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model),
                       static_cast<DWORD>(std::strlen(model) + 1));
    }
    RegCloseKey(key);
}

class ComTest : public testing::UserProcessTest {
  protected:
    ComTest() {
        // Set before any library call, so the entry points find this test's server.
        gServer = &server_;
        // A registration naming ticker.dll, whether or not it has a directory, loads this library,
        // as the first two tests show.
        machine_.images().AddLibrary("ticker.dll", TickerLibrary());
    }
    ~ComTest() override { gServer = nullptr; }

    TickerServer server_;
};

TEST_F(ComTest, AClassIsFoundThroughTheRegistryAndItsServerLoadedOnceAndFreedWhenItAllows) {
    In([&] {
        // Registered for the machine, the class is found through HKEY_CLASSES_ROOT's merged view.
        RegisterTicker(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes",
                       "C:\\Program Files\\Ticker\\ticker.dll", "Apartment");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        ITicker* first = nullptr;
        ITicker* second = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_Ticker, nullptr, CLSCTX_INPROC_SERVER, IID_ITicker,
                                   reinterpret_cast<void**>(&first)),
                  S_OK);
        // CLSCTX_ALL includes the in-process bit, so it finds the same class.
        ASSERT_EQ(CoCreateInstance(CLSID_Ticker, nullptr, CLSCTX_ALL, IID_ITicker,
                                   reinterpret_cast<void**>(&second)),
                  S_OK);
        EXPECT_EQ(first->Tick(), 1);
        EXPECT_EQ(first->Tick(), 2);
        EXPECT_EQ(second->Tick(), 1);  // objects of their own, from one server
        // Two objects, but one server load.
        const std::vector<LoadedComServer> servers = ComServersOf(process_);
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].path, "C:\\Program Files\\Ticker\\ticker.dll");
        EXPECT_EQ(servers[0].threadingModel, "Apartment");

        // Asked while objects live, the server stays; once they are gone, it goes.
        first->Release();
        CoFreeUnusedLibraries();
        EXPECT_EQ(ComServersOf(process_).size(), 1u);
        second->Release();
        // No objects and no locks are left: S_OK, and the server is freed with its detach.
        CoFreeUnusedLibraries();
        EXPECT_TRUE(ComServersOf(process_).empty());
        // No servers are left, so the last CoUninitialize frees nothing.
        CoUninitialize();
    });
    // One attach; one DllGetClassObject for each CoCreateInstance; one DllCanUnloadNow for each
    // CoFreeUnusedLibraries; and the detach from the second of those.
    EXPECT_EQ(server_.log,
              (std::vector<std::string>{"attach", "DllGetClassObject", "DllGetClassObject",
                                        "DllCanUnloadNow", "DllCanUnloadNow", "detach"}));
}

TEST_F(ComTest, ServersGoWithTheLastUninitializeWithoutBeingAsked) {
    In([&] {
        RegisterTicker(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", "ticker.dll", nullptr);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The count goes to 2, so two CoUninitialize calls are needed; the refused apartment
        // change below adds none.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        IClassFactory* factory = nullptr;
        // The factory is not released: it lives with the module.
        ASSERT_EQ(CoGetClassObject(CLSID_Ticker, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  S_OK);
        // With a lock, DllCanUnloadNow answers S_FALSE even though no objects exist.
        factory->LockServer(TRUE);
        CoFreeUnusedLibraries();  // locked: stays
        EXPECT_EQ(ComServersOf(process_).size(), 1u);
        // No ThreadingModel was registered.
        EXPECT_EQ(ComServersOf(process_)[0].threadingModel, "");
        CoUninitialize();
        EXPECT_EQ(ComServersOf(process_).size(), 1u);  // initialized once more
        // The last balancing call frees the server without asking DllCanUnloadNow, despite the
        // lock.
        CoUninitialize();
        EXPECT_TRUE(ComServersOf(process_).empty());
        // Not initialized any more.
        void* object = &factory;
        // `object` starts non-null, so the check after the call proves it was cleared.
        EXPECT_EQ(
            CoCreateInstance(CLSID_Ticker, nullptr, CLSCTX_INPROC_SERVER, IID_ITicker, &object),
            CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
    });
    // Only CoFreeUnusedLibraries asks DllCanUnloadNow: a single call, with detach from the final
    // CoUninitialize.
    EXPECT_EQ(server_.log, (std::vector<std::string>{"attach", "DllGetClassObject",
                                                     "DllCanUnloadNow", "detach"}));
}

TEST_F(ComTest, WhatAClassLookupGivesWhenSomethingIsMissing) {
    const CLSID unknown = GuidLiteral("{00000000-1111-2222-3333-444444444444}");
    // Each case runs on a machine of its own, so one case's registrations never reach another.
    const struct {
        const char* what;
        std::function<void()> arrange;
        CLSID clsid;
        DWORD context;
        HRESULT expected;
    } cases[] = {
        {"no class key", [] {}, unknown, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"a class key without InprocServer32",
         [] {
             // Creates only the class key, with no InprocServer32 beneath it.
             HKEY key = nullptr;
             RegCreateKeyExA(HKEY_CLASSES_ROOT,
                             ("CLSID\\" + GuidToRegistryString(CLSID_Ticker)).c_str(), 0, nullptr,
                             0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
             RegCloseKey(key);
         },
         CLSID_Ticker, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"only a local server asked for",
         [] { RegisterTicker(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", "ticker.dll", "Both"); },
         CLSID_Ticker, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
        {"a server DLL the machine has not",
         [] { RegisterTicker(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", "gone.dll", "Both"); },
         CLSID_Ticker, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
        {"a DLL that is no COM server",
         [] { RegisterTicker(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", "ksuser.dll", "Both"); },
         CLSID_Ticker, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        // Only ticker.dll is added to the images here, so "gone.dll" cannot be loaded.
        machine.images().AddLibrary("ticker.dll", TickerLibrary());
        Process& process = machine.NewProcess("client.exe");
        const RunOutcome outcome = machine.RunIn(process, [&] {
            c.arrange();
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // Points at itself, so it is non-null until CoCreateInstance clears it.
            void* object = &object;
            EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_ITicker, &object),
                      c.expected);
            EXPECT_EQ(object, nullptr);
            CoUninitialize();
        });
        // Checks that the run in the process ended well.
        EXPECT_TRUE(outcome.Ok()) << outcome;
    }
}

TEST_F(ComTest, TheUsersClassesComeBeforeTheMachinesAndAStandardUserCannotWriteTheMachines) {
    // A standard, non-elevated process.
    Process& standard = machine_.NewProcess("standard.exe", ProcessOptions{.elevated = false});
    InProcess(standard, [&] {
        // HKEY_CLASSES_ROOT writes a new key to the machine's classes: refused.
        HKEY key = nullptr;
        // A write through HKEY_CLASSES_ROOT is refused for this process.
        EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{X}", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_ACCESS_DENIED);
        // Registered for the user alone, the class is found for the user.
        RegisterTicker(HKEY_CURRENT_USER, "Software\\Classes", "ticker.dll", "Free");
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ITicker* ticker = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_Ticker, nullptr, CLSCTX_INPROC_SERVER, IID_ITicker,
                                   reinterpret_cast<void**>(&ticker)),
                  S_OK);
        ticker->Release();
        // The model comes from the user's registration.
        EXPECT_EQ(ComServersOf(standard)[0].threadingModel, "Free");
        CoUninitialize();
    });
    In([&] {
        // The machine's registration names another server; the user's still wins for
        // its user, and only the machine's exists for a user without classes.
        RegisterTicker(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", "machine.dll", "Apartment");
        char server[64] = {};
        DWORD size = sizeof server;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(
                      HKEY_CLASSES_ROOT,
                      ("CLSID\\" + GuidToRegistryString(CLSID_Ticker) + "\\InprocServer32").c_str(),
                      0, KEY_READ, &key),
                  ERROR_SUCCESS);
        // The default value is read into a 64-byte buffer, terminator included.
        RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE*>(server), &size);
        RegCloseKey(key);
        EXPECT_STREQ(server, "ticker.dll");  // the same user: its own classes first
    });
}

TEST_F(ComTest, GuidsComeFromTheMachinesSeedAndReadBackFromTheirStrings) {
    // Each seed gets a new machine, so sequences are compared from their start.
    auto guidsOf = [](std::uint64_t seed) {
        Machine machine(MachineOptions{.uuidSeed = seed});
        Process& process = machine.NewProcess("guids.exe");
        std::vector<GUID> guids(3);
        const RunOutcome outcome = machine.RunIn(process, [&] {
            for (GUID& guid : guids) EXPECT_EQ(CoCreateGuid(&guid), S_OK);
        });
        EXPECT_TRUE(outcome.Ok()) << outcome;
        return guids;
    };
    const std::vector<GUID> first = guidsOf(1);
    // The same seed gives the same three GUIDs, and another seed gives others.
    EXPECT_EQ(guidsOf(1), first);
    EXPECT_NE(guidsOf(2), first);
    // Successive GUIDs within one run differ.
    EXPECT_NE(first[0], first[1]);
    for (const GUID& guid : first) {
        EXPECT_EQ(guid.Data3 >> 12, 4);         // version 4: random
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);  // the RFC 4122 variant
    }

    In([&] {
        // 38 characters plus a terminator.
        WCHAR text[39] = {};
        EXPECT_EQ(StringFromGUID2(CLSID_Ticker, text, 38), 0);  // no room for the terminator
        ASSERT_EQ(StringFromGUID2(CLSID_Ticker, text, 39), 39);
        EXPECT_EQ(Utf16ToUtf8(text), "{5C1D7A10-2B44-4F63-9A0E-61D2C3B4A501}");
        CLSID parsed{};
        EXPECT_EQ(CLSIDFromString(text, &parsed), S_OK);
        EXPECT_EQ(parsed, CLSID_Ticker);
        // Refused: the unbraced form, a short braced one, a ProgID, and the empty string.
        for (const char16_t* bad :
             {u"5C1D7A10-2B44-4F63-9A0E-61D2C3B4A501", u"{5C1D7A10}", u"Ticker.Ticker.1", u""}) {
            EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING);
        }

        // The task allocator is the process heap's.
        const std::uint64_t before = HeapsOf(process_).ProcessHeap().Counters().blocksInUse;
        void* block = CoTaskMemAlloc(24);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(HeapsOf(process_).ProcessHeap().Counters().blocksInUse, before + 1);
        CoTaskMemFree(block);
        // Freeing null leaves the count as it was.
        CoTaskMemFree(nullptr);
        EXPECT_EQ(HeapsOf(process_).ProcessHeap().Counters().blocksInUse, before);
    });
}

}  // namespace
}  // namespace platform
