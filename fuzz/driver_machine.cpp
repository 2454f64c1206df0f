/*
 * Runs a fuzz body against the driver on a fresh simulated machine: it installs the package, plugs
 * the device, runs the body in a user process, unplugs, then counts pool blocks. Each step's
 * outcome is checked before the next, and any failure aborts through Fail. DriverFilterPath finds
 * the filter's path through SetupAPI from inside such a body.
 */
#include "fuzz/driver_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/ks/installation.h"
#include "platform/ks/ks_property.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/setupapi.h"

namespace fuzz {

void Fail(const char* target, const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n%s\n", target, what, detail.c_str());
    std::abort();
}

void RunWithDriver(const char* target, sim::AudioDevice& device,
                   const std::function<void()>& body) {
    platform::Machine machine;
    platform::RunOutcome outcome =
        machine.Run([&] { kaldrit_setup::InstallDriverPackage(machine.pnp()); });
    // Installing before the plug lets the driver load when the device arrives; a failed install is
    // reported as a failed plug.
    if (outcome.Ok()) outcome = machine.PlugUsb(device);
    if (!outcome.Ok()) Fail(target, "the plug did not finish", outcome.report);
    platform::Process& process = machine.NewProcess("fuzz.exe");
    outcome = machine.RunIn(process, body);
    if (!outcome.Ok()) Fail(target, "the requests did not finish", outcome.report);
    outcome = machine.Unplug();
    if (!outcome.Ok()) Fail(target, "the unplug did not finish", outcome.report);
    // Counted after the unplug, so blocks freed on removal are not reported.
    platform::Pool& pool = machine.kernel().pool();
    if (pool.BlocksOutstanding() != 0) Fail(target, "pool blocks left", pool.LeakReport());
}

std::string DriverFilterPath(const char* target) {
    HDEVINFO set = SetupDiGetClassDevs(&KSCATEGORY_AUDIO, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) Fail(target, "no interface list");
    SP_DEVICE_INTERFACE_DATA data{.cbSize = sizeof data};
    // Takes only the first audio interface.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data)) {
        Fail(target, "the driver's filter is not found");
    }
    DWORD needed = 0;
    (void)SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<char> buffer(std::max<DWORD>(needed, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr)) {
        Fail(target, "no interface detail");
    }
    std::string path = detail->DevicePath;
    (void)SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace fuzz
