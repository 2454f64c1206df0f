// The device paths of the present interfaces of one class, found as a program finds
// them through SetupAPI: for the command line and for tests. An interface whose path
// cannot be read is left out; a class with none, or a failed call, gives an empty list.
#pragma once

#include <string>
#include <vector>

#include "platform/setupapi/setupapi.h"

namespace platform {

inline std::vector<std::string> InterfacePaths(const GUID& category) {
    std::vector<std::string> paths;
    HDEVINFO set =
        SetupDiGetClassDevs(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    SP_DEVICE_INTERFACE_DATA data{sizeof data};
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data); ++i) {
        DWORD needed = 0;
        (void)SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        std::vector<char> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr)) {
            paths.push_back(detail->DevicePath);
        }
    }
    (void)SetupDiDestroyDeviceInfoList(set);
    return paths;
}

}  // namespace platform
