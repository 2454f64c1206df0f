// `kaldrit mixer`: the driver's node controls as a user-mode mixer of the machine sees
// them, through KS properties and events only: list them, set one, or watch the changes
// the device reports.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/machine_setup.h"
#include "tools/kaldrit/mixer_client.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

constexpr std::string_view kName = "mixer";
// The longest watch: an hour of virtual time.
constexpr double kMostSeconds = 3600;
// Used as an absolute machine time that the watch runs until, not as a span counted from when
// watching begins.
constexpr double kDefaultWatchSeconds = 3;

// Filled by option callbacks while `mixer watch` is parsed. `panel` reaches the device options
// only when frontPanel is set.
struct WatchPlan {
    bool frontPanel = false;
    double seconds = kDefaultWatchSeconds;
    sim::FrontPanelPlan panel;
};

// Converts to VirtualTime ticks, rounding to the nearest tick.
platform::VirtualTime Seconds(double seconds) {
    return static_cast<platform::VirtualTime>(std::llround(seconds * platform::kSecond));
}

// "DB@S" (a knob turn) or "@S" (a button press).
std::string ReadAction(std::string_view option, std::string_view value, bool knob,
                       WatchPlan& plan) {
    // Splits at the first '@'. A button must begin with '@', so "2" and "x@2" are refused; a knob
    // reads its dB from the text before it, so "-20@1" gives -20 dB at 1 s.
    const std::size_t at = value.find('@');
    const std::string_view takes = knob ? "DB@S, such as -20@1" : "@S, such as @2";
    if (at == std::string_view::npos || (!knob && at != 0)) {
        return Complaint(option, takes, value);
    }
    const std::optional<double> when = ParseNumber(value.substr(at + 1));
    // Times outside 0..kMostSeconds are refused for both kinds.
    if (!when || *when < 0 || *when > kMostSeconds) return Complaint(option, takes, value);
    if (!knob) {
        plan.panel.button.push_back(Seconds(*when));
        return {};
    }
    const std::optional<double> db = ParseNumber(value.substr(0, at));
    // Knob levels are held to ±200 dB, the same bound `set` applies in ReadValue.
    if (!db || std::fabs(*db) > 200) return Complaint(option, takes, value);
    plan.panel.knob.push_back({Seconds(*when), *db});
    return {};
}

// Describes all three usages in one Syntax, and callers pick usages[0] (list) or usages[2] (watch)
// by index, so the order here matters; RunSet reads its operands itself. The callbacks capture
// `json` and `plan` by reference, so both must outlive parsing.
Syntax MixerSyntax(bool& json, WatchPlan& plan) {
    return {
        .usages = {{.words = "mixer",
                    .options = {JsonOption("print the controls as one JSON object", json)}},
                   {.words = "mixer set",
                    .operands = "NODE[.CHANNEL] VALUE",
                    .minOperands = 2,
                    .maxOperands = 2},
                   {.words = "mixer watch",
                    .options =
                        {{.name = "--device",
                          .value = "default|front-panel",
                          .help = "the device to plug in (default: the default device, which has "
                                  "no status endpoint and so reports nothing)",
                          .take =
                              [&plan](std::string_view value) {
                                  // Only the two names are accepted, and "default" leaves
                                  // frontPanel false.
                                  if (value == "front-panel") {
                                      plan.frontPanel = true;
                                  } else if (value != "default") {
                                      return Complaint("--device", "default or front-panel", value);
                                  }
                                  return std::string();
                              },
                          .needs = "a device"},
                         PositiveNumberOption(
                             "--seconds", "S",
                             "watch until S seconds of the machine's time (default 3)",
                             kMostSeconds, [&plan](double s) { plan.seconds = s; }),
                         {.name = "--knob",
                          .value = "DB@S",
                          .help = "turn the front panel's volume knob to DB at S seconds (may be "
                                  "given more than once)",
                          .take =
                              [&plan](std::string_view value) {
                                  return ReadAction("--knob", value, true, plan);
                              }},
                         {.name = "--button",
                          .value = "@S",
                          .help = "press the front panel's mute button at S seconds (may be given "
                                  "more than once)",
                          .take =
                              [&plan](std::string_view value) {
                                  return ReadAction("--button", value, false, plan);
                              }}}}},
        .about =
            "A process of a fresh machine, with the driver installed and the simulated device\n"
            "plugged in, finds the filter under the audio-control category and works its\n"
            "volume, mute and mux nodes through KS properties and events only, as a Windows\n"
            "mixer does.\n"
            "\n"
            "mixer: every control node with its channels, range and value.\n"
            "\n"
            "set: NODE is a node number as the list shows it, CHANNEL a channel from 0 (a\n"
            "volume without one sets every channel). VALUE is a volume in dB or 'silence',\n"
            "'on' or 'off' for a mute, an input number from 1 for a mux. It prints what the\n"
            "driver then answers and the level the device's analogue stage puts out, then\n"
            "unplugs and plugs the device again and shows the value once more: the DAC's\n"
            "volume is kept in the registry across the two.\n"
            "\n"
            "watch: enables the control-change event of every control node and prints each\n"
            "change as it arrives, with the machine's time and the node's new value. The\n"
            "front-panel device reads its knob and button as planned by --knob and --button\n"
            "(seconds of the machine's time) and reports each on its status endpoint.\n",
        .epilogue =
            "exit status: 0 done; 1 the driver refused the set; 2 usage; 3 the machine "
            "or the device failed"};
}

