/*
 * Finds the kernel-streaming filters by asking SetupAPI for the interface paths of each audio
 * category and merging paths that differ only in their category GUID into one filter.
 * FindKsFilters walks the categories in KsCategories order, so each filter's interfaces follow
 * that order and filters are numbered by the order in which they are first found.
 * InterfaceFriendlyName turns one interface path into its DeviceClasses registry key and reads the
 * FriendlyName value under Device Parameters.
 */
#include "tools/kaldrit/ks_filters.h"

#include <algorithm>
#include <cstring>

#include "platform/core/utf16.h"
#include "platform/ks/ks_topology.h"
#include "platform/registry/registry.h"
#include "platform/setupapi/interface_paths.h"

namespace kaldrit {
namespace {

// The path without its category: "\\?\USB#...#{guid}\GLOBAL" without "#{guid}". The
// interfaces of one filter differ only there.
std::string FilterIdentity(const std::string& path) {
    // The last "#{" starts the category GUID. For "\\?\USB#X#Y#{g}\GLOBAL" the identity is
    // "\\?\USB#X#Y\GLOBAL", upper-cased.
    const std::size_t open = path.rfind("#{");
    const std::size_t close = path.find('}', open == std::string::npos ? 0 : open);
    // A path without a "#{...}" part comes back unchanged and not upper-cased, so it merges only
    // with an identical path.
    if (open == std::string::npos || close == std::string::npos) return path;
    std::string identity = path.substr(0, open) + path.substr(close + 1);
    // Upper-casing keeps paths that differ only in letter case from being split into separate
    // filters.
    for (char& c : identity) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return identity;
}

}  // namespace

// The array is static, so the category pointer each KsInterface keeps stays valid for the rest of
// the program.
std::span<const KsCategory> KsCategories() {
    static const KsCategory kCategories[] = {
        {KSCATEGORY_AUDIO, "audio"},
        {KSCATEGORY_RENDER, "render"},
        {KSCATEGORY_CAPTURE, "capture"},
        {KSCATEGORY_AUDIOCONTROL, "audio control"},
    };
    return kCategories;
}

std::vector<KsFilterFound> FindKsFilters() {
    std::vector<KsFilterFound> filters;
    // Parallel to `filters`: identities[i] is the identity of filters[i], searched linearly.
    std::vector<std::string> identities;
    for (const KsCategory& category : KsCategories()) {
        for (std::string& path : platform::InterfacePaths(category.guid)) {
            const std::string identity = FilterIdentity(path);
            auto known = std::ranges::find(identities, identity);
            if (known == identities.end()) {
                identities.push_back(identity);
                filters.emplace_back();
                // A new identity has just been appended, so its filter is the last entry.
                known = identities.end() - 1;
            }
            // `category` refers to an element of the static array, and the path is moved into the
            // interface rather than copied.
            filters[static_cast<std::size_t>(known - identities.begin())].interfaces.push_back(
                {&category, std::move(path)});
        }
    }
    return filters;
}

std::string InterfaceFriendlyName(platform::Registry& registry, const KsInterface& interface) {
    // "\\?\A#B#C#{guid}\REF" has its key at DeviceClasses\{GUID}\##?#A#B#C#{guid}\#REF.
    const std::string& path = interface.path;
    // The last backslash comes before the reference string, "GLOBAL" in the example.
    const std::size_t reference = path.rfind('\\');
    // A path that lacks the "\\?\" prefix, or whose only backslashes are in that prefix, has no
    // key. The `reference < 4` test keeps `reference - 4` from wrapping.
    if (!path.starts_with("\\\\?\\") || reference == std::string::npos || reference < 4) return "";
    const std::string key = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                            platform::GuidToRegistryString(interface.category->guid) + "\\##?#" +
                            path.substr(4, reference - 4) + "\\#" + path.substr(reference + 1) +
                            "\\Device Parameters";
    // The key is looked up in the machine hive; a missing key or a missing value both lead to "".
    const std::shared_ptr<platform::RegistryKey> found = registry.Find(registry.machineHive(), key);
    const platform::RegistryValue* name =
        found != nullptr ? found->FindValue("FriendlyName") : nullptr;
    // Only a REG_SZ value is read, as UTF-16 bytes.
    if (name == nullptr || name->type != REG_SZ) return "";
    // An odd trailing byte is dropped by the division. The bytes are copied into a u16string
    // rather than reinterpreted in place.
    std::u16string text(name->data.size() / 2, u'\0');
    std::memcpy(text.data(), name->data.data(), text.size() * 2);
    // Cuts at the first terminating NUL; when there is none, find gives npos and min keeps the
    // whole text.
    text.resize(std::min(text.size(), text.find(u'\0')));
    return platform::Utf16ToUtf8(text);
}

}  // namespace kaldrit
