// What every `kaldrit ks` member starts from: a machine with the driver package
// installed and the simulated device plugged in, so that Plug and Play has loaded and
// started the driver, and a user-mode process "kaldrit.exe" on it that finds the
// filters through SetupAPI and talks to them through their handles, as a program of
// the system audio stack would.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/ks_filters.h"

namespace kaldrit {

class KsSession {
  public:
    // `command` names the member in what it prints on stderr ("ks property").
    KsSession(std::string_view command, platform::UsbSpeed speed);

    // Installs the driver and plugs the device in, then lets the process find the
    // filters (with their friendly names). False, with the fault on stderr, when the
    // machine fails.
    [[nodiscard]] bool Start();
    const std::vector<KsFilterFound>& Filters() const { return filters_; }

    // Runs `body` in the process. False, with the fault on stderr, when the machine
    // fails (a crash, a verifier fault, a wait that never ends).
    [[nodiscard]] bool InProcess(std::function<void()> body);

    platform::Machine& machine() { return machine_; }

  private:
    bool Ok(const platform::RunOutcome& outcome);

    std::string_view command_;
    platform::Machine machine_;
    sim::AudioDevice device_;
    platform::Process& process_;
    std::vector<KsFilterFound> filters_;
};

}  // namespace kaldrit
