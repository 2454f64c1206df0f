#include "tools/kaldrit/file_clash.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace kaldrit {

namespace {

namespace fs = std::filesystem;

// Links followed before a name is taken as it stands (as the system gives up on a loop).
constexpr int kMaxLinks = 40;

// Where a file is or will be made: the links on the way followed, the name itself too
// when it is a link to a file not yet made.
std::optional<fs::path> Place(const fs::path& name) {
    std::error_code error;
    fs::path place = fs::absolute(name, error);
    // A name that is not there is no link: its status's error is no failure here.
    std::error_code absent;
    for (int i = 0; !error && i < kMaxLinks && fs::is_symlink(fs::symlink_status(place, absent));
         ++i) {
        const fs::path target = fs::read_symlink(place, error);
        place = target.is_absolute() ? target : place.parent_path() / target;
    }
    if (!error) place = fs::weakly_canonical(place, error);
    if (error) return std::nullopt;
    return place;
}

}  // namespace

bool SameFile(std::string_view a, std::string_view b) {
    const fs::path first(a);
    const fs::path second(b);
    std::error_code error;
    // Both there: the same device and inode, however they are reached.
    if (fs::exists(first, error) && fs::exists(second, error))
        return fs::equivalent(first, second, error) && !error;
    // One still to be made: where it will be.
    const std::optional<fs::path> placeA = Place(first);
    return placeA && placeA == Place(second);
}

std::string FileClash(std::span<const NamedFile> files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            const NamedFile& a = files[i];
            const NamedFile& b = files[j];
            if (a.path.empty() || b.path.empty() || !SameFile(a.path, b.path)) continue;
            return std::string(a.role) + " '" + std::string(a.path) + "' and " +
                   std::string(b.role) + " '" + std::string(b.path) +
                   "' are one file: writing one would destroy the other";
        }
    }
    return {};
}

}  // namespace kaldrit
