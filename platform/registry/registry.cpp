/*
 * Keeps the registry tree. Each key owns its subkeys by shared pointer in a map keyed by the
 * ASCII-upper-cased name, and holds its values in a vector searched with the same folding. Lookup
 * and creation start from Share, which turns a key reference back into its owning pointer through
 * the parent's map; handles hold such pointers, so a key can outlive its deletion. Deletion
 * detaches a subtree and marks every key in it deleted with no parent, after which writes to them
 * fail. Touch stamps each change with the optional clock, and Scope sets the thread's current
 * registry.
 */
#include "platform/registry/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

thread_local Registry* tCurrent = nullptr;

// Bytes of multi-byte UTF-8 characters are all 0x80 or above, so only ASCII control characters
// match. DEL (0x7F) is not among them.
bool HasControlCharacter(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Characters of a UTF-8 name as Windows counts them (UTF-16 units).
std::size_t Utf16Length(std::string_view utf8) {
    // Counts every byte that is not a continuation byte (10xxxxxx) as one unit. Lead bytes from F0
    // up begin four-byte characters that need a surrogate pair, so they count two. "ü" is two
    // bytes and counts 1; a three-byte character also counts 1.
    std::size_t units = 0;
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

bool IsValidKeyName(std::string_view name) {
    return !name.empty() && Utf16Length(name) <= kMaxKeyNameChars &&
           name.find('\\') == std::string_view::npos && !HasControlCharacter(name);
}

// An empty name passes, since it is the key's default value.
bool IsValidValueName(std::string_view name) {
    return Utf16Length(name) <= kMaxValueNameChars && !HasControlCharacter(name);
}

// Bytes outside a–z, including every byte of multi-byte UTF-8, are left as they are. Non-ASCII
// names therefore match only in their exact case, and they sort after ASCII names in the children
// map.
std::string FoldRegistryName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

// "A\B" gives {"A","B"}, "A\\B" gives {"A","","B"} and "A\" gives {"A",""}. An empty path gives no
// names at all, so Find and CreatePath return the start key.
std::vector<std::string_view> SplitRegistryPath(std::string_view path) {
    std::vector<std::string_view> names;
    if (path.empty()) return names;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('\\', start);
        // Once no backslash is left, npos as the count takes the rest of the path.
        names.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return names;
}

RegistryKey* RegistryKey::Child(std::string_view name) const {
    return ChildShared(name).get();
}

std::shared_ptr<RegistryKey> RegistryKey::ChildShared(std::string_view name) const {
    auto it = children_.find(FoldRegistryName(name));
    return it == children_.end() ? nullptr : it->second;
}

// The map's order by folded name is the enumeration order.
std::vector<RegistryKey*> RegistryKey::Children() const {
    std::vector<RegistryKey*> children;
    children.reserve(children_.size());
    for (const auto& [folded, child] : children_) children.push_back(child.get());
    return children;
}

// A linear search that folds each stored name for the comparison. SetValue keeps names unique
// under folding, so at most one can match.
const RegistryValue* RegistryKey::FindValue(std::string_view name) const {
    const std::string folded = FoldRegistryName(name);
    for (const RegistryValue& value : values_) {
        if (FoldRegistryName(value.name) == folded) return &value;
    }
    return nullptr;
}

// Collects the key and its parents, then joins their names from the root down. A deleted key has
// no parent, so its path is only "\" and its own name.
std::string RegistryKey::KernelPath() const {
    std::vector<const RegistryKey*> chain;
    for (const RegistryKey* key = this; key != nullptr; key = key->parent_) chain.push_back(key);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "\\" + (*it)->name_;
    return path;
}

// Walks up from this key, comparing each folded name against the list read backwards, so the list
// must already be upper case. The final deleted check rejects the top of a detached subtree, which
// also has no parent.
bool RegistryKey::IsAt(std::initializer_list<std::string_view> path) const {
    const RegistryKey* key = this;
    for (auto it = std::rbegin(path); it != std::rend(path); ++it) {
        if (key == nullptr || FoldRegistryName(key->name_) != *it) return false;
        key = key->parent_;
    }
    // What is left must be the root itself.
    return key != nullptr && key->parent_ == nullptr && !key->deleted_;
}

// The hives go straight into the children map under their already upper-case names, bypassing
// CreateChild, so their last-write time stays 0.
Registry::Registry() : root_(std::make_shared<RegistryKey>("REGISTRY", nullptr)) {
    for (const char* hive : {"MACHINE", "USER"}) {
        root_->children_[hive] = std::make_shared<RegistryKey>(hive, root_.get());
    }
}

Registry::~Registry() = default;

Registry& Registry::Current() {
    if (tCurrent == nullptr) {
        std::fprintf(stderr, "registry routine called outside a running machine\n");
        std::abort();
    }
    return *tCurrent;
}

Registry* Registry::CurrentOrNull() {
    return tCurrent;
}

// Saves the previous current registry and restores it on destruction, so scopes nest.
Registry::Scope::Scope(Registry& registry) : previous_(tCurrent) {
    tCurrent = &registry;
}
Registry::Scope::~Scope() {
    tCurrent = previous_;
}

// Statuses are dropped. CreatePath creates the parent keys such as SOFTWARE and SYSTEM on the way.
void Registry::AddBaseKeys(std::string_view userSid) {
    static constexpr const char* kMachineKeys[] = {
        "SOFTWARE\\Classes",
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
        "SOFTWARE\\Policies\\Microsoft\\Windows",
        "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
        "SYSTEM\\CurrentControlSet\\Control\\Class",
        "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses",
        "SYSTEM\\CurrentControlSet\\Enum",
        "SYSTEM\\CurrentControlSet\\Services",
    };
    std::shared_ptr<RegistryKey> key;
    bool created = false;
    for (const char* path : kMachineKeys) {
        (void)CreatePath(machineHive(), path, &key, &created);
    }
    (void)CreatePath(usersHive(), std::string(userSid) + "\\Software", &key, &created);
}

// A key holds no pointer to itself, so its owner is looked up in the parent's map. A deleted key
// has no parent and gives null.
std::shared_ptr<RegistryKey> Registry::Share(RegistryKey& key) {
    if (key.parent_ == nullptr) return key.deleted_ ? nullptr : root_;
    return key.parent_->ChildShared(key.name_);
}

// A missing name, including an empty one that no valid key can have, makes the key null, and the
// remaining names are skipped.
std::shared_ptr<RegistryKey> Registry::Find(RegistryKey& from, std::string_view path) {
    std::shared_ptr<RegistryKey> key = Share(from);
    for (std::string_view name : SplitRegistryPath(path)) {
        if (key == nullptr) break;
        key = key->ChildShared(name);
    }
    return key;
}

NTSTATUS Registry::CreateChild(RegistryKey& parent, std::string_view name,
                               std::shared_ptr<RegistryKey>* child, bool* created) {
    *created = false;
    if (parent.deleted_) return STATUS_KEY_DELETED;
    if (!IsValidKeyName(name)) return STATUS_INVALID_PARAMETER;
    // operator[] inserts an empty slot. The name was checked just before, so no slot is left
    // behind for a rejected name.
    std::shared_ptr<RegistryKey>& slot = parent.children_[FoldRegistryName(name)];
    if (slot == nullptr) {
        slot = std::make_shared<RegistryKey>(std::string(name), &parent);
        // Both the new key and its parent, whose subkey list changed, get the current time.
        // Opening an existing child touches neither.
        Touch(*slot);
        Touch(parent);
        *created = true;
    }
    *child = slot;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::CreatePath(RegistryKey& from, std::string_view path,
                              std::shared_ptr<RegistryKey>* key, bool* created) {
    std::shared_ptr<RegistryKey> current = Share(from);
    if (current == nullptr) return STATUS_KEY_DELETED;
    *created = false;
    // `*created` ends up reflecting only the last name, because each CreateChild resets it: for
    // "A\B" with A new and B existing it ends false. On a failure partway down, the keys already
    // created stay.
    for (std::string_view name : SplitRegistryPath(path)) {
        std::shared_ptr<RegistryKey> next;
        const NTSTATUS status = CreateChild(*current, name, &next, created);
        if (!NT_SUCCESS(status)) return status;
        current = std::move(next);
    }
    *key = std::move(current);
    return STATUS_SUCCESS;
}

// Clears parent and children through the whole subtree, so any key still held elsewhere now
// reports deleted and has no parent.
void Registry::MarkDeleted(RegistryKey& key) {
    for (auto& [folded, child] : key.children_) MarkDeleted(*child);
    key.children_.clear();
    key.deleted_ = true;
    key.parent_ = nullptr;
}

NTSTATUS Registry::DeleteKey(RegistryKey& key) {
    // A key that is already deleted goes on to DeleteTree, which answers STATUS_KEY_DELETED.
    if (!key.deleted_ && !key.children_.empty()) return STATUS_CANNOT_DELETE;
    return DeleteTree(key);
}

NTSTATUS Registry::DeleteTree(RegistryKey& key) {
    if (key.deleted_) return STATUS_KEY_DELETED;
    // The root has no parent and the hives have the root as parent, so neither can be deleted.
    if (key.parent_ == nullptr || key.parent_ == root_.get()) return STATUS_CANNOT_DELETE;
    RegistryKey& parent = *key.parent_;
    // Keeps the key alive while its map entry is erased, so `key` still refers to a live object
    // when MarkDeleted runs.
    std::shared_ptr<RegistryKey> keep = parent.ChildShared(key.name_);
    parent.children_.erase(FoldRegistryName(key.name_));
    MarkDeleted(key);
    Touch(parent);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::SetValue(RegistryKey& key, std::string_view name, ULONG type,
                            std::span<const BYTE> data) {
    if (key.deleted_) return STATUS_KEY_DELETED;
    if (!IsValidValueName(name)) return STATUS_INVALID_PARAMETER;
    const std::string folded = FoldRegistryName(name);
    // The match ignores case: setting "volume" over "VOLUME" keeps the stored name and position
    // and replaces only the type and data.
    auto it = std::find_if(key.values_.begin(), key.values_.end(), [&](const RegistryValue& v) {
        return FoldRegistryName(v.name) == folded;
    });
    if (it == key.values_.end()) {
        // New values go at the end, which keeps them in first-set order.
        key.values_.push_back({std::string(name), type, {}});
        it = key.values_.end() - 1;
    }
    it->type = type;
    it->data.assign(data.begin(), data.end());
    Touch(key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteValue(RegistryKey& key, std::string_view name) {
    if (key.deleted_) return STATUS_KEY_DELETED;
    const std::string folded = FoldRegistryName(name);
    auto it = std::find_if(key.values_.begin(), key.values_.end(), [&](const RegistryValue& v) {
        return FoldRegistryName(v.name) == folded;
    });
    if (it == key.values_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    key.values_.erase(it);
    Touch(key);
    return STATUS_SUCCESS;
}

// Handles count up from 0x40000000 in steps of 4, and the counter never goes back, so a closed
// handle's number is not handed out again. The entry holds the key's shared pointer.
HANDLE Registry::Open(std::shared_ptr<RegistryKey> key, ACCESS_MASK access) {
    const ULONG_PTR value = nextHandle_;
    nextHandle_ += 4;
    handles_[value] = OpenRegistryKey{std::move(key), access};
    return reinterpret_cast<HANDLE>(value);
}

const OpenRegistryKey* Registry::Lookup(HANDLE handle) const {
    auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
    return it == handles_.end() ? nullptr : &it->second;
}

bool Registry::Close(HANDLE handle) {
    return handles_.erase(reinterpret_cast<ULONG_PTR>(handle)) == 1;
}

void Registry::Touch(RegistryKey& key) {
    // Without a clock, every change stamps 0.
    key.lastWriteTime_ = clock_ ? clock_() : 0;
}

}  // namespace platform
