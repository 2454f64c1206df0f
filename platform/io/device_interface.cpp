/*
 * Keeps the PnP manager's list of device interfaces and serves the I/O calls that read device
 * properties and registry keys. IoRegisterDeviceInterface builds a link name from the device
 * instance, category and reference string, and adds an entry once, writing its DeviceClasses keys.
 * IoSetDeviceInterfaceState then creates or removes the shared link object and notifies listeners,
 * and IoGetDeviceInterfaces lists entries by category. Links are matched without regard to ASCII
 * case, and strings and lists handed out are pool blocks the caller frees.
 */
#include "platform/io/device_interface.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/io/io_manager.h"
#include "platform/io/pnp_manager.h"
#include "platform/object/object_manager.h"
#include "platform/registry/registry.h"
#include "platform/registry/zw_registry.h"

using platform::DeviceInterface;
using platform::DeviceNode;
using platform::PnpManager;

namespace {

// The tag RtlFreeUnicodeString frees with.
constexpr ULONG kStringTag = PoolTag("Ustr");
// Tag of the multi-string list that IoGetDeviceInterfaces gives out.
constexpr ULONG kListTag = PoolTag("IoDl");

// Folds only ASCII A to Z; every other character stays as it is.
std::u16string Lower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

// "USB\VID_2E4A&PID_7A31&MI_01\6&1&0&0001" → "USB#VID_2E4A&PID_7A31&MI_01#6&1&0&0001".
std::u16string HashedInstance(const std::string& instancePath) {
    std::u16string text = platform::Utf8ToUtf16(instancePath);
    std::replace(text.begin(), text.end(), u'\\', u'#');
    return text;
}

// The link without its reference string: the name of the link object.
std::u16string BaseLink(const DeviceInterface& entry) {
    // The link is the base, a backslash, then the reference string, so the reference and one more
    // character are cut: a link ending in \ref with reference ref loses 4 characters.
    if (entry.referenceString.empty()) return entry.symbolicLink;
    return entry.symbolicLink.substr(0,
                                     entry.symbolicLink.size() - entry.referenceString.size() - 1);
}

NTSTATUS CopyToUnicode(std::u16string_view text, PUNICODE_STRING out) {
    // Length excludes the terminating null and MaximumLength includes it: "ab" gives Length 4 and
    // MaximumLength 6.
    const std::size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Little-endian UTF-16 with a terminating null, as REG_SZ data: u"A" becomes 41 00 00 00.
std::vector<BYTE> Utf16Bytes(std::u16string text) {
    text.push_back(u'\0');
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// The interface's DeviceClasses keys, as an installation leaves them: the interface
// key with the device's instance, and its "#REF" key with the link.
void WriteDeviceClassesKeys(const DeviceInterface& entry, const std::string& instancePath) {
    platform::Registry& registry = platform::Registry::Current();
    std::u16string base = BaseLink(entry);
    const std::u16string keyName = u"##?#" + base.substr(4);  // "\??\" written "##?#"
    const std::string path = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                             platform::GuidToRegistryString(entry.category) + "\\" +
                             platform::Utf16ToUtf8(keyName);
    std::shared_ptr<platform::RegistryKey> key;
    bool created = false;
    // A registry failure ends the write quietly; registration goes on without the keys.
    if (!NT_SUCCESS(registry.CreatePath(registry.machineHive(), path, &key, &created))) return;
    (void)registry.SetValue(*key, "DeviceInstance", REG_SZ,
                            Utf16Bytes(platform::Utf8ToUtf16(instancePath)));
    std::shared_ptr<platform::RegistryKey> reference;
    // The reference key is # followed by the reference string, so an empty reference gives a key
    // named just #.
    if (!NT_SUCCESS(registry.CreateChild(*key, "#" + platform::Utf16ToUtf8(entry.referenceString),
                                         &reference, &created))) {
        return;
    }
    (void)registry.SetValue(*reference, "SymbolicLink", REG_SZ, Utf16Bytes(entry.symbolicLink));
}

DeviceInterface* FindInterface(std::u16string_view link) {
    for (DeviceInterface& entry : PnpManager::Current().Interfaces()) {
        if (Lower(entry.symbolicLink) == Lower(std::u16string(link))) return &entry;
    }
    return nullptr;
}

}  // namespace

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject,
                                   const GUID* interfaceClassGuid, PUNICODE_STRING referenceString,
                                   PUNICODE_STRING symbolicLinkName) {
    PnpManager& pnp = PnpManager::Current();
    DeviceNode* node = pnp.NodeOf(physicalDeviceObject);
    if (node == nullptr || interfaceClassGuid == nullptr || symbolicLinkName == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const std::u16string reference =
        referenceString != nullptr ? std::u16string(platform::View(*referenceString)) : u"";
    std::u16string link =
        u"\\??\\" + HashedInstance(node->InstancePath()) + u"#" +
        Lower(platform::Utf8ToUtf16(platform::GuidToRegistryString(*interfaceClassGuid)));
    if (!reference.empty()) link += u"\\" + reference;
    DeviceInterface* entry = FindInterface(link);
    // A repeated registration reuses the entry and writes no keys; only its device node is
    // updated, and a fresh copy of the link is returned either way.
    if (entry == nullptr) {
        pnp.Interfaces().push_back({*interfaceClassGuid, reference, link, node, false});
        entry = &pnp.Interfaces().back();
        WriteDeviceClassesKeys(*entry, node->InstancePath());
    }
    entry->node = node;
    return CopyToUnicode(entry->symbolicLink, symbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    if (symbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    DeviceInterface* entry = FindInterface(platform::View(*symbolicLinkName));
    if (entry == nullptr || entry->node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Asking for the state the entry already has succeeds without touching the link object or
    // sending a notification.
    if ((entry->enabled != 0) == (enable != 0)) return STATUS_SUCCESS;
    platform::ObjectManager& objects = platform::ObjectManager::Current();
    const std::u16string base = BaseLink(*entry);
    // Interfaces of one category on one device share the link object; it goes with
    // the last of them.
    int sharing = 0;
    for (const DeviceInterface& other : PnpManager::Current().Interfaces()) {
        // Counts other enabled entries with the same base link; the link object is created on
        // enable, or removed on disable, only when there are none.
        if (&other != entry && other.enabled && BaseLink(other) == base) ++sharing;
    }
    if (enable) {
        const std::u16string target = platform::IoManager::Current().DeviceName(entry->node->Pdo());
        // A device object without a name leaves nothing for the link to point at, so the enable
        // fails and the entry stays disabled.
        if (target.empty()) return STATUS_INVALID_DEVICE_REQUEST;
        if (sharing == 0) (void)objects.CreateSymbolicLink(base, target);
    } else if (sharing == 0) {
        objects.Remove(base);
    }
    entry->enabled = enable != 0;
    // Listeners get the full link, reference string included, not the base name of the link
    // object.
    PnpManager::Current().Notify({enable != 0, entry->category, entry->symbolicLink});
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* interfaceClassGuid, PDEVICE_OBJECT physicalDeviceObject,
                               ULONG flags, WCHAR** symbolicLinkList) {
    if (interfaceClassGuid == nullptr || symbolicLinkList == nullptr)
        return STATUS_INVALID_PARAMETER;
    PnpManager& pnp = PnpManager::Current();
    // A null device object lists the category across all devices; a non-null one that is not a PnP
    // device fails.
    DeviceNode* node = physicalDeviceObject ? pnp.NodeOf(physicalDeviceObject) : nullptr;
    if (physicalDeviceObject != nullptr && node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string list;
    for (const DeviceInterface& entry : pnp.Interfaces()) {
        if (entry.category != *interfaceClassGuid) continue;
        if (node != nullptr && entry.node != node) continue;
        if (!entry.enabled && (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) == 0) continue;
        list += entry.symbolicLink;
        list.push_back(u'\0');
    }
    // Each link ends with a null and one more closes the list, so an empty result is a single null
    // character.
    list.push_back(u'\0');
    auto* buffer = static_cast<WCHAR*>(
        ExAllocatePoolWithTag(PagedPool, list.size() * sizeof(WCHAR), kListTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(list.begin(), list.end(), buffer);
    *symbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty,
                             ULONG bufferLength, PVOID propertyBuffer, ULONG* resultLength) {
    DeviceNode* node = PnpManager::Current().NodeOf(deviceObject);
    if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string value;
    if (deviceProperty == DevicePropertyHardwareID) {
        for (const std::string& id : node->HardwareIds()) {
            value += platform::Utf8ToUtf16(id);
            value.push_back(u'\0');
        }
        value.push_back(u'\0');
    } else if (deviceProperty == DevicePropertyDeviceDescription) {
        // This property gives the instance path, null-terminated.
        value = platform::Utf8ToUtf16(node->InstancePath());
        value.push_back(u'\0');
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG bytes = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    // The needed size is reported before the size check, so a caller can ask with a zero buffer
    // and retry: hardware IDs A and BC give A\0BC\0\0, six characters or 12 bytes.
    if (resultLength != nullptr) *resultLength = bytes;
    if (bufferLength < bytes || propertyBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(propertyBuffer, value.data(), bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                 ACCESS_MASK desiredAccess, HANDLE* deviceRegKey) {
    DeviceNode* node = PnpManager::Current().NodeOf(deviceObject);
    if (node == nullptr || deviceRegKey == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\";
    // The driver flag is tested first, so a request with both flags opens the software key.
    if (devInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
        // One software key per device, named after its instance so it stays the same.
        std::string name = node->InstancePath();
        std::replace(name.begin(), name.end(), '\\', '#');
        path += u"Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\" +
                platform::Utf8ToUtf16(name);
    } else if (devInstKeyType & PLUGPLAY_REGKEY_DEVICE) {
        path += u"Enum\\" + platform::Utf8ToUtf16(node->InstancePath());
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return platform::OpenRegistryKeyByPath(path, desiredAccess, true, deviceRegKey);
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject) {
    auto& devices = platform::IoManager::Current().ShutdownDevices();
    // A device is kept at most once, so a repeated registration adds nothing and one
    // unregistration removes it.
    if (std::find(devices.begin(), devices.end(), deviceObject) == devices.end()) {
        devices.push_back(deviceObject);
    }
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject) {
    auto& devices = platform::IoManager::Current().ShutdownDevices();
    devices.erase(std::remove(devices.begin(), devices.end(), deviceObject), devices.end());
}
