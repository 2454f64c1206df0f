// `kaldrit machine os`: the Windows release a machine is created as, and what the OS
// generation query makes of it, asked from inside that machine.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/os_generation.h"
#include "platform/machine/machine.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/machine_command.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// Creates a machine as a chosen Windows release and runs QueryOsGeneration inside machine.Run, so
// the query reads that machine's release. The release comes from DefaultWindowsRelease unless --os
// names another; the option's callback resolves the name and writes the caller's pointer. The
// query gives an optional OsGeneration that is empty when it fails. PrintText and PrintJson both
// print the release's fields, then either the lines derived from the index or a failure note in
// text, or nulls in JSON.
constexpr std::string_view kName = "machine os";

// What each index stands for, as a person reads it.
constexpr std::string_view kGenerationNames[] = {
    "Windows XP, or XP x64",
    "Windows Server 2003",
    "Windows Vista",
    "Windows Server 2008",
    "Windows 7",
    "Windows Server 2008 R2",
    "Windows 8",
    "Windows 8.1",
    "Windows Server 2012",
    "Windows Server 2012 R2",
    "Windows 10 or later",
    "Windows Server 2016 or later",
    "not known: the older paths",
};

// Any value other than the three VER_NT_* constants prints as "unknown", not as a number.
std::string_view ProductTypeName(UCHAR productType) {
    switch (productType) {
        case VER_NT_WORKSTATION:
            return "workstation";
        case VER_NT_DOMAIN_CONTROLLER:
            return "domain controller";
        case VER_NT_SERVER:
            return "server";
        default:
            return "unknown";
    }
}

std::string_view ArchitectureName(USHORT architecture) {
    switch (architecture) {
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_IA64:
            return "IA64";
        default:
            return "unknown";
    }
}

// How the co-installer and the setup launcher start a program on that index.
std::string_view ProgramStartText(int index) {
    // Indices 0 and 1 use a plain "open". Any index IsVistaOrLater accepts uses the elevated
    // "runas", and every other index falls through to nothing being started.
    if (index == 0 || index == 1) return "ShellExecute, verb \"open\", hidden";
    if (IsVistaOrLater(index)) return "ShellExecuteEx, verb \"runas\" (elevated), hidden";
    return "nothing is started (E_FAIL)";
}

// Joins the release names with ", " in WindowsReleases() order; both the --os help and its
// complaint use this list.
std::string ReleaseNames() {
    std::string names;
    for (const platform::WindowsRelease& release : platform::WindowsReleases()) {
        if (!names.empty()) names += ", ";
        names += release.name;
    }
    return names;
}

void PrintText(const platform::WindowsRelease& release,
               const std::optional<OsGeneration>& generation) {
    // %.*s with an explicit length is needed because the release strings are string_views, which
    // need not end in a null character.
    std::printf("%.*s (%.*s): version %u.%u build %u, %.*s, %.*s\n",
                static_cast<int>(release.title.size()), release.title.data(),
                static_cast<int>(release.name.size()), release.name.data(), release.majorVersion,
                release.minorVersion, release.buildNumber,
                static_cast<int>(ProductTypeName(release.productType).size()),
                ProductTypeName(release.productType).data(),
                static_cast<int>(ArchitectureName(release.architecture).size()),
                ArchitectureName(release.architecture).data());
    if (!generation) {
        std::printf(
            "  the query fails: not a Windows NT release of version 5 or later\n"
            "  (the control panel then takes index 4 and the 32-bit flag; the co-installer\n"
            "  and the setup launcher end their run)\n");
        return;
    }
    // The index from the query must lie within kGenerationNames, since it is used directly as the
    // table's subscript.
    const std::string_view name = kGenerationNames[generation->index];
    std::printf("  index          %d (%.*s)\n", generation->index, static_cast<int>(name.size()),
                name.data());
    std::printf("  32-bit flag    %d (%s program images)\n", generation->is32Bit ? 1 : 0,
                generation->is32Bit ? "32-bit" : "64-bit");
    std::printf("  paths          %s\n",
                IsVistaOrLater(generation->index) ? "Vista or later" : "before Vista");
    const std::string_view start = ProgramStartText(generation->index);
    std::printf("  program start  %.*s\n", static_cast<int>(start.size()), start.data());
}

void PrintJson(const platform::WindowsRelease& release,
               const std::optional<OsGeneration>& generation) {
    // ordered_json keeps insertion order, so the keys print in the order they are set; the version
    // is a "major.minor" string, while the build is a number.
    nlohmann::ordered_json json;
    json["release"] = release.name;
    json["title"] = release.title;
    json["version"] =
        std::to_string(release.majorVersion) + "." + std::to_string(release.minorVersion);
    json["build"] = release.buildNumber;
    json["product_type"] = ProductTypeName(release.productType);
    json["architecture"] = ArchitectureName(release.architecture);
    if (generation) {
        json["index"] = generation->index;
        json["flag_32_bit"] = generation->is32Bit ? 1 : 0;
        json["vista_or_later"] = IsVistaOrLater(generation->index);
    } else {
        // On failure the same three keys appear with null values, so the object keeps the same
        // keys either way.
        json["index"] = nullptr;
        json["flag_32_bit"] = nullptr;
        json["vista_or_later"] = nullptr;
    }
    std::printf("%s\n", json.dump().c_str());
}

}  // namespace

Usage MachineOsUsage(const platform::WindowsRelease*& release, bool& json) {
    // The callback captures the caller's pointer by reference and overwrites it even for an
    // unknown name, setting it to null before returning the complaint. RunMachineOs dereferences
    // it only after ParseArgs has succeeded.
    return {.words = "machine os",
            .options = {{.name = "--os",
                         .value = "RELEASE",
                         .help = "the release (default 10-x64): " + ReleaseNames(),
                         .take =
                             [&release](std::string_view name) {
                                 release = platform::FindWindowsRelease(name);
                                 if (release != nullptr) return std::string();
                                 return Complaint("--os", "one of " + ReleaseNames(), name);
                             },
                         .needs = "a release"},
                        JsonOption("print the result as one JSON object", json)}};
}

int RunMachineOs(std::span<const std::string_view> args) {
    // Set before parsing so that, without --os, the default release is used.
    const platform::WindowsRelease* release = &platform::DefaultWindowsRelease();
    bool json = false;
    if (!ParseArgs(kName, MachineOsUsage(release, json), args)) return kExitUsage;

    platform::Machine machine(platform::MachineOptions{.os = *release});
    std::optional<OsGeneration> generation;
    // A fault reported by Run ends the command with kExitFault before anything is printed to
    // stdout.
    const platform::RunOutcome outcome = machine.Run([&] { generation = QueryOsGeneration(); });
    if (!outcome.Ok()) {
        std::fprintf(stderr, "kaldrit machine os: the machine failed: %s\n",
                     outcome.report.c_str());
        return kExitFault;
    }
    if (json) {
        PrintJson(*release, generation);
    } else {
        PrintText(*release, generation);
    }
    return kExitOk;
}

}  // namespace kaldrit
