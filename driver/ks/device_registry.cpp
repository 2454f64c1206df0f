// The registry values the driver keeps for its device: the friendly name in the Enum
// keys of every hardware ID, the symbolic link and parameters of each device
// interface's reference-string key under DeviceClasses, and the values of the driver
// key's subkeys. PASSIVE_LEVEL; none of it fails a start or a stop.
#include <algorithm>
#include <cstring>
#include <span>

#include "driver/ks/audio_device.h"
#include "driver/usb/usb_device.h"
#include "platform/io/device_interface.h"
#include "platform/object/system_thread.h"
#include "platform/registry/zw_registry.h"

namespace {

constexpr ULONG kLinkChars = 127;     // a symbolic link worked on, with its zero
constexpr ULONG kKeyPathChars = 256;  // a DeviceClasses key path, with its zero
constexpr ULONG kEnumPathChars = 512;

constexpr WCHAR kDeviceClasses[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr WCHAR kCurrentEnum[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr WCHAR kOldEnum[] = u"\\Registry\\Machine\\Enum\\";
constexpr WCHAR kDeviceParameters[] = u"Device Parameters";
constexpr WCHAR kSymbolicLink[] = u"SymbolicLink";

// Counts characters up to the zero, with no bound, so `text` must be zero-terminated.
ULONG Length(const WCHAR* text) {
    ULONG chars = 0;
    while (text[chars] != 0) ++chars;
    return chars;
}

// Appends `text` (`chars` of it) to the zero-terminated string in `buffer`; false when
// it would not fit with its zero.
bool Append(std::span<WCHAR> buffer, const WCHAR* text, ULONG chars) {
    // The buffer must already hold a zero-terminated string; callers set its first character to
    // zero to start afresh. Example: with 8 slots and 5 used, 2 more characters fit (5+2+1 = 8)
    // but 3 do not. On failure the buffer is left unchanged.
    const ULONG used = Length(buffer.data());
    if (used + chars + 1 > buffer.size()) return false;
    std::copy_n(text, chars, buffer.data() + used);
    buffer[used + chars] = 0;
    return true;
}
bool Append(std::span<WCHAR> buffer, const WCHAR* text) {
    return Append(buffer, text, Length(text));
}

WCHAR Fold(WCHAR c) {
    // Upper-cases only ASCII a to z; every other character compares as it is.
    return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 0x20) : c;
}

// Where "\" + `reference` starts in `link`, compared without case; -1 when nowhere.
LONG FindReference(const WCHAR* link, const WCHAR* reference) {
    const ULONG linkChars = Length(link);
    const ULONG referenceChars = Length(reference);
    for (ULONG at = 0; at + referenceChars < linkChars; ++at) {
        if (link[at] != u'\\') continue;
        bool same = true;
        for (ULONG i = 0; i < referenceChars && same; ++i) {
            same = Fold(link[at + 1 + i]) == Fold(reference[i]);
        }
        if (same) return static_cast<LONG>(at);
    }
    return -1;
}

// The DeviceClasses key of an interface link: the category, the link up to its
// reference string with "\??\" written "##?#", then "\#" and the reference. Only
// links of the "\??\" form are taken.
bool DeviceClassesKey(const WCHAR* link, const GUID& category, const WCHAR* reference,
                      std::span<WCHAR> key) {
    const LONG at = FindReference(link, reference);
    constexpr WCHAR kPrefix[] = u"\\??\\";
    if (at < 4 || std::memcmp(link, kPrefix, 4 * sizeof(WCHAR)) != 0) return false;
    UNICODE_STRING categoryText{};
    if (!NT_SUCCESS(RtlStringFromGUID(category, &categoryText))) return false;
    key[0] = 0;
    const bool fits = Append(key, kDeviceClasses) &&
                      Append(key, categoryText.Buffer, categoryText.Length / sizeof(WCHAR)) &&
                      Append(key, u"\\##?#") && Append(key, link + 4, at - 4) &&
                      Append(key, u"\\#") && Append(key, reference);
    // The GUID text is freed on every path once built, whether or not the key fits.
    RtlFreeUnicodeString(&categoryText);
    return fits;
}

NTSTATUS OpenKey(const WCHAR* path, HANDLE root, bool create, HANDLE* key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               nullptr);
    // With `create` the key is opened or made; either way it is relative to `root` when one is
    // given.
    if (!create) return ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr);
}

