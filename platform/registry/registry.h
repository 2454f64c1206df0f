// Registry: the one registry of a machine, as a tree of keys holding typed values.
//
// Keys have case-insensitive names that keep the case they were created with; their
// subkeys are kept in the order Windows enumerates them (by upper-cased name), their
// values in the order they were first set. Values are raw bytes exactly as Windows
// stores them: strings are UTF-16LE, with whatever terminator the writer gave.
//
// The tree starts at the "REGISTRY" key with the two hives "MACHINE" and "USER", as
// the kernel names them (\Registry\Machine, \Registry\User). Both views work on this
// one tree: the kernel view (zw_registry.h) by kernel paths and handles, the Win32
// view (win_registry.h) by HKEYs with the 32-bit redirection of a WOW64 caller.
// Export and import in the .reg text form are in reg_file.h.
//
// Open keys are held through a small handle table of the registry's own; a handle
// keeps its key alive after the key is deleted, and then answers "key deleted".
//
// Code inside a machine finds the registry as the current one (Machine owns it).
// Fibers are cooperative and no registry call waits, so each call is atomic.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/status.h"
#include "platform/core/types.h"
#include "platform/registry/registry_types.h"

namespace platform {

// The longest key name (one path component) Windows accepts, in characters.
inline constexpr std::size_t kMaxKeyNameChars = 255;
// The longest value name, in characters.
inline constexpr std::size_t kMaxValueNameChars = 16383;

// The user a fresh machine has, and the caller the Win32 view assumes by default.
inline constexpr std::string_view kDefaultUserSid = "S-1-5-21-1000-1001";

// Who calls the Win32 view: the user whose hive HKEY_CURRENT_USER is, whether the
// process is a 32-bit one on the 64-bit machine (it then sees the 32-bit view of
// HKLM\SOFTWARE), and whether it runs with administrator rights (without them keys
// under HKEY_LOCAL_MACHINE open for reading only).
struct RegistryCaller {
    std::string userSid = std::string(kDefaultUserSid);
    bool wow64 = false;
    bool elevated = true;
};

struct RegistryValue {
    std::string name;  // UTF-8; empty for the key's default value
    ULONG type = REG_NONE;
    std::vector<BYTE> data;
};

// Whether the registry takes `name` (UTF-8) as a key name: not empty, at most
// kMaxKeyNameChars, no backslash and no control character.
bool IsValidKeyName(std::string_view name);
// Whether it takes `name` as a value name: at most kMaxValueNameChars, no control
// character (so every value has a one-line .reg form).
bool IsValidValueName(std::string_view name);

// Upper-cases ASCII letters: the key and value name comparison of the registry.
std::string FoldRegistryName(std::string_view name);

class RegistryKey {
  public:
    RegistryKey(std::string name, RegistryKey* parent) : name_(std::move(name)), parent_(parent) {}
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // The key's own name as created (UTF-8).
    const std::string& name() const { return name_; }
    // Null for the REGISTRY root, and for a deleted key.
    RegistryKey* parent() const { return parent_; }
    bool deleted() const { return deleted_; }
    // 100-ns units of the machine's clock at the last change of the key's values or
    // subkey list.
    LONGLONG lastWriteTime() const { return lastWriteTime_; }

    // The child of that name (any case), or null.
    RegistryKey* Child(std::string_view name) const;
    std::shared_ptr<RegistryKey> ChildShared(std::string_view name) const;
    // Children in enumeration order.
    std::vector<RegistryKey*> Children() const;
    std::size_t ChildCount() const { return children_.size(); }

    const RegistryValue* FindValue(std::string_view name) const;
    const std::vector<RegistryValue>& values() const { return values_; }

    // "\REGISTRY\MACHINE\SOFTWARE": the kernel path with the case each key was
    // created with.
    std::string KernelPath() const;
    // True when this key is at `path`, given as upper-case names from the root's
    // child down ({"MACHINE", "SOFTWARE"}).
    bool IsAt(std::initializer_list<std::string_view> path) const;

