/*
 * Answers kernel32's version and processor queries from the release the current kernel runs as.
 * Both GetVersionExA overloads pick their record by the caller's dwOSVersionInfoSize and copy the
 * shared leading fields through one template. GetSystemInfo and GetNativeSystemInfo fill the same
 * processor record and differ only in which architecture they report. GetModuleHandleA hands out
 * one fixed kernel32 handle, and GetProcAddress answers lookups on that handle by release, passing
 * any other handle to the loaded-library exports.
 */
#include "platform/win32/version.h"

#include <cstring>
#include <string_view>

#include "platform/core/ascii_case.h"
#include "platform/kernel/kernel.h"
#include "platform/object/object_manager.h"
#include "platform/win32/library.h"
#include "platform/win32/thread.h"

namespace {

using platform::Kernel;
using platform::WindowsRelease;

const WindowsRelease& RunningRelease() {
    return Kernel::Current().Release();
}

// Works on either record because both begin with the same five version fields and szCSDVersion;
// the service-pack text is always zeroed.
template <typename Record>
void FillPlainPart(Record* info, const WindowsRelease& release) {
    info->dwMajorVersion = release.majorVersion;
    info->dwMinorVersion = release.minorVersion;
    info->dwBuildNumber = release.buildNumber;
    info->dwPlatformId = release.platformId;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
}

void FillSystemInfo(SYSTEM_INFO* info, USHORT architecture) {
    // Any architecture other than x86 counts as wide and gets the larger upper address and
    // processor type 8664; the record is zeroed first, so wReserved and wProcessorRevision stay 0.
    const bool wide = architecture != PROCESSOR_ARCHITECTURE_INTEL;
    *info = {};
    info->wProcessorArchitecture = architecture;
    info->dwPageSize = 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<PVOID>(0x10000);
    info->lpMaximumApplicationAddress =
        reinterpret_cast<PVOID>(wide ? 0x7FFFFFFEFFFFull : 0x7FFEFFFFull);
    info->dwActiveProcessorMask = platform::kProcessorMask;
    info->dwNumberOfProcessors = 2;
    info->dwProcessorType = wide ? 8664 : 586;  // PROCESSOR_AMD_X8664 / PROCESSOR_INTEL_PENTIUM
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

// A module handle is the module's base address; kernel32's is the one handed out here.
HMODULE Kernel32Handle() {
    return reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x77E40000));
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    // Only the size field decides, so the plain record is filled on every release, Windows 98
    // included.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
    FillPlainPart(info, RunningRelease());
    return TRUE;
}

BOOL GetVersionExA(OSVERSIONINFOEXA* info) {
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA)) return FALSE;
    const WindowsRelease& release = RunningRelease();
    // The extended record came with NT 4.0 SP6; our NT 4.0 is the plain release.
    const bool knowsExtended =
        release.platformId == VER_PLATFORM_WIN32_NT && release.majorVersion >= 5;
    // For example, 2000 (NT 5.0) is filled, while NT 4.0 (major 4) and the 98 family (not NT)
    // return FALSE and the record is left untouched.
    if (!knowsExtended) return FALSE;
    FillPlainPart(info, release);
    info->wServicePackMajor = 0;
    info->wServicePackMinor = 0;
    info->wSuiteMask = 0;
    info->wProductType = release.productType;
    info->wReserved = 0;
    return TRUE;
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
    if (info == nullptr) return;
    FillSystemInfo(info, RunningRelease().architecture);
}

void GetSystemInfo(SYSTEM_INFO* info) {
    if (info == nullptr) return;
    // A 32-bit program on 64-bit Windows (WOW64) is shown the processor it was built for.
    const bool wow64 = platform::CurrentProcess().Wow64() && RunningRelease().Is64Bit();
    FillSystemInfo(info, wow64 ? PROCESSOR_ARCHITECTURE_INTEL : RunningRelease().architecture);
}

HMODULE GetModuleHandleA(const char* moduleName) {
    // A null name returns null rather than any handle.
    if (moduleName == nullptr) return nullptr;
    const std::string_view name(moduleName);
    if (platform::EqualsIgnoringAsciiCase(name, "kernel32.dll") ||
        platform::EqualsIgnoringAsciiCase(name, "kernel32")) {
        return Kernel32Handle();
    }
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
    // Any handle other than kernel32's, null included, goes to the loaded-library lookup
    // unchanged; the procName null check below applies only to kernel32.
    if (module != Kernel32Handle()) return platform::LoadedLibraryExport(module, procName);
    if (procName == nullptr) return nullptr;
    const std::string_view name(procName);
    const WindowsRelease& release = RunningRelease();
    // Names match case-sensitively, and any other kernel32 name returns null.
    if (name == "GetNativeSystemInfo") {
        // Exported from Windows XP (5.1) on.
        const bool exported =
            release.platformId == VER_PLATFORM_WIN32_NT &&
            (release.majorVersion > 5 || (release.majorVersion == 5 && release.minorVersion >= 1));
        if (!exported) return nullptr;
        // The static_cast fixes the function type before the cast to FARPROC; a caller must cast
        // back to void(*)(SYSTEM_INFO*) to call it.
        return reinterpret_cast<FARPROC>(static_cast<void (*)(SYSTEM_INFO*)>(GetNativeSystemInfo));
    }
    if (name == "GetSystemInfo") {
        return reinterpret_cast<FARPROC>(static_cast<void (*)(SYSTEM_INFO*)>(GetSystemInfo));
    }
    return nullptr;
}
