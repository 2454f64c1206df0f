/*
 * Stands in for the PnP manager's per-device routines so tests can run the driver without a real
 * bus. The Io* functions find the test's PnpStandIn through a per-thread pointer and answer only
 * for its pdo. They build registry paths and interface links from the fixed hardware ID and
 * instance. Install writes the keys that IoOpenDeviceRegistryKey later opens by path, so a test
 * runs it before the driver starts. Link and InterfaceKeyPath share DeviceId, so each link names
 * its own interface key.
 */
#include "driver/ks/pnp_stand_in_test.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/io/pnp_routines.h"
#include "platform/kernel/pool.h"
#include "platform/registry/zw_registry.h"

#include <gtest/gtest.h>

namespace driver_test {

namespace {

// Each char goes through unsigned char before tolower, which keeps bytes above 0x7F out of
// tolower's undefined negative range.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Backslashes become '#', then the instance follows, e.g.
// "USB#VID_2E4A&PID_7A31&MI_01#6&2f1c0a7&0&0001".
std::string DeviceId() {
    std::string id = platform::Utf16ToUtf8(kHardwareId);
    std::replace(id.begin(), id.end(), '\\', '#');
    return id + "#" + platform::Utf16ToUtf8(kInstance);
}

// Makes a machine-hive-relative path absolute in the kernel namespace, for OpenRegistryKeyByPath.
std::u16string KernelPath(const std::string& machinePath) {
    return platform::Utf8ToUtf16("\\Registry\\Machine\\" + machinePath);
}

// ASSERT_EQ returns from this void function on failure, so a failed CreatePath writes no value.
void SetValue(platform::Registry& registry, const std::string& path, std::string_view name,
              ULONG type, const void* data, std::size_t bytes) {
    std::shared_ptr<platform::RegistryKey> key;
    bool created = false;
    ASSERT_EQ(registry.CreatePath(registry.machineHive(), path, &key, &created), STATUS_SUCCESS);
    const auto* begin = static_cast<const BYTE*>(data);
    ASSERT_EQ(registry.SetValue(*key, name, type, {begin, bytes}), STATUS_SUCCESS);
}

// A multi-string of `strings`, in paged pool, as the PnP manager hands lists out.
WCHAR* PoolMultiString(const std::vector<std::u16string>& strings) {
    // Each string carries its own NUL and one more ends the list; an empty vector yields a lone
    // NUL.
    std::u16string all;
    for (const std::u16string& s : strings) all += s + u'\0';
    all += u'\0';
    auto* list =
        static_cast<WCHAR*>(ExAllocatePoolZero(PagedPool, all.size() * 2, PoolTag("PnpL")));
    if (list != nullptr) std::memcpy(list, all.data(), all.size() * 2);
    return list;
}

}  // namespace

PnpStandIn*& PnpStandIn::Current() {
    thread_local PnpStandIn* current = nullptr;
    return current;
}

// The class segment keeps the GUID string as returned, but the interface subkey uses it
// lowercased.
std::string InterfaceKeyPath(const GUID& category) {
    return "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
           platform::GuidToRegistryString(category) + "\\##?#" + DeviceId() + "#" +
           Lower(platform::GuidToRegistryString(category)) + "\\#GLOBAL";
}

std::string EnumKeyPath(const std::u16string& hardwareId) {
    return "SYSTEM\\CurrentControlSet\\Enum\\" + platform::Utf16ToUtf8(hardwareId) + "\\" +
           platform::Utf16ToUtf8(kInstance);
}

// Uses the same device ID and lowercased GUID as InterfaceKeyPath, ending in "\GLOBAL".
std::u16string PnpStandIn::Link(const GUID& category) const {
    return platform::Utf8ToUtf16("\\??\\" + DeviceId() + "#" +
                                 Lower(platform::GuidToRegistryString(category)) + "\\GLOBAL");
}

void PnpStandIn::Install(platform::Registry& registry) const {
    const std::u16string description = u"Brenlo Kaldrit Hi-Fi Device";
    // String sizes are (length + 1) * 2 so the stored REG_SZ includes its terminating NUL.
    SetValue(registry, EnumKeyPath(kHardwareId), "DeviceDesc", REG_SZ, description.c_str(),
             (description.size() + 1) * 2);
    const std::u16string clsid = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
    const std::u16string name = u"Brenlo Kaldrit Hi-Fi Sound";
    // Each installed category gets its own interface key with the same CLSID and FriendlyName.
    for (const GUID& category : categories) {
        const std::string parameters = InterfaceKeyPath(category) + "\\Device Parameters";
        SetValue(registry, parameters, "CLSID", REG_SZ, clsid.c_str(), (clsid.size() + 1) * 2);
        SetValue(registry, parameters, "FriendlyName", REG_SZ, name.c_str(), (name.size() + 1) * 2);
    }
    const ULONG zero = 0;
    SetValue(registry, std::string(kDriverKey) + "\\Settings", "DacVol_0", REG_DWORD, &zero, 4);
    SetValue(registry, std::string(kDriverKey) + "\\Settings", "DacVol_1", REG_DWORD, &zero, 4);
}

}  // namespace driver_test

