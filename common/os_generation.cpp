/*
 * Turns an NT version number, product type and native processor architecture into an OsGeneration
 * index and a second flag. QueryOsGeneration gathers the three from the running system and hands
 * them to ClassifyOsGeneration, which can also be called with given values.
 */
#include "common/os_generation.h"

#include "platform/win32/version.h"

namespace {

bool IsWorkstation(UCHAR productType) {
    return productType == VER_NT_WORKSTATION;
}

// The index of a version from 6 on: the workstation and the server of each version.
int LaterGenerationIndex(ULONG majorVersion, ULONG minorVersion, bool workstation) {
    // Example: 6.2 gives 6 on a workstation and 8 on a server, 10.0 gives 10 or 11; 6.4 and any
    // other major version give kOsGenerationUnknown.
    if (majorVersion == 6) {
        switch (minorVersion) {
            case 0:
                return workstation ? 2 : 3;
            case 1:
                return workstation ? 4 : 5;
            case 2:
                return workstation ? 6 : 8;
            case 3:
                return workstation ? 7 : 9;
            default:
                return kOsGenerationUnknown;
        }
    }
    if (majorVersion == 10 && minorVersion == 0) return workstation ? 10 : 11;
    return kOsGenerationUnknown;
}

USHORT NativeProcessorArchitecture() {
    SYSTEM_INFO info{};
    using GetNativeSystemInfoFn = void (*)(SYSTEM_INFO*);
    // Windows 2000 has no GetNativeSystemInfo; there every program sees the native one.
    const FARPROC native = GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetNativeSystemInfo");
    if (native != nullptr) {
        reinterpret_cast<GetNativeSystemInfoFn>(native)(&info);
    } else {
        GetSystemInfo(&info);
    }
    return info.wProcessorArchitecture;
}

}  // namespace

OsGeneration ClassifyOsGeneration(ULONG majorVersion, ULONG minorVersion, UCHAR productType,
                                  USHORT processorArchitecture) {
    const bool workstation = IsWorkstation(productType);
    if (majorVersion == 5) {
        // The 5.x answer is final before the processor's bitness is considered.
        switch (minorVersion) {
            case 0:
                // 5.0 is unknown and 5.1 is 0; the second value is true for each 5.x answer.
                return {kOsGenerationUnknown, true};
            case 1:
                return {0, true};
            case 2:
                // 5.2 on a workstation with an AMD64 processor falls in with 5.1 as 0; every other
                // 5.2 is 1.
                return {
                    workstation && processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? 0 : 1,
                    true};
            default:
                return {kOsGenerationUnknown, true};
        }
    }
    const bool wide = processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                      processorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
    // From 6 on, the second value is false on AMD64 or IA64 processors and true on any other.
    return {LaterGenerationIndex(majorVersion, minorVersion, workstation), !wide};
}

std::optional<OsGeneration> QueryOsGeneration() {
    OSVERSIONINFOEXA version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version)) return std::nullopt;
    // Non-NT platforms and versions under 5 give no generation, as does a failed GetVersionExA.
    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT || version.dwMajorVersion < 5) {
        return std::nullopt;
    }
    return ClassifyOsGeneration(version.dwMajorVersion, version.dwMinorVersion,
                                version.wProductType, NativeProcessorArchitecture());
}
