// The kernel-streaming filters a user-mode process of the machine finds: SetupAPI's
// interfaces of each audio category, grouped by filter (one device and reference
// string has an interface per category), each opened by its device path.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/guid.h"

namespace platform {
class Registry;
}  // namespace platform

namespace kaldrit {

// A category a filter can be registered under, and how people call it.
struct KsCategory {
    GUID guid;
    std::string_view name;  // "audio", "render", ...
};
// The categories looked through, in the order they are listed.
std::span<const KsCategory> KsCategories();

struct KsInterface {
    const KsCategory* category;
    std::string path;  // "\\?\USB#...#{guid}\GLOBAL", as CreateFile takes it
};

struct KsFilterFound {
    std::vector<KsInterface> interfaces;  // in the order of KsCategories()
    std::string friendlyName;             // "" when the interface has none
};

// In a user-mode process of the machine: the present interfaces of every category,
// one entry per filter, in the order their first interface is found.
std::vector<KsFilterFound> FindKsFilters();

// The "FriendlyName" an interface's "Device Parameters" key holds in `registry`, as
// the installation writes it for a device's interfaces; "" when there is none.
std::string InterfaceFriendlyName(platform::Registry& registry, const KsInterface& interface);

}  // namespace kaldrit
