// Processes and threads from user mode. A thread runs as a fiber of the machine in the
// process that created it; a process is started from an image of the machine's image
// table (file name → entry point) and ends when its entry point returns, closing every
// handle it still holds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/win32/win32_types.h"

struct PROCESS_INFORMATION;

namespace platform {
class Fiber;
class Process;
struct ProcessOptions;

// A program's entry point: takes its command line, gives its exit code.
using ProgramEntry = std::function<DWORD(const std::string& commandLine)>;

// A library's entry point: told when a process loads and unloads it and, unless the
// library asked not to be, when threads of the process start and end.
using DllEntry = BOOL (*)(HINSTANCE module, DWORD reason, LPVOID reserved);

// A user-mode library a program can load: its exports by name (matched exactly), and
// its DllMain when it has one.
struct UserLibrary {
    std::map<std::string, FARPROC> exports;
    DllEntry dllMain = nullptr;
};

// The programs a machine can start and the user-mode libraries its programs can load,
// by file name ("PnAuxSrv.exe", "ksuser.dll"), matched without regard to case. Drivers
// have their own table in the Plug and Play manager.
class ImageTable {
  public:
    void AddProgram(std::string fileName, ProgramEntry entry);
    const ProgramEntry* FindProgram(std::string_view fileName) const;

    // Adds (or replaces) a library; a test edits or removes it to make a library or an
    // export missing. A process that has loaded a library keeps it until it frees it.
    UserLibrary& AddLibrary(std::string fileName, UserLibrary library);
    void RemoveLibrary(std::string_view fileName);
    std::shared_ptr<UserLibrary> FindLibrary(std::string_view fileName) const;

    static ImageTable* Current();
    class Scope {
      public:
        explicit Scope(ImageTable& table);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ImageTable* previous_;
    };

  private:
    std::map<std::string, ProgramEntry> programs_;                   // by lower-cased file name
    std::map<std::string, std::shared_ptr<UserLibrary>> libraries_;  // the same
};

// Starts `body` as a thread of `process` (a test's or a command's user-mode code).
Fiber& StartThreadIn(Process& process, std::string name, std::function<void()> body);

// Starts the program `image` of the image table as a new process of the caller's user,
// elevated or not, with `commandLine`; false with ERROR_FILE_NOT_FOUND when the table
// has no such program. CreateProcessA and the shell start programs through it.
bool StartProgram(const std::string& image, const std::string& commandLine, bool elevated,
                  PROCESS_INFORMATION* information);

// What the user-mode side does as `process` ends, before its handles close: its
// libraries hear DLL_PROCESS_DETACH, its timer periods are withdrawn, and blocks left in
// its heaps are listed in the debug output. The machine runs it for every process.
void EndOfProcess(Process& process);
}  // namespace platform

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

struct STARTUPINFOA {
    DWORD cb;
};
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

inline constexpr DWORD STILL_ACTIVE = 259;

// A thread of the calling process; its handle is signalled when it ends. With
// CREATE_SUSPENDED it runs once ResumeThread has brought its suspend count to 0.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// Starts the image `applicationName` names (or, without one, the first word of the
// command line) from the image table: ERROR_FILE_NOT_FOUND when there is none.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInformation);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentProcessId();
