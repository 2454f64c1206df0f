// `kaldrit machine services` and `kaldrit machine com`: the services the service control
// manager knows and the COM classes registered, on a machine with the driver package
// installed and the device plugged in, as Windows' own tools would list them.
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/core/utf16.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/machine_command.h"
#include "tools/kaldrit/machine_setup.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// Lists, for a machine with the driver package installed and a default device plugged in, the
// services the service control manager reports and the COM classes that have an in-process server.
// Both runners use InstalledMachine for the setup, then print either an aligned table or one JSON
// object built with ordered_json. TypeName, StartName and StateName turn service numbers into
// words, falling back to the raw number. CollectClasses reads three CLSID keys in turn (machine,
// 32-bit machine, user), using StringValue to decode their UTF-16 string values into ComClass
// records.
std::string TypeName(DWORD type) {
    switch (type) {
        case SERVICE_KERNEL_DRIVER:
            return "kernel driver";
        case SERVICE_FILE_SYSTEM_DRIVER:
            return "file system driver";
        case SERVICE_WIN32_OWN_PROCESS:
            return "own process";
        case SERVICE_WIN32_SHARE_PROCESS:
            return "share process";
        default:
            return "type " + std::to_string(type);
    }
}

// Start types 0 to 4 index the table directly (SERVICE_DISABLED is 4); DWORD is unsigned, so every
// other value is above 4 and prints as "start N".
std::string StartName(DWORD start) {
    static const char* const kNames[] = {"boot", "system", "auto", "demand", "disabled"};
    return start <= SERVICE_DISABLED ? kNames[start] : "start " + std::to_string(start);
}

std::string StateName(DWORD state) {
    static const char* const kNames[] = {
        "",        "stopped",          "start pending", "stop pending",
        "running", "continue pending", "pause pending", "paused"};
    // Slot 0 is empty because SERVICE_STOPPED is 1; 0 and any value above 7 (SERVICE_PAUSED) print
    // as "state N".
    return state >= SERVICE_STOPPED && state <= 7 ? kNames[state]
                                                  : "state " + std::to_string(state);
}

// A machine with the driver package installed and the device plugged in; false (with the
// report on stderr) when that fails.
bool InstalledMachine(platform::Machine& machine, sim::AudioDevice& device, const char* name) {
    // Same setup as `machine reg --plugged`, with the caller's subcommand words in the stderr
    // message.
    const platform::RunOutcome outcome = PlugWithDriver(machine, device);
    if (outcome.Ok()) return true;
    std::fprintf(stderr, "kaldrit %s: %s\n", name, outcome.report.c_str());
    return false;
}

// A string value of a registry key, without its terminator; empty when missing.
std::string StringValue(const platform::RegistryKey& key, std::string_view name) {
    const platform::RegistryValue* value = key.FindValue(name);
    // A missing value, or one of another type, gives an empty string; for example, a class with no
    // default value then shows as "(no name)".
    if (value == nullptr || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return {};
    // The bytes are taken as two-byte UTF-16 units, with memcpy because the byte buffer need not
    // be aligned for char16_t. An odd trailing byte is dropped by the division, and every trailing
    // NUL is stripped: 6 bytes holding "ab" and a terminator give 3 units, then "ab".
    std::u16string wide(value->data.size() / 2, u'\0');
    std::memcpy(wide.data(), value->data.data(), wide.size() * 2);
    while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
    return platform::Utf16ToUtf8(wide);
}

// One listed class: `clsid` is the subkey name as stored and `name` is that key's default value.
struct ComClass {
    std::string clsid;
    std::string name;
    std::string server;
    std::string threadingModel;
    std::string scope;  // "machine", "machine (32-bit)" or "user"
};

// The classes with an in-process server under one CLSID key.
void CollectClasses(const platform::RegistryKey* clsidKey, const char* scope,
                    std::vector<ComClass>& classes) {
    // A hive without this CLSID key adds nothing.
    if (clsidKey == nullptr) return;
    for (const platform::RegistryKey* key : clsidKey->Children()) {
        const platform::RegistryKey* server = key->Child("InprocServer32");
        // Only subkeys that have an InprocServer32 child are listed; the server is that child's
        // default value, and ThreadingModel is empty when absent.
        if (server == nullptr) continue;
        classes.push_back({key->name(), StringValue(*key, ""), StringValue(*server, ""),
                           StringValue(*server, "ThreadingModel"), scope});
    }
}

}  // namespace

