/*
 * Implements the SetupAPI interface calls over snapshots of the PnP manager's interface list.
 * SetupDiGetClassDevs copies the matching interfaces into a heap-allocated set that the HDEVINFO
 * points at. Enumeration and the alias call write the chosen entry's index into
 * SP_DEVICE_INTERFACE_DATA.Reserved, and the detail and alias calls read that index back to find
 * the entry. The set lives until SetupDiDestroyDeviceInfoList deletes it.
 */
#include "platform/setupapi/setupapi.h"

#include <cstring>
#include <vector>

#include "platform/core/utf16.h"
#include "platform/io/pnp_manager.h"
#include "platform/win32/last_error.h"

namespace platform {
namespace {

// A snapshot of interfaces; HDEVINFO points at one.
struct DeviceInfoSet {
    static constexpr ULONG kMagic = 0x44494E46;  // "FNID"
    // Checked by SetOf on every call, so a handle that does not point at a set is refused with
    // ERROR_INVALID_HANDLE.
    ULONG magic = kMagic;
    struct Entry {
        GUID category;
        std::u16string referenceString;
        std::u16string symbolicLink;
        const DeviceNode* node;
        bool enabled;
    };
    // Copied at creation, so interfaces that arrive or go afterwards do not change what the set
    // enumerates; only the alias call appends to it.
    std::vector<Entry> entries;
};

DeviceInfoSet* SetOf(HDEVINFO handle) {
    auto* set = static_cast<DeviceInfoSet*>(handle);
    // INVALID_HANDLE_VALUE is tested before magic is read, so the failure value from
    // SetupDiGetClassDevs is never dereferenced.
    if (set == nullptr || handle == INVALID_HANDLE_VALUE || set->magic != DeviceInfoSet::kMagic) {
        return nullptr;
    }
    return set;
}

// "\??\X" as user mode opens it: "\\?\X".
std::string DevicePath(std::u16string_view link) {
    return "\\\\?\\" + Utf16ToUtf8(link.substr(4));
}

const DeviceInfoSet::Entry* EntryOf(DeviceInfoSet* set, PSP_DEVICE_INTERFACE_DATA data) {
    // Reserved is trusted only as an index below the entry count, so data that was not filled in
    // for this set cannot reach past the vector.
    if (set == nullptr || data == nullptr || data->Reserved >= set->entries.size()) return nullptr;
    return &set->entries[data->Reserved];
}

void Describe(const DeviceInfoSet::Entry& entry, std::size_t index,
              SP_DEVICE_INTERFACE_DATA* data) {
    data->InterfaceClassGuid = entry.category;
    data->Flags = entry.enabled ? SPINT_ACTIVE : 0;
    // An entry with no device node gets SPINT_REMOVED in addition to SPINT_ACTIVE when it is
    // enabled.
    if (entry.node == nullptr) data->Flags |= SPINT_REMOVED;
    data->Reserved = index;
}

}  // namespace

int SubscribeDeviceInterfaceChanges(std::function<void(const DeviceInterfaceChange&)> callback) {
    return PnpManager::Current().Subscribe([callback](const DeviceInterfaceEvent& event) {
        // The caller's callback is copied into the subscription and sees the user-mode path in
        // place of the kernel symbolic link. The returned id is what
        // UnsubscribeDeviceInterfaceChanges takes.
        callback({event.arrival, event.category, DevicePath(event.symbolicLink)});
    });
}

void UnsubscribeDeviceInterfaceChanges(int id) {
    PnpManager::Current().Unsubscribe(id);
}

}  // namespace platform

using platform::DeviceInfoSet;

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR, HWND, DWORD flags) {
    // Only interface sets are supported; without DIGCF_DEVICEINTERFACE the call fails, and the
    // enumerator and parent arguments are ignored.
    if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new DeviceInfoSet;
    for (const platform::DeviceInterface& entry : platform::PnpManager::Current().Interfaces()) {
        if (entry.category != *classGuid) continue;
        if ((flags & DIGCF_PRESENT) != 0 && !entry.enabled) continue;
        set->entries.push_back(
            {entry.category, entry.referenceString, entry.symbolicLink, entry.node, entry.enabled});
    }
    SetLastError(ERROR_SUCCESS);
    return set;
}

HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags) {
    return SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA*, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data) {
    DeviceInfoSet* set = platform::SetOf(handle);
    if (set == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return platform::FailWithError(ERROR_INVALID_USER_BUFFER);
    }
    DWORD seen = 0;
    for (std::size_t i = 0; i < set->entries.size(); ++i) {
        if (interfaceClassGuid != nullptr && set->entries[i].category != *interfaceClassGuid)
            continue;
        // memberIndex counts only the entries that pass the filter. With categories A, B, A and
        // filter A, index 1 selects entry 2, and Reserved becomes 2.
        if (seen++ == memberIndex) {
            platform::Describe(set->entries[i], i, data);
            return TRUE;
        }
    }
    // Past the last match the loop in callers such as InterfacePaths stops on ERROR_NO_MORE_ITEMS.
    return platform::FailWithError(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      LPDWORD requiredSize, SP_DEVINFO_DATA*) {
    DeviceInfoSet* set = platform::SetOf(handle);
    if (set == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    const DeviceInfoSet::Entry* entry = platform::EntryOf(set, data);
    if (entry == nullptr) return platform::FailWithError(ERROR_INVALID_PARAMETER);
    const std::string path = platform::DevicePath(entry->symbolicLink);
    // The header up to DevicePath, then the path, then one byte for its terminator.
    const DWORD needed = static_cast<DWORD>(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Without a buffer the size must be 0.
    if (detail == nullptr && detailSize != 0) {
        return platform::FailWithError(ERROR_INVALID_USER_BUFFER);
    }
    // Written before the buffer checks, so a size query with a null buffer and size 0 returns the
    // size even though it fails with ERROR_INSUFFICIENT_BUFFER.
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detail == nullptr || detailSize < needed) {
        // With a buffer that is too small, a wrong cbSize is reported ahead of the size.
        if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            return platform::FailWithError(ERROR_INVALID_USER_BUFFER);
        }
        return platform::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return platform::FailWithError(ERROR_INVALID_USER_BUFFER);
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                     LPDWORD requiredSize, SP_DEVINFO_DATA* deviceInfoData) {
    return SetupDiGetDeviceInterfaceDetailA(set, data, detail, detailSize, requiredSize,
                                            deviceInfoData);
}

BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                    const GUID* aliasInterfaceClassGuid,
                                    PSP_DEVICE_INTERFACE_DATA alias) {
    DeviceInfoSet* set = platform::SetOf(handle);
    if (set == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    const DeviceInfoSet::Entry* entry = platform::EntryOf(set, data);
    if (entry == nullptr || aliasInterfaceClassGuid == nullptr || alias == nullptr) {
        return platform::FailWithError(ERROR_INVALID_PARAMETER);
    }
    if (alias->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return platform::FailWithError(ERROR_INVALID_USER_BUFFER);
    }
    for (const platform::DeviceInterface& other : platform::PnpManager::Current().Interfaces()) {
        // Interfaces without a device node never match, and a match needs the same node and
        // reference string as the given entry.
        if (other.category != *aliasInterfaceClassGuid || other.node == nullptr ||
            other.node != entry->node || other.referenceString != entry->referenceString) {
            continue;
        }
        // The alias is appended to this set so that its Reserved index is valid here; each
        // successful call adds another entry, even for the same alias.
        set->entries.push_back(
            {other.category, other.referenceString, other.symbolicLink, other.node, other.enabled});
        platform::Describe(set->entries.back(), set->entries.size() - 1, alias);
        return TRUE;
    }
    return platform::FailWithError(ERROR_NO_SUCH_INTERFACE_DEVICE);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    DeviceInfoSet* set = platform::SetOf(handle);
    if (set == nullptr) return platform::FailWithError(ERROR_INVALID_HANDLE);
    // The magic is cleared before the set is deleted.
    set->magic = 0;
    delete set;
    return TRUE;
}