  private:
    friend class Registry;
    std::string name_;
    RegistryKey* parent_;
    bool deleted_ = false;
    LONGLONG lastWriteTime_ = 0;
    std::map<std::string, std::shared_ptr<RegistryKey>> children_;  // by folded name
    std::vector<RegistryValue> values_;
};

// An open key: what a handle of either view stands for.
struct OpenRegistryKey {
    std::shared_ptr<RegistryKey> key;
    ACCESS_MASK access = 0;
};

class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The registry of the machine running on this OS thread; a registry call outside
    // any machine is a programming error and aborts with a message.
    static Registry& Current();
    static Registry* CurrentOrNull();
    // Makes `registry` current until the scope ends.
    class Scope {
      public:
        explicit Scope(Registry& registry);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Registry* previous_;
    };

    // Creates the keys every Windows installation has: HKLM\SOFTWARE (with Classes
    // and the 32-bit Wow6432Node), HKLM\SYSTEM\CurrentControlSet\{Control, Enum,
    // Services}, and the hive of `userSid` under HKEY_USERS.
    void AddBaseKeys(std::string_view userSid = kDefaultUserSid);

    // The time source for last-write times (100-ns units); 0 until one is set.
    void SetClock(std::function<LONGLONG()> clock) { clock_ = std::move(clock); }
    // Who calls the Win32 view; the machine installs a resolver that asks the
    // current process. Without one, the default RegistryCaller.
    void SetCallerResolver(std::function<RegistryCaller()> resolver) {
        callerResolver_ = std::move(resolver);
    }
    RegistryCaller Caller() const { return callerResolver_ ? callerResolver_() : RegistryCaller{}; }

    RegistryKey& root() { return *root_; }
    RegistryKey& machineHive() { return *root_->Child("MACHINE"); }
    RegistryKey& usersHive() { return *root_->Child("USER"); }
    std::shared_ptr<RegistryKey> Share(RegistryKey& key);

    // Walks `path` (names separated by backslashes) down from `from`; null when a key
    // on the way is missing. An empty path gives `from` itself.
    std::shared_ptr<RegistryKey> Find(RegistryKey& from, std::string_view path);

    // Creates the child `name` of `parent`, or opens it when it exists.
    // STATUS_INVALID_PARAMETER for a name that is empty, too long, or holds a
    // backslash or a control character; STATUS_KEY_DELETED for a deleted parent.
    [[nodiscard]] NTSTATUS CreateChild(RegistryKey& parent, std::string_view name,
                                       std::shared_ptr<RegistryKey>* child, bool* created);
    // Creates every missing key of `path` below `from`.
    [[nodiscard]] NTSTATUS CreatePath(RegistryKey& from, std::string_view path,
                                      std::shared_ptr<RegistryKey>* key, bool* created);
    // Deletes a key without subkeys (STATUS_CANNOT_DELETE when it has some, or is a
    // hive or the root). Open handles keep it, marked deleted.
    [[nodiscard]] NTSTATUS DeleteKey(RegistryKey& key);
    // Deletes the key and everything below it.
    [[nodiscard]] NTSTATUS DeleteTree(RegistryKey& key);

    // Sets (adds or replaces) the value `name` of `key`. STATUS_INVALID_PARAMETER for
    // a name too long or with a control character.
    [[nodiscard]] NTSTATUS SetValue(RegistryKey& key, std::string_view name, ULONG type,
                                    std::span<const BYTE> data);
    // STATUS_OBJECT_NAME_NOT_FOUND when there is no such value.
    [[nodiscard]] NTSTATUS DeleteValue(RegistryKey& key, std::string_view name);

    // The handle table. Handles are opaque, never null, never reused while open.
    HANDLE Open(std::shared_ptr<RegistryKey> key, ACCESS_MASK access);
    // Null for a handle that is not open.
    const OpenRegistryKey* Lookup(HANDLE handle) const;
    // False for a handle that is not open.
    bool Close(HANDLE handle);
    std::size_t OpenHandleCount() const { return handles_.size(); }

  private:
    void Touch(RegistryKey& key);
    static void MarkDeleted(RegistryKey& key);

    std::shared_ptr<RegistryKey> root_;
    std::function<LONGLONG()> clock_;
    std::function<RegistryCaller()> callerResolver_;
    std::map<ULONG_PTR, OpenRegistryKey> handles_;
    // Apart from the kernel's thread handles, which count up from 4.
    ULONG_PTR nextHandle_ = 0x40000000;
};

// Splits "A\B\C" into its names; empty names stay in the list (callers reject them).
std::vector<std::string_view> SplitRegistryPath(std::string_view path);

}  // namespace platform