// Formats one stored value: nullopt means the get failed, and INT32_MIN prints as "silence". Other
// volumes print in dB with two decimals (-393216 prints "-6.00 dB"), a mute prints on or off, and
// a mux prints its input number.
std::string ValueText(const MixerControl& control, const std::optional<LONG>& value) {
    if (!value) return "(no answer)";
    char text[48];
    switch (control.kind) {
        case ControlKind::kVolume:
            if (*value == kKsSilence) return "silence";
            std::snprintf(text, sizeof text, "%.2f dB", KsToDb(*value));
            return text;
        case ControlKind::kMute:
            return *value != 0 ? "on" : "off";
        case ControlKind::kMux:
            return "input " + std::to_string(*value);
    }
    return "?";
}

// Joins all values, labelling volumes by channel index, as in "channel 0 -6.00 dB, channel 1 (no
// answer)".
std::string ValuesText(const MixerControl& control) {
    std::string text;
    for (std::size_t c = 0; c < control.values.size(); ++c) {
        if (c != 0) text += ", ";
        if (control.kind == ControlKind::kVolume) text += "channel " + std::to_string(c) + " ";
        text += ValueText(control, control.values[c]);
    }
    return text;
}

// Prints only the first channel's range, with the channel count taken from ranges.size(); the step
// is converted from KS units to dB directly.
void PrintControls(const std::vector<MixerControl>& controls) {
    for (const MixerControl& control : controls) {
        std::printf("node %lu  %-6s", static_cast<unsigned long>(control.node),
                    std::string(KindName(control.kind)).c_str());
        if (!control.ranges.empty()) {
            const VolumeRange& range = control.ranges.front();
            std::printf("  %zu channels, %.2f to %.2f dB in steps of %.4f dB",
                        control.ranges.size(), KsToDb(range.minimum), KsToDb(range.maximum),
                        range.step / 65536.0);
        }
        std::printf("\n  %s\n", ValuesText(control).c_str());
    }
}

// Prints one object {"controls": [...]} with keys in insertion order. A volume lists one entry per
// range, with the value matched by index; mute and mux get "on" or "input" only when their single
// value was read.
void PrintControlsJson(const std::vector<MixerControl>& controls) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const MixerControl& control : controls) {
        nlohmann::ordered_json item;
        item["node"] = control.node;
        item["kind"] = KindName(control.kind);
        if (control.kind == ControlKind::kVolume) {
            nlohmann::ordered_json channels = nlohmann::ordered_json::array();
            for (std::size_t c = 0; c < control.ranges.size(); ++c) {
                const VolumeRange& range = control.ranges[c];
                nlohmann::ordered_json channel;
                channel["minimum_db"] = KsToDb(range.minimum);
                channel["maximum_db"] = KsToDb(range.maximum);
                channel["step_db"] = range.step / 65536.0;
                // Guards against values being shorter than ranges, which gives a null db.
                const std::optional<LONG>& value =
                    c < control.values.size() ? control.values[c] : std::nullopt;
                if (!value) {
                    channel["db"] = nullptr;
                } else if (*value == kKsSilence) {
                    channel["db"] = "silence";
                } else {
                    channel["db"] = KsToDb(*value);
                }
                channels.push_back(channel);
            }
            item["channels"] = channels;
        } else if (!control.values.empty() && control.values[0]) {
            if (control.kind == ControlKind::kMute) {
                item["on"] = *control.values[0] != 0;
            } else {
                item["input"] = *control.values[0];
            }
        }
        list.push_back(item);
    }
    nlohmann::ordered_json json;
    json["controls"] = list;
    std::printf("%s\n", json.dump().c_str());
}

