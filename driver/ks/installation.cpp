/*
 * Leaves what a package install leaves on a machine. InstallDriverPackage registers the driver
 * image with its entry point and binds the service to the hardware ID, with InstallOnDevice as the
 * per-device step, then names the service if its key exists. InstallOnDevice registers each
 * category's interface on the "GLOBAL" reference and writes that interface's "Device Parameters".
 * It then seeds both stored DAC volumes to 0 in the driver key's "Settings" and sets the device
 * key's "DeviceDesc". Failed registry writes are ignored, and a step whose key cannot be opened is
 * skipped.
 */
#include "driver/ks/installation.h"

#include <string>
#include "driver/ks/driver_entry.h"

#include "platform/io/device_interface.h"
#include "platform/registry/registry.h"
#include "platform/registry/zw_registry.h"

namespace kaldrit_setup {
namespace {

constexpr char16_t kProxyClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
constexpr char16_t kInterfaceName[] = u"Brenlo Kaldrit Hi-Fi Sound";
constexpr char16_t kDeviceDescription[] = u"Brenlo Kaldrit Hi-Fi Device";

// Counts UTF-16 units up to the terminator and includes it, as REG_SZ data needs: a 3-character
// string spans 8 bytes. The text must be terminated and must outlive the span.
std::span<const BYTE> Bytes(const char16_t* text) {
    std::size_t chars = 0;
    while (text[chars] != 0) ++chars;
    return {reinterpret_cast<const BYTE*>(text), (chars + 1) * sizeof(char16_t)};
}

// The "Device Parameters" key under the interface key of `link`
// ("\??\USB#...#{guid}\GLOBAL" → DeviceClasses\{GUID}\##?#USB#...#{guid}\#GLOBAL).
void WriteInterfaceParameters(const GUID& category, std::u16string_view link) {
    platform::Registry& registry = platform::Registry::Current();
    const std::size_t reference = link.rfind(u'\\');
    // A link too short for the prefix, or with no backslash after it, writes nothing.
    if (link.size() < 4 || reference == std::u16string_view::npos || reference < 4) return;
    const std::string path = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                             platform::GuidToRegistryString(category) + "\\##?#" +
                             platform::Utf16ToUtf8(link.substr(4, reference - 4)) + "\\#" +
                             platform::Utf16ToUtf8(link.substr(reference + 1)) +
                             "\\Device Parameters";
    std::shared_ptr<platform::RegistryKey> key;
    bool created = false;
    // CreatePath makes any missing keys along the path; on failure neither value is written.
    if (!NT_SUCCESS(registry.CreatePath(registry.machineHive(), path, &key, &created))) return;
    (void)registry.SetValue(*key, "CLSID", REG_SZ, Bytes(kProxyClsid));
    (void)registry.SetValue(*key, "FriendlyName", REG_SZ, Bytes(kInterfaceName));
}

// ZwCreateKey also opens an existing "Settings", so each call sets both levels to 0 (0 dB in
// 1/65536 dB units) and replaces any saved level.
void WriteDefaultVolumes(PDEVICE_OBJECT pdo) {
    HANDLE driverKey = nullptr;
    if (!NT_SUCCESS(
            IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey))) {
        return;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Settings");
    OBJECT_ATTRIBUTES attributes;
    // The relative name is resolved under driverKey, and the handle is usable only from kernel
    // mode.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               driverKey, nullptr);
    HANDLE settings = nullptr;
    if (NT_SUCCESS(ZwCreateKey(&settings, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr))) {
        ULONG zero = 0;
        for (const char16_t* value : {u"DacVol_0", u"DacVol_1"}) {
            RtlInitUnicodeString(&name, value);
            (void)ZwSetValueKey(settings, &name, 0, REG_DWORD, &zero, sizeof zero);
        }
        (void)ZwClose(settings);
    }
    (void)ZwClose(driverKey);
}

}  // namespace

void InstallDriverPackage(platform::PnpManager& pnp) {
    pnp.AddDriverImage(kImageFile, &DriverEntry);
    // The lambda supplies the default categories, because InstallOnDevice's second parameter
    // cannot be bound through a plain function pointer.
    pnp.InstallDriver(kHardwareId, kService, kImageFile,
                      [](PDEVICE_OBJECT pdo) { InstallOnDevice(pdo); });
    platform::Registry& registry = platform::Registry::Current();
    std::shared_ptr<platform::RegistryKey> service = registry.Find(
        registry.machineHive(), std::string("SYSTEM\\CurrentControlSet\\Services\\") + kService);
    // With no service key, the display name is simply not written.
    if (service != nullptr) {
        (void)registry.SetValue(*service, "DisplayName", REG_SZ,
                                Bytes(u"Service for Brenlo Kaldrit Hi-Fi (WDM)"));
    }
}

void InstallOnDevice(PDEVICE_OBJECT pdo, std::span<const GUID> categories) {
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, kReference);
    for (const GUID& category : categories) {
        UNICODE_STRING link{};
        // A category whose registration fails gets no parameters, and the others still proceed.
        if (!NT_SUCCESS(IoRegisterDeviceInterface(pdo, &category, &reference, &link))) continue;
        WriteInterfaceParameters(category, platform::View(link));
        // The link string is allocated by the registration and is freed here after use.
        RtlFreeUnicodeString(&link);
    }
    // Runs whatever the interface registrations returned.
    WriteDefaultVolumes(pdo);
    HANDLE deviceKey = nullptr;
    if (NT_SUCCESS(
            IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &deviceKey))) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"DeviceDesc");
        // The span includes the terminator. The const_cast is there only because ZwSetValueKey
        // takes a non-const pointer.
        const std::span<const BYTE> description = Bytes(kDeviceDescription);
        (void)ZwSetValueKey(deviceKey, &name, 0, REG_SZ, const_cast<BYTE*>(description.data()),
                            static_cast<ULONG>(description.size()));
        (void)ZwClose(deviceKey);
    }
}

}  // namespace kaldrit_setup
