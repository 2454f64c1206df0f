// The Windows release a simulated machine runs: its version numbers, product type and
// native processor architecture, as the version and system-information queries report
// them. A machine is created as one of the named releases below (or any other record a
// test builds); the kernel keeps it for the machine's life.
#pragma once

#include <span>
#include <string_view>

#include "platform/core/types.h"

// OSVERSIONINFO platform ids.
inline constexpr ULONG VER_PLATFORM_WIN32_WINDOWS = 1;  // the 95/98/Me family
inline constexpr ULONG VER_PLATFORM_WIN32_NT = 2;

// OSVERSIONINFOEX product types: everything but a workstation is a server of some kind.
inline constexpr UCHAR VER_NT_WORKSTATION = 1;
inline constexpr UCHAR VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr UCHAR VER_NT_SERVER = 3;

// SYSTEM_INFO processor architectures.
inline constexpr USHORT PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr USHORT PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr USHORT PROCESSOR_ARCHITECTURE_AMD64 = 9;

namespace platform {

struct WindowsRelease {
    std::string_view name;   // short name for command lines: "7-x64", "2008r2", "xp"
    std::string_view title;  // "Windows 7 x64"
    ULONG platformId = VER_PLATFORM_WIN32_NT;
    ULONG majorVersion = 0;
    ULONG minorVersion = 0;
    ULONG buildNumber = 0;
    UCHAR productType = VER_NT_WORKSTATION;
    USHORT architecture = PROCESSOR_ARCHITECTURE_INTEL;  // the native processor

    // A 64-bit Windows runs 32-bit programs beside its own (WOW64).
    constexpr bool Is64Bit() const {
        return architecture == PROCESSOR_ARCHITECTURE_AMD64 ||
               architecture == PROCESSOR_ARCHITECTURE_IA64;
    }
};

// Every release a machine can be created as, oldest first.
std::span<const WindowsRelease> WindowsReleases();
// The release of that short name, or null.
const WindowsRelease* FindWindowsRelease(std::string_view name);
// What a machine runs unless told otherwise: Windows 10 x64.
const WindowsRelease& DefaultWindowsRelease();

}  // namespace platform
