/*
 * Keeps one machine's namespace as a map from upper-cased name to the name as written and its
 * object, holding one reference for each entry. A path is resolved by taking its longest named
 * prefix and, when that prefix names a link, substituting the link's target and starting again.
 * The current instance is a thread-local pointer that Scope sets and restores. Processes and
 * thread objects are held by owned references for the manager's whole life. The System process has
 * ID 4, and later processes take IDs from 8 upward in steps of 4.
 */
#include "platform/object/object_manager.h"

#include <cstdio>
#include <cstdlib>

#include "platform/kernel/kernel.h"
#include "platform/object/system_thread.h"

namespace platform {
namespace {

thread_local ObjectManager* tCurrent = nullptr;
// A chain of links longer than this is a loop.
constexpr int kMaxLinkSteps = 16;

// Upper-cases ASCII letters only; every other character, including non-ASCII letters, is compared
// as it is.
std::u16string Key(std::u16string_view name) {
    std::u16string key(name);
    for (char16_t& c : key) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return key;
}

class SymbolicLink final : public Object {
  public:
    explicit SymbolicLink(std::u16string target) : target_(std::move(target)) {}
    const char* TypeName() const override { return "SymbolicLink"; }
    const std::u16string& Target() const { return target_; }

  private:
    std::u16string target_;
};

}  // namespace

// Adopted, so system_ holds the new process's only reference.
ObjectManager::ObjectManager()
    : system_(Ref<Process>::Adopt(new Process(4, "System", ProcessOptions{}))) {}

ObjectManager::~ObjectManager() {
    // Drops the namespace's reference on each named object, and any object with no other reference
    // is destroyed here.
    for (auto& [key, entry] : names_) entry.object->Dereference();
}

ObjectManager& ObjectManager::Current() {
    if (tCurrent == nullptr) {
        std::fprintf(stderr, "object manager called outside a running machine\n");
        std::abort();
    }
    return *tCurrent;
}

ObjectManager* ObjectManager::CurrentOrNull() {
    return tCurrent;
}

// Saves the previous current instance, so nested scopes restore it in turn, provided they end in
// reverse order.
ObjectManager::Scope::Scope(ObjectManager& objects) : previous_(tCurrent) {
    tCurrent = &objects;
}
ObjectManager::Scope::~Scope() {
    tCurrent = previous_;
}

NTSTATUS ObjectManager::Insert(std::u16string_view path, Object& object) {
    // try_emplace leaves an existing entry untouched, so on a collision the first object stays and
    // gains no reference.
    auto [it, inserted] = names_.try_emplace(Key(path), Entry{std::u16string(path), &object});
    if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
    object.Reference();
    return STATUS_SUCCESS;
}

bool ObjectManager::Remove(std::u16string_view path) {
    auto it = names_.find(Key(path));
    if (it == names_.end()) return false;
    Object* object = it->second.object;
    names_.erase(it);
    object->Dereference();
    return true;
}

Object* ObjectManager::Find(std::u16string_view path) const {
    auto it = names_.find(Key(path));
    return it == names_.end() ? nullptr : it->second.object;
}

NTSTATUS ObjectManager::CreateSymbolicLink(std::u16string_view link, std::u16string_view target) {
    auto* object = new SymbolicLink(std::u16string(target));
    const NTSTATUS status = Insert(link, *object);
    // Drops the creation reference. On success the namespace holds the only reference; on a
    // collision this destroys the link.
    object->Dereference();
    return status;
}

ObjectManager::Resolved ObjectManager::Resolve(std::u16string_view path) const {
    std::u16string current(path);
    for (int step = 0; step < kMaxLinkSteps; ++step) {
        // The longest prefix that names an object, cut at a backslash or the end.
        std::size_t length = current.size();
        Object* found = nullptr;
        while (length > 0) {
            // Example: with "\Device\Loop" named, "\Device\Loop\GLOBAL" misses as a whole, is cut
            // at its last backslash to "\Device\Loop", is found, and leaves "\GLOBAL" as the
            // remainder.
            found = Find(std::u16string_view(current).substr(0, length));
            if (found != nullptr) break;
            const std::size_t slash = current.rfind(u'\\', length - 1);
            // A cut at index 0 would leave no name, so the search ends there with nothing found.
            if (slash == std::u16string::npos || slash == 0) break;
            length = slash;
        }
        if (found == nullptr) return {};
        std::u16string remainder = current.substr(length);
        if (auto* link = dynamic_cast<SymbolicLink*>(found)) {
            // The remainder is appended to the target and the whole path is resolved again. If
            // kMaxLinkSteps passes go by without reaching an object that is not a link, nothing is
            // returned.
            current = link->Target() + remainder;
            continue;
        }
        return {found, std::move(remainder)};
    }
    return {};
}

std::vector<std::u16string> ObjectManager::NamesIn(std::u16string_view directory) const {
    std::vector<std::u16string> names;
    const std::u16string prefix = Key(directory) + u"\\";
    for (const auto& [key, entry] : names_) {
        // Only direct children qualify: the key must be longer than the prefix and contain no
        // further backslash after it.
        if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
            key.find(u'\\', prefix.size()) == std::u16string::npos) {
            // The result gives the name as first written, in the order of the upper-cased keys.
            names.push_back(entry.name);
        }
    }
    return names;
}

Process& ObjectManager::NewProcess(std::string name, ProcessOptions options) {
    processes_.push_back(
        Ref<Process>::Adopt(new Process(nextProcessId_, std::move(name), std::move(options))));
    nextProcessId_ += 4;
    return *processes_.back();
}

Process* ObjectManager::FindProcess(ULONG id) const {
    // System is kept apart from processes_, so it is checked first.
    if (id == system_->Id()) return system_.get();
    for (const Ref<Process>& process : processes_) {
        if (process->Id() == id) return process.get();
    }
    return nullptr;
}

KTHREAD& ObjectManager::NewThread() {
    threads_.push_back(Ref<KTHREAD>::Adopt(new KTHREAD));
    return *threads_.back();
}

Process& CurrentProcess() {
    Process* process = Kernel::Current().CurrentThread().process;
    // A thread with no process counts as running in System.
    return process != nullptr ? *process : ObjectManager::Current().System();
}

}  // namespace platform