NTSTATUS SetValue(HANDLE key, const WCHAR* valueName, ULONG type, const void* data, ULONG bytes) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    // ZwSetValueKey takes a non-const data pointer, hence the cast.
    return ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), bytes);
}

// Calls `write` with the DeviceClasses key of the first interface link of `category`
// whose key can be derived; `rewrite` puts the reference string after the link's last
// backslash first. The list is the device's, active or not.
template <typename Write>
NTSTATUS ForFirstInterfaceKey(PDEVICE_OBJECT pdo, const GUID& category, const WCHAR* reference,
                              bool rewrite, Write write) {
    WCHAR* list = nullptr;
    // Non-active interfaces are included, so the key can be written before the interface is
    // enabled.
    NTSTATUS status =
        IoGetDeviceInterfaces(&category, pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list);
    if (!NT_SUCCESS(status)) return status;
    for (const WCHAR* link = list; *link != 0; link += Length(link) + 1) {
        WCHAR copy[kLinkChars] = {};
        // A link the buffer cannot hold is skipped, never cut.
        if (Length(link) >= kLinkChars) continue;
        std::copy_n(link, Length(link), copy);
        if (rewrite) {
            WCHAR* lastSlash = nullptr;
            for (WCHAR* c = copy; *c != 0; ++c) {
                if (*c == u'\\') lastSlash = c;
            }
            if (lastSlash == nullptr) continue;
            lastSlash[1] = 0;
            if (!Append(copy, reference)) continue;
        }
        WCHAR key[kKeyPathChars] = {};
        if (!DeviceClassesKey(copy, category, reference, key)) continue;
        // Only the first link that yields a key is written, and its result is returned. When none
        // does, the status from the list query is returned and nothing is written.
        status = write(key, static_cast<const WCHAR*>(copy));
        break;
    }
    // The multi-string list was allocated by IoGetDeviceInterfaces and is freed here on every path
    // past the query.
    ExFreePool(list);
    return status;
}

}  // namespace

NTSTATUS AudioDevice::SetDeviceFriendlyName(ULONG bytes, const WCHAR* name) {
    PDEVICE_OBJECT pdo = ksDevice_->PhysicalDeviceObject;
    ULONG idBytes = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &idBytes);
    // The sizing call must report STATUS_BUFFER_TOO_SMALL. A success there gives nothing to size
    // and is turned into STATUS_UNSUCCESSFUL.
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    // Room for a missing list terminator, so a walk always ends.
    auto* ids =
        static_cast<WCHAR*>(ExAllocatePoolZero(PagedPool, idBytes + 2 * sizeof(WCHAR), kBufferTag));
    if (ids == nullptr) return STATUS_NO_MEMORY;
    // The two extra zeroed characters stay beyond the queried length, so the list ends in two
    // zeros even if the property lacks them.
    status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, idBytes, ids, &idBytes);
    if (NT_SUCCESS(status)) {
        // The first ID ends at its first comma.
        for (WCHAR* c = ids; *c != 0; ++c) {
            if (*c == u',') {
                *c = 0;
                break;
            }
        }
    }
    // The device key's own name is the instance name.
    HANDLE deviceKey = nullptr;
    KEY_BASIC_INFORMATION* info = nullptr;
    if (NT_SUCCESS(status)) {
        status =
            IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                    KEY_ALL_ACCESS, &deviceKey);
    }
    if (NT_SUCCESS(status)) {
        ULONG infoBytes = 0;
        // KEY_BASIC_INFORMATION is variable-length: a sizing call first, then the real query into
        // a buffer of the reported size.
        status = ZwQueryKey(deviceKey, KeyBasicInformation, nullptr, 0, &infoBytes);
        if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
            info = static_cast<KEY_BASIC_INFORMATION*>(
                ExAllocatePoolZero(PagedPool, infoBytes, kBufferTag));
            status = info == nullptr
                         ? STATUS_NO_MEMORY
                         : ZwQueryKey(deviceKey, KeyBasicInformation, info, infoBytes, &infoBytes);
        }
        (void)ZwClose(deviceKey);
    }
    if (NT_SUCCESS(status)) {
        // Every hardware ID is tried: each that has an Enum key gets the name.
        for (const WCHAR* id = ids; *id != 0; id += Length(id) + 1) {
            WCHAR path[kEnumPathChars] = {};
            HANDLE key = nullptr;
            bool open = false;
            // CurrentControlSet's Enum is tried first and the old Enum root only when that key
            // cannot be opened.
            for (const WCHAR* root : {kCurrentEnum, kOldEnum}) {
                path[0] = 0;
                if (Append(path, root) && Append(path, id) && Append(path, u"\\") &&
                    Append(path, info->Name, info->NameLength / sizeof(WCHAR))) {
                    status = OpenKey(path, nullptr, false, &key);
                    if (NT_SUCCESS(status)) {
                        open = true;
                        break;
                    }
                }
            }
            if (!open) continue;
            status = SetValue(key, u"FriendlyName", REG_SZ, name, bytes);
            (void)ZwClose(key);
        }
    }
    if (info != nullptr) ExFreePoolWithTag(info, kBufferTag);
    ExFreePoolWithTag(ids, kBufferTag);
    return status;
}