// Installs the driver and plugs `device` in; false, with the report on stderr, when the
// machine fails.
bool Plug(platform::Machine& machine, sim::AudioDevice& device) {
    const platform::RunOutcome outcome = PlugWithDriver(machine, device);
    if (outcome.Ok()) return true;
    std::fprintf(stderr, "kaldrit mixer: %s\n", outcome.report.c_str());
    return false;
}

// Reports a machine failure on stderr and returns true, so callers can bail out in one test.
bool Failed(const platform::RunOutcome& outcome) {
    if (outcome.Ok()) return false;
    std::fprintf(stderr, "kaldrit mixer: the machine failed: %s\n", outcome.report.c_str());
    return true;
}

// A missing filter is reported with the fault exit status.
int NoFilter() {
    std::fprintf(stderr, "kaldrit mixer: no filter under the audio-control category\n");
    return kExitFault;
}

// Parses against usages[0], and the WatchPlan exists only to build the syntax. The filter is read
// inside the process, results leave through captured locals, and printing happens after RunIn.
int RunList(std::span<const std::string_view> args) {
    bool json = false;
    WatchPlan unused;
    if (!ParseArgs(kName, MixerSyntax(json, unused).usages[0], args)) return kExitUsage;
    platform::Machine machine;
    sim::AudioDevice device{sim::AudioDeviceOptions{}};
    if (!Plug(machine, device)) return kExitFault;
    platform::Process& process = machine.NewProcess("mixer.exe");
    bool found = false;
    std::vector<MixerControl> controls;
    if (Failed(machine.RunIn(process, [&] {
            MixerFilter filter;
            found = filter.Ok();
            if (found) controls = filter.Controls();
        }))) {
        return kExitFault;
    }
    if (!found) {
        // In JSON mode a one-line error object also goes to stdout, so a reader of stdout still
        // gets an object.
        if (json) std::printf("{\"error\":\"no filter under the audio-control category\"}\n");
        return NoFilter();
    }
    if (json) {
        PrintControlsJson(controls);
    } else {
        PrintControls(controls);
    }
    return kExitOk;
}

// What `set` was asked, read against the control it names.
struct SetRequest {
    ULONG node = 0;
    // Left unset when the target has no '.', and Set then receives -1 for every channel.
    std::optional<LONG> channel;
    // Kept as text, because its meaning depends on the kind of the node it names.
    std::string_view value;
};

// Splits NODE[.CHANNEL] at the first '.', limiting the node to 0..0xFFFFFFFE and the channel to
// 0..255. "3.1" gives node 3, channel 1, while "3" leaves the channel unset.
std::optional<SetRequest> ReadTarget(std::string_view target, std::string_view value) {
    SetRequest request;
    request.value = value;
    const std::size_t dot = target.find('.');
    const std::optional<std::int64_t> node = ParseWholeNumber(target.substr(0, dot), 0, 0xFFFFFFFE);
    if (!node) return std::nullopt;
    request.node = static_cast<ULONG>(*node);
    if (dot != std::string_view::npos) {
        const std::optional<std::int64_t> channel =
            ParseWholeNumber(target.substr(dot + 1), 0, 255);
        if (!channel) return std::nullopt;
        request.channel = static_cast<LONG>(*channel);
    }
    return request;
}

// VALUE for `control`: its KS value, or the complaint.
std::string ReadValue(const MixerControl& control, std::string_view text, LONG* value) {
    switch (control.kind) {
        case ControlKind::kVolume: {
            if (text == "silence") {
                *value = kKsSilence;
                return {};
            }
            const std::optional<double> db = ParseNumber(text);
            if (!db || std::fabs(*db) > 200) {
                return "a volume takes dB from -200 to 200 or 'silence', not '" +
                       std::string(text) + "'";
            }
            *value = DbToKs(*db);
            return {};
        }
        case ControlKind::kMute:
            if (text == "on" || text == "off") {
                *value = text == "on" ? 1 : 0;
                return {};
            }
            return "a mute takes on or off, not '" + std::string(text) + "'";
        case ControlKind::kMux: {
            const std::optional<std::int64_t> input = ParseWholeNumber(text, 1, 255);
            if (!input) return "a mux takes an input from 1, not '" + std::string(text) + "'";
            *value = static_cast<LONG>(*input);
            return {};
        }
    }
    return "?";
}

