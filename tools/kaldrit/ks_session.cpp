/*
 * KsSession puts together a machine, a simulated audio device at the chosen USB speed and a
 * process named kaldrit.exe on that machine. Filters stays empty until Start succeeds. Start and
 * InProcess pass every machine outcome through Ok, which prints any failure on stderr under the
 * command's name.
 */
#include "tools/kaldrit/ks_session.h"

#include <cstdio>

#include "tools/kaldrit/machine_setup.h"

namespace kaldrit {

KsSession::KsSession(std::string_view command, platform::UsbSpeed speed)
    : command_(command),
      device_(sim::AudioDeviceOptions{.speed = speed}),
      process_(machine_.NewProcess("kaldrit.exe")) {}

bool KsSession::Ok(const platform::RunOutcome& outcome) {
    if (outcome.Ok()) return true;
    std::fprintf(stderr, "kaldrit %.*s: the machine failed: %s\n",
                 static_cast<int>(command_.size()), command_.data(), outcome.report.c_str());
    return false;
}

bool KsSession::Start() {
    if (!Ok(PlugWithDriver(machine_, device_))) return false;
    if (!InProcess([&] { filters_ = FindKsFilters(); })) return false;
    // What the installation wrote for the first interface names the filter, as the
    // audio stack's device lists show it.
    for (KsFilterFound& filter : filters_) {
        for (const KsInterface& interface : filter.interfaces) {
            // The first interface with a non-empty friendly name wins. If every interface of a
            // filter gives an empty name, the filter keeps the last empty lookup.
            filter.friendlyName = InterfaceFriendlyName(machine_.registry(), interface);
            if (!filter.friendlyName.empty()) break;
        }
    }
    return true;
}

bool KsSession::InProcess(std::function<void()> body) {
    return Ok(machine_.RunIn(process_, std::move(body)));
}

}  // namespace kaldrit