using driver_test::PnpStandIn;

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                             ULONG bufferLength, PVOID buffer, ULONG* resultLength) {
    PnpStandIn* pnp = PnpStandIn::Current();
    if (pnp == nullptr || pdo != pnp->pdo || property != DevicePropertyHardwareID) {
        return STATUS_INVALID_PARAMETER;
    }
    // The hook runs before the list is built, so it can still change hardwareIds.
    if (pnp->onHardwareIds) pnp->onHardwareIds();
    std::u16string all;
    for (const std::u16string& id : pnp->hardwareIds) all += id + u'\0';
    all += u'\0';
    *resultLength = static_cast<ULONG>(all.size() * 2);
    // The needed size is reported even on failure; one 27-character ID needs (27 + 1 + 1) * 2 = 58
    // bytes.
    if (bufferLength < *resultLength) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, all.data(), *resultLength);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG keyType, ULONG desiredAccess,
                                 HANDLE* key) {
    PnpStandIn* pnp = PnpStandIn::Current();
    if (pnp == nullptr || pdo != pnp->pdo) return STATUS_INVALID_PARAMETER;
    // The Enum key path always uses kHardwareId, not the hardwareIds list.
    const std::string path = (keyType & PLUGPLAY_REGKEY_DRIVER) != 0
                                 ? std::string(driver_test::kDriverKey)
                                 : driver_test::EnumKeyPath(driver_test::kHardwareId);
    return platform::OpenRegistryKeyByPath(driver_test::KernelPath(path), desiredAccess, true, key);
}

NTSTATUS IoGetDeviceInterfaces(const GUID* category, PDEVICE_OBJECT pdo, ULONG,
                               WCHAR** symbolicLinkList) {
    PnpStandIn* pnp = PnpStandIn::Current();
    if (pnp == nullptr) return STATUS_INVALID_PARAMETER;
    std::vector<std::u16string> links;
    // An unknown pdo or uninstalled category still succeeds, with an empty list.
    if (pdo == pnp->pdo && std::find(pnp->categories.begin(), pnp->categories.end(), *category) !=
                               pnp->categories.end()) {
        links.push_back(pnp->Link(*category));
    }
    *symbolicLinkList = driver_test::PoolMultiString(links);
    return *symbolicLinkList != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject) {
    PnpStandIn* pnp = PnpStandIn::Current();
    if (pnp == nullptr) return STATUS_INVALID_PARAMETER;
    // The same device object registered twice is kept twice.
    pnp->shutdownRegistered.push_back(deviceObject);
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject) {
    PnpStandIn* pnp = PnpStandIn::Current();
    if (pnp == nullptr) return;
    // std::erase removes every occurrence.
    std::erase(pnp->shutdownRegistered, deviceObject);
}