// Reads the simulated device's channels 1 and 2, printed as left and right; an empty level prints
// "silent".
void PrintOutputLevel(const sim::AudioDevice& device) {
    std::printf("  the device's analogue output:");
    for (UCHAR channel = 1; channel <= 2; ++channel) {
        const std::optional<double> level = device.OutputLevelDb(channel);
        if (level) {
            std::printf(" %s %.2f dB", channel == 1 ? "left" : "right", *level);
        } else {
            std::printf(" %s silent", channel == 1 ? "left" : "right");
        }
        // Commas separate the channels, and a newline ends the line after the second.
        std::printf(channel == 1 ? "," : "\n");
    }
}

// Reads the node again in a fresh process of the machine.
bool ShowNode(platform::Machine& machine, ULONG node, const char* when) {
    platform::Process& process = machine.NewProcess("mixer.exe");
    bool shown = false;
    if (Failed(machine.RunIn(process, [&] {
            MixerFilter filter;
            if (!filter.Ok()) return;
            for (const MixerControl& control : filter.Controls()) {
                if (control.node != node) continue;
                std::printf("%s: node %lu %s: %s\n", when, static_cast<unsigned long>(node),
                            std::string(KindName(control.kind)).c_str(),
                            ValuesText(control).c_str());
                shown = true;
            }
        }))) {
        return false;
    }
    return shown;
}

int RunSet(std::span<const std::string_view> args) {
    // No options: a volume such as -6 is an operand, not an unknown option.
    const std::string_view command = "mixer set";
    for (std::string_view arg : args) {
        if (arg.starts_with("--"))
            return UsageError(command, "unknown option '" + std::string(arg) + "'");
    }
    if (args.size() != 2) return UsageError(command, "needs NODE[.CHANNEL] and VALUE");
    const std::string_view operands[2] = {args[0], args[1]};
    const std::optional<SetRequest> request = ReadTarget(operands[0], operands[1]);
    if (!request) {
        return UsageError(command,
                          "NODE[.CHANNEL] takes a node number and a channel from 0, "
                          "such as 3 or 3.1, not '" +
                              std::string(operands[0]) + "'");
    }
    platform::Machine machine;
    sim::AudioDevice device{sim::AudioDeviceOptions{}};
    if (!Plug(machine, device)) return kExitFault;
    platform::Process& process = machine.NewProcess("mixer.exe");
    // Carry the outcome out of the process: a non-empty `usage` is an error found only once the
    // node's kind is known, while `exit` marks a missing filter or a refused set.
    int exit = kExitOk;
    std::string usage;
    if (Failed(machine.RunIn(process, [&] {
            MixerFilter filter;
            if (!filter.Ok()) {
                exit = kExitFault;
                return;
            }
            std::vector<MixerControl> controls = filter.Controls();
            MixerControl* control = nullptr;
            for (MixerControl& candidate : controls) {
                // Controls lists each node at most once, so at most one candidate matches.
                if (candidate.node == request->node) control = &candidate;
            }
            if (control == nullptr) {
                usage = "node " + std::to_string(request->node) + " is no volume, mute or mux";
                return;
            }
            // A channel may be named only for a volume, so "4.0 on" aimed at a mute is refused.
            if (request->channel && control->kind != ControlKind::kVolume) {
                usage = "a " + std::string(KindName(control->kind)) + " has no channels to name";
                return;
            }
            LONG value = 0;
            usage = ReadValue(*control, request->value, &value);
            if (!usage.empty()) return;
            DWORD error = 0;
            // With no channel given, -1 is passed, which sets every channel.
            if (!filter.Set(*control, request->channel.value_or(-1), value, &error)) {
                std::fprintf(stderr, "kaldrit mixer set: the driver refused it (Win32 error %lu)\n",
                             static_cast<unsigned long>(error));
                exit = kExitFailed;
                return;
            }
            // Reads back, so the print shows what the driver now holds rather than what was asked.
            filter.Refresh(*control);
            std::printf("set: node %lu %s: %s\n", static_cast<unsigned long>(control->node),
                        std::string(KindName(control->kind)).c_str(), ValuesText(*control).c_str());
        }))) {
        return kExitFault;
    }
    if (!usage.empty()) return UsageError(command, usage);
    // kExitFault here can only come from the filter being absent inside the process.
    if (exit != kExitOk) return exit == kExitFault ? NoFilter() : exit;
    // Read from the simulated device object itself, after the set.
    PrintOutputLevel(device);

    // Unplugs, advances zero time, then plugs a fresh device with default options. ShowNode reads
    // in a new process, so the value it prints shows what survives the replug.
    if (Failed(machine.Unplug()) || Failed(machine.Advance(0))) return kExitFault;
    sim::AudioDevice again{sim::AudioDeviceOptions{}};
    if (Failed(machine.PlugUsb(again))) return kExitFault;
    if (!ShowNode(machine, request->node, "after an unplug and a plug")) return NoFilter();
    PrintOutputLevel(again);
    return kExitOk;
}

