// A process: the owner of a handle table. Every simulated thread belongs to one (the
// kernel's threads to "System"); Win32 calls act on the running thread's process. A
// process can be waited on: it is signalled when it has ended.
//
// Life cycle: ObjectManager::NewProcess → threads run in it → End closes every handle
// it still holds (so drivers see cleanup and close) → the object lives on for whoever
// holds a handle or reads its exit code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/core/types.h"
#include "platform/kernel/dispatcher.h"
#include "platform/object/handle_table.h"
#include "platform/object/object.h"

namespace platform {

struct ProcessOptions {
    bool wow64 = false;                          // a 32-bit process on the 64-bit machine
    std::string userSid = "S-1-5-21-1000-1001";  // the user it runs as: the machine's one user
    bool elevated = true;                        // with administrator rights
};

class Process final : public Object {
  public:
    Process(ULONG id, std::string name, ProcessOptions options);

    const char* TypeName() const override { return "Process"; }
    Waitable* AsWaitable() override { return &ended_; }

    ULONG Id() const { return id_; }
    const std::string& Name() const { return name_; }
    bool Wow64() const { return options_.wow64; }
    const std::string& UserSid() const { return options_.userSid; }
    bool Elevated() const { return options_.elevated; }
    HandleTable& Handles() { return handles_; }
    // The views of sections the process has mapped, by address, one entry per view;
    // each keeps its section alive until unmapped or until the process ends.
    std::multimap<const void*, Ref<Object>>& MappedViews() { return views_; }
    // The user-mode libraries the process has loaded, by module handle: each with its
    // load count, keeping the library alive while it is loaded.
    struct LoadedLibrary {
        std::shared_ptr<const void> library;
        ULONG loads = 0;
        std::uint64_t loadOrder = 0;  // libraries hear of the end newest first
        bool threadCalls = true;      // DllMain hears of threads (DisableThreadLibraryCalls)
    };
    std::map<const void*, LoadedLibrary>& Libraries() { return libraries_; }
    // The statics of user-mode libraries, by the address that names each: every process
    // has its own copy, as it has its own address space.
    std::map<const void*, std::shared_ptr<void>>& LibraryStatics() { return statics_; }

    bool HasEnded() const { return ended_.signaled; }
    DWORD ExitCode() const { return exitCode_; }
    // PASSIVE_LEVEL, in a thread of the machine. Closes every handle the process holds
    // and signals it; a second call does nothing.
    void End(DWORD exitCode);

  private:
    ULONG id_;
    std::string name_;
    ProcessOptions options_;
    HandleTable handles_;
    std::multimap<const void*, Ref<Object>> views_;
    std::map<const void*, LoadedLibrary> libraries_;
    std::map<const void*, std::shared_ptr<void>> statics_;
    KEVENT ended_;
    DWORD exitCode_ = 259;  // STILL_ACTIVE
    bool ending_ = false;
};

}  // namespace platform
