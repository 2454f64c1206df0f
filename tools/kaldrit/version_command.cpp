/*
 * The `version` command: one syntax serves both its help text and its argument parsing, and a run
 * prints the version the build defined, or a default.
 */
#include <cstdio>

#include "tools/kaldrit/command.h"

#ifndef KALDRIT_VERSION
#define KALDRIT_VERSION "0.0.0"
#endif

namespace kaldrit {
namespace {

Syntax VersionSyntax() {
    return {.usages = {{.words = "version"}}, .about = "Prints the package's version.\n"};
}

}  // namespace

std::string VersionHelp() {
    return HelpText(VersionSyntax());
}

int RunVersion(std::span<const std::string_view> args) {
    // When the parse fails, the command returns the usage exit code before anything is printed.
    if (!ParseArgs("version", VersionSyntax().usages[0], args)) return kExitUsage;
    std::printf("kaldrit %s\n", KALDRIT_VERSION);
    return kExitOk;
}

}  // namespace kaldrit
