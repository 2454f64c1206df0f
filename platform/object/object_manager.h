// The object manager of one machine: the namespace of named objects ("\Device\...",
// "\??\..." symbolic links, "\BaseNamedObjects\..."), the processes (the kernel's own
// is "System") and the thread objects. Names are matched without regard to case, as
// Windows matches them. Ob* and Zw* routines and the Win32 calls find it as the
// running machine's; whoever owns the kernel owns one beside it and makes it current
// with a Scope.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"
#include "platform/object/object.h"
#include "platform/object/process.h"

struct KTHREAD;

namespace platform {

class ObjectManager {
  public:
    ObjectManager();
    ~ObjectManager();
    ObjectManager(const ObjectManager&) = delete;
    ObjectManager& operator=(const ObjectManager&) = delete;

    // The object manager of the running machine; a call outside any aborts.
    static ObjectManager& Current();
    static ObjectManager* CurrentOrNull();
    class Scope {
      public:
        explicit Scope(ObjectManager& objects);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ObjectManager* previous_;
    };

    // --- the namespace ---
    // Names `object` (which gains a reference); STATUS_OBJECT_NAME_COLLISION when the
    // name is taken.
    [[nodiscard]] NTSTATUS Insert(std::u16string_view path, Object& object);
    // Takes the name away; the object loses the namespace's reference.
    bool Remove(std::u16string_view path);
    Object* Find(std::u16string_view path) const;
    // A symbolic link object named `link` whose target is `target`.
    [[nodiscard]] NTSTATUS CreateSymbolicLink(std::u16string_view link, std::u16string_view target);
    // The object the path names, following symbolic links: the longest named prefix
    // that ends at a backslash (or the end) wins; what follows it is the remainder
    // (a file name within a device, such as "\GLOBAL"). Null object: nothing named.
    struct Resolved {
        Object* object = nullptr;
        std::u16string remainder;
    };
    Resolved Resolve(std::u16string_view path) const;
    // The names directly under `directory` ("\??"), in name order, as first written.
    std::vector<std::u16string> NamesIn(std::u16string_view directory) const;

    // --- processes and threads ---
    Process& System() { return *system_; }
    Process& NewProcess(std::string name, ProcessOptions options = {});
    Process* FindProcess(ULONG id) const;
    // Thread objects live as long as the object manager, so a pointer stays valid.
    KTHREAD& NewThread();
    // What the user-mode side does when a process ends, before its handles close (its
    // libraries hear of it, its heaps are checked): set once by the machine.
    void SetProcessEndHook(std::function<void(Process&)> hook) {
        processEndHook_ = std::move(hook);
    }
    void ProcessEnding(Process& process) {
        if (processEndHook_) processEndHook_(process);
    }

  private:
    struct Entry {
        std::u16string name;  // as first written
        Object* object;
    };
    std::map<std::u16string, Entry> names_;  // by upper-cased name
    Ref<Process> system_;
    std::vector<Ref<Process>> processes_;
    std::vector<Ref<KTHREAD>> threads_;
    ULONG nextProcessId_ = 8;
    std::function<void(Process&)> processEndHook_;
};

// The process of the running thread: the System process for kernel threads.
Process& CurrentProcess();

}  // namespace platform
