// SetupAPI's device-interface enumeration, for user mode: a snapshot of the
// interfaces of one category, their details (the path CreateFile opens) and their
// aliases in other categories; and a subscription to interface arrival and removal.
#pragma once

#include <functional>
#include <string>

#include "platform/core/guid.h"
#include "platform/win32/win32_types.h"

using HDEVINFO = void*;

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// SetupAPI's own error codes (customer bit and facility set), as GetLastError gives them.
inline constexpr DWORD ERROR_NO_SUCH_INTERFACE_DEVICE = 0xE0000217;

// SP_DEVICE_INTERFACE_DATA::Flags.
inline constexpr DWORD SPINT_ACTIVE = 0x00000001;
inline constexpr DWORD SPINT_DEFAULT = 0x00000002;
inline constexpr DWORD SPINT_REMOVED = 0x00000004;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;  // sizeof the structure: 5 in a 32-bit process, 8 in a 64-bit one
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

struct SP_DEVINFO_DATA;

// With DIGCF_DEVICEINTERFACE: the interfaces of `classGuid` (enabled ones only with
// DIGCF_PRESENT), in registration order. INVALID_HANDLE_VALUE with
// ERROR_INVALID_PARAMETER for flags without DIGCF_DEVICEINTERFACE or no class.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
// The interface at `memberIndex`; FALSE with ERROR_NO_MORE_ITEMS past the last.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA deviceInterfaceData);
// The device path ("\\?\usb#...#{guid}\global"). With no buffer (and a size of 0), or
// one too small: FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed in
// *requiredSize; no buffer with a size, or a detail whose cbSize is not the structure's
// size, gives ERROR_INVALID_USER_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      LPDWORD requiredSize, SP_DEVINFO_DATA* deviceInfoData);
BOOL SetupDiGetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                     LPDWORD requiredSize, SP_DEVINFO_DATA* deviceInfoData);
// The interface of the same device and reference string in `aliasInterfaceClassGuid`;
// FALSE with ERROR_NO_SUCH_INTERFACE_DEVICE when there is none, and with
// ERROR_INVALID_USER_BUFFER when `aliasDeviceInterfaceData`'s cbSize is not its size.
BOOL SetupDiGetDeviceInterfaceAlias(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                    const GUID* aliasInterfaceClassGuid,
                                    PSP_DEVICE_INTERFACE_DATA aliasDeviceInterfaceData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

namespace platform {
// One arrival or removal of a device interface, as user mode hears of it.
struct DeviceInterfaceChange {
    bool arrival;
    GUID category;
    std::string devicePath;  // "\\?\USB#...#{guid}\GLOBAL", as CreateFile takes it
};
// Calls `callback` on each change until UnsubscribeDeviceInterfaceChanges(id); the
// callback runs on the thread that caused the change and must not wait.
int SubscribeDeviceInterfaceChanges(std::function<void(const DeviceInterfaceChange&)> callback);
void UnsubscribeDeviceInterfaceChanges(int id);
}  // namespace platform
