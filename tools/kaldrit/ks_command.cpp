// `kaldrit ks`: the driver's kernel-streaming filters as a user-mode process of the
// machine meets them. `filters` lists what it finds; `property` sends one raw property
// request.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/core/guid.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/ks_command.h"
#include "tools/kaldrit/ks_session.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// The family's members. A new member (a pin's streaming, say) joins this list with
// its runner and its syntax, and the dispatch and --help take it from here.
constexpr Subcommand kKsMembers[] = {
    {"filters", RunKsFilters, KsFiltersSyntax},
    {"property", RunKsProperty, KsPropertySyntax},
    {"play", RunKsPlay, KsPlaySyntax},
    {"record", RunKsRecord, KsRecordSyntax},
};

// The values `ks filters` takes from its command line: the speed the device is plugged in at (high
// unless --speed says otherwise) and whether --json was given.
struct FiltersOptions {
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    bool json = false;
};

// Each option writes straight into a field of `o`, so `o` must outlive the parse; KsFiltersSyntax
// passes a static object only to get the help text.
Usage FiltersUsage(FiltersOptions& o) {
    return {.words = "ks filters",
            .options = {SpeedOption(o.speed),
                        JsonOption("print the result as one JSON object", o.json)}};
}

// A filter's number is its index in the vector, the same index `ks property` uses on the session's
// filter list, so the two commands agree on what --filter N means.
void PrintFilters(const std::vector<KsFilterFound>& filters) {
    std::printf("KS filters a process of the machine finds through SetupAPI:\n");
    if (filters.empty()) std::printf("\n  none\n");
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const KsFilterFound& filter = filters[i];
        // The quoted name is a temporary string whose c_str stays valid until printf returns.
        std::printf("\nfilter %zu  %s\n", i,
                    filter.friendlyName.empty() ? "(no friendly name)"
                                                : ("\"" + filter.friendlyName + "\"").c_str());
        // One line per interface, with the category name padded to 14 columns so the paths line
        // up.
        for (const KsInterface& interface : filter.interfaces) {
            std::printf("  %-14s %s\n", std::string(interface.category->name).c_str(),
                        interface.path.c_str());
        }
    }
}

// The same numbering as the text form; ordered_json keeps the keys in the order they are pushed,
// and the category GUID is given in its registry form next to its name.
void PrintFiltersJson(const std::vector<KsFilterFound>& filters) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < filters.size(); ++i) {
        nlohmann::ordered_json interfaces = nlohmann::ordered_json::array();
        for (const KsInterface& interface : filters[i].interfaces) {
            interfaces.push_back(
                {{"category", interface.category->name},
                 {"category_guid", platform::GuidToRegistryString(interface.category->guid)},
                 {"path", interface.path}});
        }
        list.push_back({{"filter", i},
                        {"friendly_name", filters[i].friendlyName},
                        {"interfaces", interfaces}});
    }
    // The whole result goes out as one line under the single key "filters".
    std::printf("%s\n", nlohmann::ordered_json{{"filters", list}}.dump().c_str());
}

}  // namespace

Syntax KsFiltersSyntax() {
    // Static, so the references that FiltersUsage binds into the Usage stay valid after this
    // returns.
    static FiltersOptions unused;
    return {.usages = {FiltersUsage(unused)},
            .about =
                "filters plugs the device in (with --speed, at that speed) and lists the\n"
                "filters the process finds under the audio, render, capture and audio control\n"
                "categories: each filter with its number (what --filter takes), its friendly\n"
                "name as the installation wrote it for its interfaces, and the device path of\n"
                "its interface in each category.\n"};
}

// Parse errors give kExitUsage before any machine starts; a session that fails to start gives
// kExitFault; otherwise the filters the session found are printed and the command exits kExitOk.
int RunKsFilters(std::span<const std::string_view> args) {
    FiltersOptions options;
    if (!ParseArgs("ks filters", FiltersUsage(options), args)) return kExitUsage;
    KsSession session("ks filters", options.speed);
    if (!session.Start()) return kExitFault;
    if (options.json) {
        PrintFiltersJson(session.Filters());
    } else {
        PrintFilters(session.Filters());
    }
    return kExitOk;
}

// The family's help lists every member in kKsMembers; the exit-status paragraph covers filters and
// property, and kStreamExitStatus is appended for the streaming members.
std::string KsHelp() {
    return HelpText(FamilySyntax(
        kKsMembers,
        "The driver's kernel-streaming filters as a user-mode process sees them: each\n"
        "member starts a machine with the driver package installed, plugs the simulated\n"
        "device in so that Plug and Play loads and starts the driver, and works from a\n"
        "process of that machine through SetupAPI, CreateFile and DeviceIoControl.\n",
        "exit status of filters and property: 0 when done (for property: the driver\n"
        "answered with success); 1 when the driver refused the request or the filter\n"
        "could not be opened; 2 for a wrong command line; 3 when a fault of the machine or\n"
        "the driver ended the run.\n"
        "\n" +
            std::string(kStreamExitStatus)));
}

// The first word picks a member of kKsMembers; the rest of the arguments go to that member's
// runner.
int RunKs(std::span<const std::string_view> args) {
    return RunSubcommand("ks", kKsMembers, args);
}

}  // namespace kaldrit