Usage MachineServicesUsage(bool& json) {
    return {.words = "machine services",
            .options = {JsonOption("print the services as one JSON object", json)}};
}

Usage MachineComUsage(bool& json) {
    return {.words = "machine com",
            .options = {JsonOption("print the classes as one JSON object", json)}};
}

int RunMachineServices(std::span<const std::string_view> args) {
    bool json = false;
    if (!ParseArgs("machine services", MachineServicesUsage(json), args)) return kExitUsage;
    platform::Machine machine;
    sim::AudioDevice device{sim::AudioDeviceOptions{}};
    if (!InstalledMachine(machine, device, "machine services")) return kExitFault;
    std::vector<platform::ServiceInfo> services;
    {
        // Services() is read while a Machine::Scope for this machine exists. The result is kept in
        // `services` so that printing happens after the scope has closed.
        platform::Machine::Scope scope(machine);
        services = machine.services().Services();
    }
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const platform::ServiceInfo& service : services) {
            list.push_back({{"name", service.name},
                            {"type", TypeName(service.type)},
                            {"start", StartName(service.startType)},
                            {"state", StateName(service.state)},
                            {"image_path", service.imagePath}});
        }
        std::printf("%s\n", nlohmann::ordered_json{{"services", list}}.dump().c_str());
        return kExitOk;
    }
    // Fixed column widths: a name longer than its width pushes the rest of that row to the right.
    std::printf("%-12s %-14s %-8s %-8s %s\n", "NAME", "TYPE", "START", "STATE", "IMAGE PATH");
    for (const platform::ServiceInfo& service : services) {
        std::printf("%-12s %-14s %-8s %-8s %s\n", service.name.c_str(),
                    TypeName(service.type).c_str(), StartName(service.startType).c_str(),
                    StateName(service.state).c_str(), service.imagePath.c_str());
    }
    return kExitOk;
}

int RunMachineCom(std::span<const std::string_view> args) {
    bool json = false;
    if (!ParseArgs("machine com", MachineComUsage(json), args)) return kExitUsage;
    platform::Machine machine;
    sim::AudioDevice device{sim::AudioDeviceOptions{}};
    if (!InstalledMachine(machine, device, "machine com")) return kExitFault;
    platform::Registry& registry = machine.registry();
    std::vector<ComClass> classes;
    // Find returns a shared_ptr temporary, which lives until the end of the full expression, so
    // the raw pointer from .get() stays valid for the whole CollectClasses call.
    CollectClasses(registry.Find(registry.machineHive(), "SOFTWARE\\Classes\\CLSID").get(),
                   "machine", classes);
    CollectClasses(
        registry.Find(registry.machineHive(), "SOFTWARE\\Classes\\Wow6432Node\\CLSID").get(),
        "machine (32-bit)", classes);
    CollectClasses(registry
                       .Find(registry.usersHive(),
                             std::string(platform::kDefaultUserSid) + "\\Software\\Classes\\CLSID")
                       .get(),
                   "user", classes);
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ComClass& c : classes) {
            list.push_back({{"clsid", c.clsid},
                            {"name", c.name},
                            {"server", c.server},
                            {"threading_model", c.threadingModel},
                            {"registered_for", c.scope}});
        }
        std::printf("%s\n", nlohmann::ordered_json{{"classes", list}}.dump().c_str());
        return kExitOk;
    }
    // Only the text form prints this message; with --json an empty list is printed as an empty
    // "classes" array.
    if (classes.empty()) {
        std::printf("No COM class is registered with an in-process server.\n");
        return kExitOk;
    }
    for (const ComClass& c : classes) {
        std::printf("%s  %s\n  server %s, threading model %s, registered for the %s\n",
                    c.clsid.c_str(), c.name.empty() ? "(no name)" : c.name.c_str(),
                    c.server.c_str(), c.threadingModel.empty() ? "none" : c.threadingModel.c_str(),
                    c.scope.c_str());
    }
    return kExitOk;
}

}  // namespace kaldrit
