/*
 * Holds the fixed table of Windows releases a simulated machine can run, each row giving platform
 * id, version, build, product type and native architecture, and looks rows up by short name.
 * WindowsReleases hands out the whole table in row order, FindWindowsRelease scans it for a name,
 * and DefaultWindowsRelease reaches its row through that same search.
 */
#include "platform/kernel/windows_release.h"

namespace platform {
namespace {

// Short aliases keep each table row on one line; they carry the header's values unchanged.
constexpr USHORT kX86 = PROCESSOR_ARCHITECTURE_INTEL;
constexpr USHORT kX64 = PROCESSOR_ARCHITECTURE_AMD64;
constexpr USHORT kIa64 = PROCESSOR_ARCHITECTURE_IA64;
constexpr UCHAR kWorkstation = VER_NT_WORKSTATION;
constexpr UCHAR kServer = VER_NT_SERVER;
constexpr UCHAR kDomainController = VER_NT_DOMAIN_CONTROLLER;
constexpr ULONG kNt = VER_PLATFORM_WIN32_NT;

// Build numbers are those of each release's last service pack or update.
constexpr WindowsRelease kReleases[] = {
    {"98", "Windows 98 SE", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222, kWorkstation, kX86},
    {"nt4", "Windows NT 4.0", kNt, 4, 0, 1381, kWorkstation, kX86},
    {"2000", "Windows 2000", kNt, 5, 0, 2195, kWorkstation, kX86},
    {"2000-server", "Windows 2000 Server", kNt, 5, 0, 2195, kServer, kX86},
    {"xp", "Windows XP", kNt, 5, 1, 2600, kWorkstation, kX86},
    {"xp-x64", "Windows XP x64", kNt, 5, 2, 3790, kWorkstation, kX64},
    {"2003", "Windows Server 2003", kNt, 5, 2, 3790, kServer, kX86},
    {"2003-x64", "Windows Server 2003 x64", kNt, 5, 2, 3790, kServer, kX64},
    {"vista", "Windows Vista", kNt, 6, 0, 6002, kWorkstation, kX86},
    {"vista-x64", "Windows Vista x64", kNt, 6, 0, 6002, kWorkstation, kX64},
    {"2008", "Windows Server 2008", kNt, 6, 0, 6002, kServer, kX86},
    {"2008-x64", "Windows Server 2008 x64", kNt, 6, 0, 6002, kServer, kX64},
    {"7", "Windows 7", kNt, 6, 1, 7601, kWorkstation, kX86},
    {"7-x64", "Windows 7 x64", kNt, 6, 1, 7601, kWorkstation, kX64},
    {"2008r2", "Windows Server 2008 R2", kNt, 6, 1, 7601, kServer, kX64},
    {"2008r2-ia64", "Windows Server 2008 R2 for Itanium", kNt, 6, 1, 7601, kServer, kIa64},
    {"8", "Windows 8", kNt, 6, 2, 9200, kWorkstation, kX86},
    {"8-x64", "Windows 8 x64", kNt, 6, 2, 9200, kWorkstation, kX64},
    {"2012", "Windows Server 2012", kNt, 6, 2, 9200, kServer, kX64},
    {"8.1", "Windows 8.1", kNt, 6, 3, 9600, kWorkstation, kX86},
    {"8.1-x64", "Windows 8.1 x64", kNt, 6, 3, 9600, kWorkstation, kX64},
    {"2012r2", "Windows Server 2012 R2", kNt, 6, 3, 9600, kServer, kX64},
    {"2012r2-dc", "Windows Server 2012 R2, domain controller", kNt, 6, 3, 9600, kDomainController,
     kX64},
    {"10-preview", "Windows 10 Technical Preview (6.4)", kNt, 6, 4, 9841, kWorkstation, kX64},
    {"10", "Windows 10", kNt, 10, 0, 19045, kWorkstation, kX86},
    {"10-x64", "Windows 10 x64", kNt, 10, 0, 19045, kWorkstation, kX64},
    {"2016", "Windows Server 2016", kNt, 10, 0, 14393, kServer, kX64},
    {"2019", "Windows Server 2019", kNt, 10, 0, 17763, kServer, kX64},
    {"11-x64", "Windows 11 x64", kNt, 10, 0, 22631, kWorkstation, kX64},
};

}  // namespace

std::span<const WindowsRelease> WindowsReleases() {
    // The span views the static array itself, so pointers into it stay valid for the program's
    // life.
    return kReleases;
}

const WindowsRelease* FindWindowsRelease(std::string_view name) {
    // Linear scan with exact, case-sensitive comparison: "xp" matches but "XP" or "" give null.
    // Short names are distinct, so at most one row can match.
    for (const WindowsRelease& release : kReleases) {
        // Points into the static table; callers never own or free it.
        if (release.name == name) return &release;
    }
    return nullptr;
}

const WindowsRelease& DefaultWindowsRelease() {
    // The "10-x64" row must stay in kReleases, since the pointer found here is dereferenced
    // without a null check.
    return *FindWindowsRelease("10-x64");
}

}  // namespace platform