NTSTATUS AudioDevice::WriteInterfaceSymbolicLink(const WCHAR* reference, const GUID& category) {
    return ForFirstInterfaceKey(ksDevice_->PhysicalDeviceObject, category, reference, true,
                                [](const WCHAR* keyPath, const WCHAR* link) {
                                    HANDLE key = nullptr;
                                    NTSTATUS status = OpenKey(keyPath, nullptr, true, &key);
                                    if (!NT_SUCCESS(status)) return status;
                                    status = SetValue(key, kSymbolicLink, REG_SZ, link,
                                                      (Length(link) + 1) * sizeof(WCHAR));
                                    (void)ZwClose(key);
                                    return status;
                                });
}

NTSTATUS AudioDevice::WriteInterfaceParameter(const WCHAR* reference, const GUID& category,
                                              const WCHAR* valueName, ULONG type, const void* data,
                                              ULONG bytes) {
    // No rewrite here, so only a link that already contains the reference yields a key. The value
    // goes into that key's Device Parameters subkey, and both keys are made when missing.
    return ForFirstInterfaceKey(ksDevice_->PhysicalDeviceObject, category, reference, false,
                                [&](const WCHAR* keyPath, const WCHAR*) {
                                    HANDLE key = nullptr;
                                    NTSTATUS status = OpenKey(keyPath, nullptr, true, &key);
                                    if (!NT_SUCCESS(status)) return status;
                                    HANDLE parameters = nullptr;
                                    status = OpenKey(kDeviceParameters, key, true, &parameters);
                                    if (NT_SUCCESS(status)) {
                                        status = SetValue(parameters, valueName, type, data, bytes);
                                        (void)ZwClose(parameters);
                                    }
                                    (void)ZwClose(key);
                                    return status;
                                });
}

NTSTATUS AudioDevice::ReadSettingsValue(const WCHAR* subkey, const WCHAR* valueName, void* buffer,
                                        ULONG bufferBytes, ULONG* dataBytes, ULONG* type) {
    HANDLE driverKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(ksDevice_->PhysicalDeviceObject,
                                              PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key = nullptr;
    // The subkey is created when missing, even for a read.
    status = OpenKey(subkey, driverKey, true, &key);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        ULONG infoBytes = 0;
        // A zero-length query returns the size needed for the value's partial information. Any
        // other status, such as an absent value, is returned as is.
        status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &infoBytes);
        if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
            auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(
                ExAllocatePoolZero(PagedPool, infoBytes, kBufferTag));
            if (info == nullptr) {
                status = STATUS_NO_MEMORY;
            } else {
                status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, infoBytes,
                                         &infoBytes);
                if (NT_SUCCESS(status)) {
                    *dataBytes = info->DataLength;
                    *type = info->Type;
                    if (bufferBytes < info->DataLength) {
                        status = STATUS_BUFFER_OVERFLOW;
                    } else {
                        std::memcpy(buffer, info->Data, info->DataLength);
                    }
                }
                ExFreePoolWithTag(info, kBufferTag);
            }
        }
        (void)ZwClose(key);
    }
    (void)ZwClose(driverKey);
    return status;
}

NTSTATUS AudioDevice::WriteSettingsValue(const WCHAR* subkey, const WCHAR* valueName,
                                         const void* data, ULONG bytes, ULONG type) {
    HANDLE driverKey = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(ksDevice_->PhysicalDeviceObject,
                                              PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key = nullptr;
    // The subkey of the driver key is created as needed; the driver key handle is closed on every
    // path after it opens.
    status = OpenKey(subkey, driverKey, true, &key);
    if (NT_SUCCESS(status)) {
        status = SetValue(key, valueName, type, data, bytes);
        (void)ZwClose(key);
    }
    (void)ZwClose(driverKey);
    return status;
}