// Rejects --knob and --button without the front-panel device before any machine is made. Inside
// one process it enables every control's event, then waits until machine time reaches `until`,
// refreshing and printing each signalled control.
int RunWatch(std::span<const std::string_view> args) {
    bool json = false;
    WatchPlan plan;
    const std::string_view command = "mixer watch";
    if (!ParseArgs(command, MixerSyntax(json, plan).usages[2], args)) return kExitUsage;
    if (!plan.frontPanel && (!plan.panel.knob.empty() || !plan.panel.button.empty())) {
        return UsageError(command, "--knob and --button need --device front-panel");
    }
    platform::Machine machine;
    sim::AudioDeviceOptions options;
    // The panel plan reaches the device only for the front-panel choice.
    if (plan.frontPanel) options.frontPanel = plan.panel;
    sim::AudioDevice device{std::move(options)};
    if (!Plug(machine, device)) return kExitFault;
    // An absolute machine time: if Now() is already past it, the loop never runs.
    const platform::VirtualTime until = Seconds(plan.seconds);
    platform::Process& process = machine.NewProcess("mixer.exe");
    bool found = false;
    if (Failed(machine.RunIn(process, [&] {
            MixerFilter filter;
            found = filter.Ok();
            if (!found) return;
            std::vector<MixerControl> controls = filter.Controls();
            ControlChangeWatch watch(filter, controls);
            std::printf("watching %zu controls of the %s device from %.3f s until %.3f s\n",
                        watch.Enabled(), plan.frontPanel ? "front-panel" : "default",
                        static_cast<double>(machine.Now()) / platform::kSecond, plan.seconds);
            std::fflush(stdout);
            while (machine.Now() < until) {
                const platform::VirtualTime left = until - machine.Now();
                // The remaining time is rounded up to whole milliseconds, so 0.2 ms left still
                // waits 1 ms rather than 0.
                const auto ms = static_cast<DWORD>((left + platform::kMillisecond - 1) /
                                                   platform::kMillisecond);
                // The indexes refer to `controls`, because ControlChangeWatch records the
                // positions it was given.
                for (std::size_t index : watch.Wait(ms)) {
                    MixerControl& control = controls[index];
                    filter.Refresh(control);
                    std::printf("%.3f s  node %lu %s: %s\n",
                                static_cast<double>(machine.Now()) / platform::kSecond,
                                static_cast<unsigned long>(control.node),
                                std::string(KindName(control.kind)).c_str(),
                                ValuesText(control).c_str());
                    // Flushed so each change appears as it happens, even when stdout is a pipe.
                    std::fflush(stdout);
                }
            }
        }))) {
        return kExitFault;
    }
    if (!found) return NoFilter();
    return kExitOk;
}

}  // namespace

// Builds the syntax with throwaway bindings only to render its help.
std::string MixerHelp() {
    bool json = false;
    WatchPlan plan;
    return HelpText(MixerSyntax(json, plan));
}

// The first operand picks the subcommand; anything else, including no operands, is the listing,
// which parses the arguments as its own options.
int RunMixer(std::span<const std::string_view> args) {
    if (!args.empty() && args[0] == "set") return RunSet(args.subspan(1));
    if (!args.empty() && args[0] == "watch") return RunWatch(args.subspan(1));
    return RunList(args);
}

}  // namespace kaldrit
