// The version and system-information queries of kernel32: which Windows runs, and on
// which processor. They answer from the running machine's release (the kernel keeps it).
//
// GetNativeSystemInfo exists only from Windows XP on, so a program that must also run
// on older releases finds it by name at run time; GetModuleHandleA and GetProcAddress
// answer that lookup for kernel32 the way the release would.
#pragma once

#include "platform/core/types.h"
#include "platform/kernel/windows_release.h"
#include "platform/win32/win32_types.h"

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // the caller's sizeof, which says which record it passed
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};

// The extended record: the plain one followed by service pack, suite and product type.
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    PVOID lpMinimumApplicationAddress;
    PVOID lpMaximumApplicationAddress;
    ULONG_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

// Fills `info` when its dwOSVersionInfoSize is sizeof(OSVERSIONINFOA); FALSE otherwise.
BOOL GetVersionExA(OSVERSIONINFOA* info);
// The extended record: Windows NT 4.0 SP6 and later fill it; the 95/98 family and older
// NT releases refuse its size and return FALSE.
BOOL GetVersionExA(OSVERSIONINFOEXA* info);

// The processor as the calling program sees it: a 32-bit program on 64-bit Windows sees
// an x86 processor.
void GetSystemInfo(SYSTEM_INFO* info);
// The machine's own processor, whatever the caller's bitness.
void GetNativeSystemInfo(SYSTEM_INFO* info);

// Only kernel32 is known by name ("kernel32.dll" or "kernel32", any case); null otherwise.
HMODULE GetModuleHandleA(const char* moduleName);
// The kernel32 export of that name when the running release has it; for a library the
// calling process loaded (LoadLibraryA), its export of that name; else null.
FARPROC GetProcAddress(HMODULE module, const char* procName);
