/*
 * Runs the programs and threads of the machine's processes. ImageTable maps lower-cased file names
 * to program entries and libraries, and is found through a per-host-thread pointer that Scope
 * sets. StartThread wraps a body in a scheduler fiber whose context names the process and a
 * KTHREAD, and it tells the process's libraries when that body starts and ends. StartProgram and
 * CreateProcessA make a child process and its first thread, which ends the process with the
 * program's exit code; EndOfProcess then detaches libraries, releases timer periods and traces any
 * leaks. The Win32 calls below look up handles in the calling process's table.
 */
#include "platform/win32/process.h"

#include <algorithm>
#include <cctype>

#include "platform/core/trace.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/object/system_thread.h"
#include "platform/win32/heap.h"
#include "platform/win32/last_error.h"
#include "platform/win32/library.h"
#include "platform/win32/thread.h"
#include "platform/win32/timer_resolution.h"

namespace platform {
namespace {

// The table of the innermost live Scope on this host thread; null outside any Scope.
thread_local ImageTable* tCurrent = nullptr;

std::string Lower(std::string_view text) {
    std::string lower(text);
    // tolower is given the char as unsigned char, because passing it a negative char value is
    // undefined.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The file name at the end of a path.
std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    // C:\Windows\x.dll gives x.dll; either kind of slash counts, and a name with no slash is kept
    // whole.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A thread object for a new fiber of `process` that runs `body` and gives its exit code.
KTHREAD& StartThread(Process& process, std::string name, std::function<DWORD()> body) {
    KTHREAD& thread = ObjectManager::Current().NewThread();
    KTHREAD* object = &thread;
    // Threads of the system process get no owner: their context names no process, and no library
    // hears of them.
    Process* owner = &process == &ObjectManager::Current().System() ? nullptr : &process;
    thread.fiber = &Kernel::Current().scheduler().Spawn(std::move(name), [object, owner, body] {
        // The libraries of a user-mode process hear of its threads, as DllMain does.
        if (owner != nullptr) NotifyLibrariesOfThread(DLL_THREAD_ATTACH);
        const DWORD exitCode = body();
        if (owner != nullptr) NotifyLibrariesOfThread(DLL_THREAD_DETACH);
        // The DWORD exit code is stored bit for bit as an NTSTATUS; GetExitCodeThread casts it
        // back.
        object->exitStatus = static_cast<NTSTATUS>(exitCode);
        object->terminated = true;
        // Waiters are woken only after terminated is set, so each one sees that the thread has
        // ended.
        object->WakeWaiters();
    });
    ThreadContext& context = thread.fiber->Context();
    context.process = owner;
    context.thread = object;
    return thread;
}

}  // namespace

void ImageTable::AddProgram(std::string fileName, ProgramEntry entry) {
    // Stored without BaseName, unlike in the lookups, so a program must be added under a bare file
    // name to be found.
    programs_[Lower(fileName)] = std::move(entry);
}

const ProgramEntry* ImageTable::FindProgram(std::string_view fileName) const {
    auto it = programs_.find(Lower(BaseName(fileName)));
    return it == programs_.end() ? nullptr : &it->second;
}

UserLibrary& ImageTable::AddLibrary(std::string fileName, UserLibrary library) {
    auto& slot = libraries_[Lower(fileName)];
    // Replacing or removing a name drops only the table's reference; a process that loaded the
    // older library keeps it alive through its own shared_ptr.
    slot = std::make_shared<UserLibrary>(std::move(library));
    return *slot;
}

void ImageTable::RemoveLibrary(std::string_view fileName) {
    libraries_.erase(Lower(fileName));
}

std::shared_ptr<UserLibrary> ImageTable::FindLibrary(std::string_view fileName) const {
    auto it = libraries_.find(Lower(BaseName(fileName)));
    return it == libraries_.end() ? nullptr : it->second;
}

ImageTable* ImageTable::Current() {
    return tCurrent;
}
// Each Scope saves the table it replaces and restores it on destruction, so scopes nest on one
// thread.
ImageTable::Scope::Scope(ImageTable& table) : previous_(tCurrent) {
    tCurrent = &table;
}
ImageTable::Scope::~Scope() {
    tCurrent = previous_;
}

void EndOfProcess(Process& process) {
    // Libraries hear of the end first, so blocks their DllMain frees on detach do not appear in
    // the leak report that follows.
    DetachLibrariesAtEnd(process);
    ReleaseTimerPeriods(process);
    for (const std::string& leak : HeapsOf(process).LeakReport(process.Name())) {
        Trace::Current().Write(leak);
    }
}

bool StartProgram(const std::string& image, const std::string& commandLine, bool elevated,
                  PROCESS_INFORMATION* information) {
    ImageTable* table = ImageTable::Current();
    const ProgramEntry* entry = table ? table->FindProgram(image) : nullptr;
    if (entry == nullptr) return FailWithError(ERROR_FILE_NOT_FOUND);
    Process& parent = CurrentProcess();
    Process& process = ObjectManager::Current().NewProcess(
        std::string(BaseName(image)),
        ProcessOptions{.userSid = parent.UserSid(), .elevated = elevated});
    // A copy, so the child's thread runs the program even if the table changes afterwards.
    ProgramEntry program = *entry;
    Process* child = &process;
    KTHREAD& thread = StartThread(process, process.Name(), [child, program, commandLine] {
        const DWORD exitCode = program(commandLine);
        // Once the program returns, the child ends itself from its own thread with the program's
        // exit code.
        child->End(exitCode);
        return exitCode;
    });
    if (information != nullptr) {
        // The handles go into the table of the parent, which is the caller.
        information->hProcess = parent.Handles().Insert(process);
        information->hThread = parent.Handles().Insert(thread);
        information->dwProcessId = process.Id();
        information->dwThreadId = static_cast<DWORD>(thread.fiber->Id());
    }
    return true;
}

Fiber& StartThreadIn(Process& process, std::string name, std::function<void()> body) {
    return *StartThread(process, std::move(name), [body = std::move(body)] {
                body();
                return DWORD{0};
            }).fiber;
}

}  // namespace platform

using platform::CurrentProcess;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    if (startAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    platform::Process& process = CurrentProcess();
    KTHREAD& thread =
        platform::StartThread(process, process.Name() + " thread",
                              [startAddress, parameter] { return startAddress(parameter); });
    // Boosted when woken, as Windows boosts a new thread by default.
    platform::Kernel::Current().scheduler().SetPriorityBoost(*thread.fiber, true);
    // CREATE_SUSPENDED suspends the fiber after it has been spawned and boosted, before its handle
    // is given out.
    if ((creationFlags & CREATE_SUSPENDED) != 0) {
        (void)platform::Kernel::Current().scheduler().Suspend(*thread.fiber);
    }
    if (threadId != nullptr) *threadId = static_cast<DWORD>(thread.fiber->Id());
    return process.Handles().Insert(thread);
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR, STARTUPINFOA*,
                    PROCESS_INFORMATION* information) {
    const std::string line = commandLine != nullptr ? commandLine : "";
    std::string image = applicationName != nullptr ? applicationName : "";
    if (image.empty()) {
        // The first word, or the quoted first part, of the command line.
        if (!line.empty() && line[0] == '"') {
            image = line.substr(1, line.find('"', 1) - 1);
        } else {
            // For x.exe -v the image is x.exe; a line with no space is taken whole.
            image = line.substr(0, line.find(' '));
        }
    }
    // Runs as its starter's user, with its starter's token: elevated only if that is.
    return platform::StartProgram(image, line, CurrentProcess().Elevated(), information) ? TRUE
                                                                                         : FALSE;
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
    auto* process = CurrentProcess().Handles().LookupAs<platform::Process>(handle);
    if (process == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    *exitCode = process->ExitCode();
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto* thread = CurrentProcess().Handles().LookupAs<KTHREAD>(handle);
    if (thread == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    *exitCode = thread->terminated ? static_cast<DWORD>(thread->exitStatus) : STILL_ACTIVE;
    return TRUE;
}

DWORD GetCurrentProcessId() {
    return CurrentProcess().Id();
}
