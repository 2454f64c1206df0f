// Test-only: the driver installed on a simulated machine as its package leaves it, the
// device plugged by a test, and a user-mode process that finds the filter through
// SetupAPI and opens it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/ks/audio_device.h"
#include "driver/ks/installation.h"
#include "driver/usb/usb_device.h"
#include "platform/ks/ks.h"
#include "platform/machine/machine.h"
#include "platform/setupapi/interface_paths.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/windows.h"
#include "sim/device/audio_device.h"

using platform::DeviceNode;
using platform::PnpState;
using platform::RegistryValue;

class DriverOnMachineTest : public ::testing::Test {
  protected:
    DriverOnMachineTest() {
        Ok(machine_.Run([&] { kaldrit_setup::InstallDriverPackage(machine_.pnp()); }));
    }

    static void Ok(const platform::RunOutcome& outcome) { ASSERT_TRUE(outcome.Ok()) << outcome; }
    void User(std::function<void()> body) { Ok(machine_.RunIn(process_, std::move(body))); }

    // The audio function's node: the second child of the latest composite device.
    DeviceNode& Audio() {
        return *machine_.pnp().Root().Children().at(0)->Children().back()->Children().at(1);
    }
    AudioDevice* Driver() {
        return AudioDeviceOf(KsGetDeviceForDeviceObject(Audio().Pdo()->AttachedDevice));
    }

    const RegistryValue* Value(const std::string& path, std::string_view name) {
        auto key = machine_.registry().Find(machine_.registry().machineHive(),
                                            "SYSTEM\\CurrentControlSet\\" + path);
        return key != nullptr ? key->FindValue(name) : nullptr;
    }
    static std::u16string Text(const RegistryValue* value) {
        if (value == nullptr) return u"(none)";
        std::u16string text(value->data.size() / 2, u'\0');
        std::memcpy(text.data(), value->data.data(), text.size() * 2);
        return text;
    }
    // The audio function's instance with "#" for "\", as links and keys name it.
    std::string Hashed() {
        std::string id = Audio().InstancePath();
        for (char& c : id) {
            if (c == '\\') c = '#';
        }
        return id;
    }
    std::string InterfaceKey(const GUID& category) {
        std::string lower = platform::GuidToRegistryString(category);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "Control\\DeviceClasses\\" + platform::GuidToRegistryString(category) + "\\##?#" +
               Hashed() + "#" + lower + "\\#GLOBAL";
    }
    std::string Settings() {
        return "Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\" + Hashed() + "\\Settings";
    }
    LONG StoredVolume(const char* name) {
        const RegistryValue* value = Value(Settings(), name);
        LONG level = 0x7EADBEEF;
        if (value != nullptr && value->type == REG_DWORD && value->data.size() == 4) {
            std::memcpy(&level, value->data.data(), 4);
        }
        return level;
    }

    // The device path of each present interface of `category`, as a program finds it.
    static std::vector<std::string> FindInterfaces(const GUID& category) {
        return platform::InterfacePaths(category);
    }
    static HANDLE OpenFilter(const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::size_t DriverPool() {
        auto& pool = machine_.kernel().pool();
        return pool.Counters(kObjectTag).blocksOutstanding() +
               pool.Counters(kBufferTag).blocksOutstanding();
    }

    // The device outlives the machine, whose end unplugs it.
    sim::AudioDevice device_{{.speed = platform::UsbSpeed::kHigh}};
    platform::Machine machine_;
    platform::Process& process_ = machine_.NewProcess("client.exe");
};
