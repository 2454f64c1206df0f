// `kaldrit hid`: one command of the device's HID command set, sent as the package's
// programs send it. A machine with the HID class driver and the audio driver installed
// has the simulated device plugged in; a user-mode process opens the HID channel, writes
// the command's report (and for a get reads the answer) and closes the channel. A tap on
// the wire records what reached the device and what it answered; the firmware's state
// before and after tells what the device did. The speed command sends the device off
// the bus: the machine is then run until it is back at the other speed and the drivers
// have started on it again.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hid_channel.h"
#include "driver/ks/audio_device.h"
#include "driver/ks/installation.h"
#include "driver/usb/usb_device.h"
#include "platform/hid/hid_class.h"
#include "platform/machine/machine.h"
#include "platform/usb/forwarding_bus_device.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usb_hid.h"
#include "sim/device/audio_device.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kName = "hid";
// The name handed to ParseArgs and UsageError, so every usage message and parse of this command
// carries it.
constexpr char kHidHardwareId[] = "USB\\VID_2E4A&PID_7A31&MI_00";
// The sequence number of a register access: the one exchange of the run.
constexpr std::uint8_t kSequence = 1;
// Long enough for the device to leave, stay away and be enumerated again.
constexpr platform::VirtualTime kSpeedChangeSettle = sim::AudioDevice::kSpeedChangeLeaveDelay +
                                                     sim::AudioDevice::kSpeedChangeAbsence +
                                                     platform::kSecond;

// What the command line asked for.
enum class Kind {
    // The only kind that is both a get and a set: ReadRequest sets `get` and leaves `value` empty
    // when no word follows, and otherwise parses the DAC level.
    kVolume,  // set with a value, get without
    kJackSense,
    kJackSenseVolume,
    kFirstInstallMute,
    kSpeed,
    // The three DSD kinds come from the table in ReadRequest and differ only in the rate handed to
    // HidNativeDsdReport.
    kDsd64,
    kDsd128,
    kDsd256,
    kDop,
    // Both register kinds carry `reg` and kSequence; Snapshot reads the named codec register only
    // for these two.
    kRegisterRead,
    kRegisterWrite,
};
// Filled by ReadRequest from the command's words; `report` is the whole report the program writes,
// built by the Hid*Report helpers.
struct Request {
    Kind kind = Kind::kVolume;
    std::string name;
    // For on/off commands 1 or 0; for speed 1 means hs and 0 fs, which Report later compares with
    // the speed the device ended at.
    std::optional<int> value;  // the command's argument, when it takes one
    int reg = 0;               // register access
    // True for volume without a value and for reg-read; Report turns a get without an answer into
    // kExitFailed.
    bool get = false;          // a command that reads an answer
    // Run copies the channel's output length of it into Outcome::written, and the text report
    // prints byte 1 as the tag a get waited for.
    HidReport report{};
};
// HidUsage hands these fields to the option builders by reference, so parsing through
// HidSyntax(options) in ReadOptions fills them; an empty `pcap` means no capture.
struct Options {
    Request request;
    platform::UsbSpeed plugSpeed = platform::UsbSpeed::kHigh;
    std::string pcap;
    bool json = false;
};

// Records, on the wire, every output report (SET_REPORT's data stage) and every answer
// (an interrupt IN packet with data).
class HidTap final : public platform::ForwardingBusDevice {
  public:
    using ForwardingBusDevice::ForwardingBusDevice;
    // Every control request is forwarded unchanged and its reply returned; only a SET_REPORT whose
    // request type is 0x21 (host to device, class, interface) is recorded, which keeps the output
    // reports' data stages and nothing else.
    platform::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   platform::VirtualTime now) override {
        if (setup.bRequest == HID_REQUEST_SET_REPORT && setup.bmRequestType == 0x21)
            sent.emplace_back(outData.begin(), outData.end());
        return ForwardingBusDevice::Control(setup, outData, now);
    }
    // Forwards first and records afterwards, so only what the device really put in `buffer` is
    // kept.
    platform::InterruptInResult InterruptIn(std::uint8_t endpointAddress,
                                            std::span<std::uint8_t> buffer,
                                            platform::VirtualTime now) override {
        const platform::InterruptInResult result =
            ForwardingBusDevice::InterruptIn(endpointAddress, buffer, now);
        // Polls that returned no data leave `answered` untouched, and only the `result.bytes` the
        // device filled are copied, not the whole buffer.
        if (result.outcome == platform::InterruptOutcome::kData && result.bytes > 0)
            answered.emplace_back(buffer.begin(), buffer.begin() + result.bytes);
        return result;
    }
    // Both lists keep wire order; Run takes only the first entry of each, the one exchange of the
    // run.
    std::vector<Bytes> sent;
    std::vector<Bytes> answered;
};

// The firmware's settings, as the device keeps them.
struct DeviceState {
    int dacLevel = 0;
    int jackSenseVolume = 0;
    int jackSenseFlags = 0;
    bool muted = false;
    std::string mode;
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    // Set only for the register kinds, as is `reg`; Changes prints it as the register's number.
    int regNumber = 0;
    std::optional<int> reg;  // the value of the register the command names, when it names one
    // The firmware's count of ignored reports; Changes says the report was ignored when it grew
    // between the two snapshots.
    std::uint64_t ignored = 0;
};
// Taken once after the plug and once after the command has run and the machine has settled;
// Changes compares the two.
DeviceState Snapshot(sim::AudioDevice& device, const Request& request, platform::VirtualTime now) {
    const sim::HidFirmware& f = device.Firmware();
    DeviceState state;
    state.dacLevel = f.DacLevel();
    state.jackSenseVolume = f.JackSenseVolume();
    state.jackSenseFlags = f.JackSenseFlags();
    state.muted = f.FirstInstallMuted();
    state.mode = sim::DacModeName(f.Mode());
    state.speed = device.Speed();
    state.ignored = f.counters().reportsIgnored;
    if (request.kind == Kind::kRegisterRead || request.kind == Kind::kRegisterWrite) {
        state.regNumber = request.reg;
        // The codec read takes the current virtual time; when it gives no value, `reg` stays empty
        // and neither Changes nor StateJson shows a register.
        const std::optional<std::uint8_t> value =
            device.Firmware().Codec().Read(static_cast<std::uint8_t>(request.reg), now);
        if (value) state.reg = *value;
    }
    return state;
}

// Any speed other than high prints as full.
const char* SpeedName(platform::UsbSpeed speed) {
    return speed == platform::UsbSpeed::kHigh ? "high" : "full";
}

// Lowercase, two digits a byte, no separators: {0x01, 0xfa} gives "01fa"; three chars hold the two
// digits and the terminator.
std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}
// The bytes up to the last that is not zero, spaced, and how many zeros follow.
std::string Spaced(std::span<const std::uint8_t> bytes) {
    // Trailing zeros are cut off and counted: {0x05, 0x10, 0, 0} gives "05 10, then 2 zero bytes
    // (4 bytes)", and an empty or all-zero span gives "all zero (N bytes)".
    std::size_t used = bytes.size();
    while (used > 0 && bytes[used - 1] == 0) --used;
    std::string text;
    for (std::size_t i = 0; i < used; ++i) {
        // Four chars hold a space, two digits and the terminator; the first byte has no leading
        // space.
        char two[4];
        std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += two;
    }
    if (used == 0) text = "all zero";
    if (used < bytes.size() && used > 0)
        text += ", then " + std::to_string(bytes.size() - used) + " zero bytes";
    return text + " (" + std::to_string(bytes.size()) + " bytes)";
}

// --- the command line ---

std::optional<int> OnOff(std::string_view text) {
    // Any other word, including case variants, gives no value and the caller's usage error.
    if (text == "on") return 1;
    if (text == "off") return 0;
    return std::nullopt;
}

// "off", or a comma list of on, 3.5mm and line: the jack-sense flags.
std::optional<int> JackSenseFlags(std::string_view text) {
    // "off" counts only as the whole text; inside a list it is an unknown word and refused.
    if (text == "off") return 0;
    int flags = 0;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        // Each word adds one bit: "on,3.5mm" gives kJackSenseOn | kJack35mm. An empty word, as in
        // ",on", matches nothing and is refused.
        int bit = 0;
        if (word == "on") {
            bit = sim::HidFirmware::kJackSenseOn;
        } else if (word == "3.5mm") {
            bit = sim::HidFirmware::kJack35mm;
        } else if (word == "line") {
            bit = sim::HidFirmware::kLineInput;
        } else {
            return std::nullopt;
        }
        // A word given twice, such as "line,line", is refused rather than ignored.
        if (flags & bit) return std::nullopt;
        flags |= bit;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        // After "on," the rest is empty, so without this check a trailing comma would be accepted.
        if (text.empty()) return std::nullopt;  // a trailing comma
    }
    // An empty text skips the loop and leaves no flags, so it is refused; "off" stays the only way
    // to ask for none.
    if (flags == 0) return std::nullopt;
    return flags;
}

// Fills `request` from the command's words; a usage error (printed) gives false.
bool ReadRequest(std::span<const std::string_view> words, Request& request) {
    // words[0] is the command; the usage's minOperands of 1 is what guarantees it is there.
    const std::string name(words[0]);
    request.name = name;
    // True when exactly `wanted` words follow the command; otherwise prints why. "volume 3 4"
    // gives "volume takes ...; '4' is one word too many".
    const auto values = [&](std::size_t wanted, std::string_view what) {
        if (words.size() == wanted + 1) return true;
        std::string message = name + " takes " + std::string(what);
        if (words.size() > wanted + 1)
            message += "; '" + std::string(words[wanted + 1]) + "' is one word too many";
        UsageError(kName, message);
        return false;
    };
    // Accepts a whole number from 0 to 255 at words[at]; anything else prints a usage error naming
    // `what` and gives no value.
    const auto byte = [&](std::size_t at, std::string_view what) -> std::optional<int> {
        const std::optional<std::int64_t> number = ParseWholeNumber(words[at], 0, 255);
        if (!number) {
            UsageError(kName, name + " takes " + std::string(what) +
                                  " as a whole number from 0 to 255, not '" +
                                  std::string(words[at]) + "'");
            return std::nullopt;
        }
        return static_cast<int>(*number);
    };
    // Sets the kind before checking the word; a refused request is left half filled, but
    // ReadOptions then discards it.
    const auto onOff = [&](Kind kind) {
        if (!values(1, "on or off")) return false;
        request.kind = kind;
        request.value = OnOff(words[1]);
        if (!request.value) {
            UsageError(kName, name + " takes on or off, not '" + std::string(words[1]) + "'");
            return false;
        }
        return true;
    };

    // Without a value this is the volume get; with one, the DAC level to set.
    if (name == "volume") {
        request.kind = Kind::kVolume;
        if (words.size() == 1) {
            request.get = true;
            request.report = HidGetVolumeReport();
            return true;
        }
        if (!values(1, "no value (a get) or the DAC level")) return false;
        request.value = byte(1, "the DAC level");
        if (!request.value) return false;
        request.report = HidSetVolumeReport(static_cast<std::uint8_t>(*request.value));
        return true;
    }
    if (name == "jack-sense") {
        if (!values(1, "off or a comma list of on, 3.5mm and line")) return false;
        request.kind = Kind::kJackSense;
        request.value = JackSenseFlags(words[1]);
        if (!request.value) {
            UsageError(kName, "jack-sense takes off or a comma list of on, 3.5mm and line, not '" +
                                  std::string(words[1]) + "'");
            return false;
        }
        // Each of the three flags is tested on its own and handed to the report builder
        // separately.
        request.report = HidJackSenseFlagsReport(*request.value & sim::HidFirmware::kJackSenseOn,
                                                 *request.value & sim::HidFirmware::kJack35mm,
                                                 *request.value & sim::HidFirmware::kLineInput);
        return true;
    }
    if (name == "jack-sense-volume") {
        if (!values(1, "the jack-sense volume")) return false;
        request.kind = Kind::kJackSenseVolume;
        request.value = byte(1, "the jack-sense volume");
        if (!request.value) return false;
        request.report = HidJackSenseVolumeReport(static_cast<std::uint8_t>(*request.value));
        return true;
    }
    if (name == "first-install-mute") {
        if (!onOff(Kind::kFirstInstallMute)) return false;
        request.report = HidFirstInstallMuteReport(*request.value == 1);
        return true;
    }
    // The word is checked here rather than by a parser, so only the exact words hs and fs pass.
    if (name == "speed") {
        if (!values(1, "hs or fs")) return false;
        request.kind = Kind::kSpeed;
        if (words[1] != "hs" && words[1] != "fs") {
            UsageError(kName, "speed takes hs or fs, not '" + std::string(words[1]) + "'");
            return false;
        }
        request.value = words[1] == "hs" ? 1 : 0;
        request.report = HidSpeedModeReport(*request.value == 1);
        return true;
    }
    // Each DSD word maps to its kind and the rate in the report; a word not in the table falls
    // through to the checks below.
    const struct {
        const char* word;
        Kind kind;
        int rate;
    } dsd[] = {{"dsd64", Kind::kDsd64, 64},
               {"dsd128", Kind::kDsd128, 128},
               {"dsd256", Kind::kDsd256, 256}};
    for (const auto& d : dsd) {
        if (name != d.word) continue;
        if (!onOff(d.kind)) return false;
        request.report = HidNativeDsdReport(d.rate, *request.value == 1);
        return true;
    }
    if (name == "dop") {
        if (!onOff(Kind::kDop)) return false;
        request.report = HidDopReport(*request.value == 1);
        return true;
    }
    // The only get besides volume; it takes exactly one register number.
    if (name == "reg-read") {
        if (!values(1, "the register")) return false;
        request.kind = Kind::kRegisterRead;
        request.get = true;
        const std::optional<int> reg = byte(1, "the register");
        if (!reg) return false;
        request.reg = *reg;
        request.report = HidRegisterReadReport(kSequence, static_cast<std::uint8_t>(*reg));
        return true;
    }
    // The register is checked before the value, so a bad register is the error printed when both
    // are wrong.
    if (name == "reg-write") {
        if (!values(2, "the register and its value")) return false;
        request.kind = Kind::kRegisterWrite;
        const std::optional<int> reg = byte(1, "the register");
        if (!reg) return false;
        request.value = byte(2, "the value");
        if (!request.value) return false;
        request.reg = *reg;
        request.report = HidRegisterWriteReport(kSequence, static_cast<std::uint8_t>(*reg),
                                                static_cast<std::uint8_t>(*request.value));
        return true;
    }
    // Reached only when no command matched; the message lists every command ReadRequest knows.
    UsageError(kName, "no command '" + name +
                          "' (volume, jack-sense, jack-sense-volume, first-install-mute, "
                          "speed, dsd64, dsd128, dsd256, dop, reg-read, reg-write)");
    return false;
}

// maxOperands of 3 fits the longest command, reg-write with its register and value.
Usage HidUsage(Options& options) {
    Option speed = SpeedOption(options.plugSpeed);
    speed.help = "plug the device in at high speed (default) or full speed";
    return {.words = "hid",
            .options = {speed,
                        TextOption("--pcap", "FILE", "a file name",
                                   "write the bus traffic from the plug on, descriptors first, "
                                   "as a pcap capture (USB usbmon link type); it ends when the "
                                   "device leaves the bus",
                                   options.pcap),
                        JsonOption("print the result as one JSON object; an error is one JSON "
                                   "object too, with its exit code, kind and message",
                                   options.json)},
            .operands = "COMMAND [VALUE...]",
            .minOperands = 1,
            .maxOperands = 3};
}

// Serves three callers: ReadOptions parses with its usage, HidHelp prints it, and its options
// write into the given Options.
Syntax HidSyntax(Options& options) {
    return {.usages = {HidUsage(options)},
            .about =
                "A machine with the HID class driver and the audio driver BRNHDUAC.sys\n"
                "installed has the simulated device plugged in. A user-mode process opens the\n"
                "device's HID channel (vendor 0x2E4A, product 0x7A31), sends one command of\n"
                "the firmware's command set as the package's programs send it, reads the\n"
                "answer of a get, and closes the channel. Prints the report the process wrote\n"
                "(report ID 0 first), the output report that reached the device by SET_REPORT\n"
                "(without the ID), the answer the device gave on its interrupt IN endpoint and\n"
                "the value read from it, and what the device did: its DAC level, jack-sense\n"
                "flags and volume, first-install mute, DAC mode (PCM, native DSD, DoP) and\n"
                "codec registers before and after.\n"
                "\n"
                "commands:\n"
                "  volume [N]              without N, get the volume (tag 0xFA) and read the\n"
                "                          answer; with N, set the DAC level to N (0 to 255, half\n"
                "                          a dB a step below full scale at 255)\n"
                "  jack-sense FLAGS        the jack-sense flags: off, or a comma list of on\n"
                "                          (jack sense on), 3.5mm (the 3.5 mm jack) and line\n"
                "                          (the line input), such as on,3.5mm\n"
                "  jack-sense-volume N     the jack-sense volume, 0 to 255\n"
                "  first-install-mute on|off\n"
                "  speed hs|fs             the USB speed mode: the device leaves the bus and\n"
                "                          comes back at that speed (when it is not there\n"
                "                          already); the machine removes it and enumerates it\n"
                "                          again, and the summary says whether the audio driver\n"
                "                          started on it again and at which speed it sees it\n"
                "  dsd64|dsd128|dsd256 on|off\n"
                "                          native DSD mode at that rate, or back to PCM\n"
                "  dop on|off              DSD over PCM\n"
                "  reg-read REG            read headphone codec register REG (0 to 255; the\n"
                "                          codec has 0 to 15) with sequence number 1; a register\n"
                "                          it lacks is not answered: the read times out after\n"
                "                          5 s of virtual time\n"
                "  reg-write REG VALUE     write VALUE (0 to 255) to codec register REG\n"
                "\n"
                "Numbers are decimal, written whole.\n",
            .epilogue =
                "exit status: 0 when the command was sent (and a get answered); 1 when a get\n"
                "got no answer or the capture could not be written; 2 for a wrong command\n"
                "line; 3 when the channel found no device, the device did not come back at\n"
                "the speed asked for with the audio driver on it, or the machine failed.\n"};
}

// Two steps, each printing its own usage error: the options and operand count first, then the
// command's words; either failure leads RunHid to kExitUsage.
std::optional<Options> ReadOptions(std::span<const std::string_view> args) {
    Options options;
    std::vector<std::string_view> words;
    if (!ParseArgs(kName, HidSyntax(options).usages[0], args, words)) return std::nullopt;
    if (!ReadRequest(words, options.request)) return std::nullopt;
    return options;
}

// --- the run ---

struct Outcome {
    // Stays false when OpenHidChannel fails; Run turns that into the "found no device" fault once
    // the machine's own faults are ruled out.
    bool opened = false;       // the channel found the device
    Bytes written;             // the report as the program wrote it
    std::optional<int> value;  // a get's answer, as the program read it
    // For reg-read, what HidRegisterRead returned; for the volume get, whether an answer came on
    // the wire.
    bool answered = false;     // a get found its answer
    Bytes sent;                // on the wire
    // The first interrupt IN packet with data, when any came.
    std::optional<Bytes> answer;
    DeviceState before;
    DeviceState after;
    // The speed command.
    bool reenumerated = false;
    // Empty when the driver did not start on the device again or the lookup's run failed.
    std::optional<bool> driverHighSpeed;  // the audio driver's view of the device, once back
    std::string fault;                    // what ended the run early
    // Only the capture's file errors use kExitFailed; every other fault keeps this.
    int faultExit = kExitFault;
};

// Whether the audio driver runs on the plugged device, and whether it sees it at high
// speed.
std::optional<bool> AudioDriverSeesHighSpeed(platform::Machine& machine) {
    std::optional<bool> high;
    // The lookup runs as one machine step; when that run fails the answer is dropped even if the
    // lambda set it.
    const platform::RunOutcome run = machine.Run([&] {
        PDEVICE_OBJECT pdo = machine.UsbFunction(1);
        // A missing device object or no driver attached above it means the driver did not start,
        // and `high` stays empty.
        if (pdo == nullptr || pdo->AttachedDevice == nullptr) return;
        AudioDevice* driver = AudioDeviceOf(KsGetDeviceForDeviceObject(pdo->AttachedDevice));
        if (driver != nullptr && driver->GetUsbDevice() != nullptr)
            high = driver->GetUsbDevice()->IsHighSpeed();
    });
    return run.Ok() ? high : std::nullopt;
}

// Opens the capture, installs both drivers, plugs the device in through the tap, takes the first
// snapshot, runs the program's exchange in a process, lets a speed change settle, stops the
// capture, and only then checks what went wrong before taking the second snapshot.
Outcome Run(const Options& options) {
    Outcome outcome;
    const Request& request = options.request;
    // The device, the tap and the capture's file outlive the machine, whose end unplugs
    // the device and lets its host controller go.
    sim::AudioDevice device({.speed = options.plugSpeed, .keptPlayedFrames = 0});
    HidTap tap(device);
    std::ofstream capture;
    // Declared after the device, the tap and the stream, so it is destroyed before them.
    platform::Machine machine;
    if (!options.pcap.empty()) {
        // An existing file of that name is overwritten.
        capture.open(options.pcap, std::ios::binary | std::ios::trunc);
        if (!capture) {
            outcome.fault = "cannot write " + options.pcap;
            outcome.faultExit = kExitFailed;
            return outcome;
        }
        // From the plug on: the enumeration and the drivers' start belong to the story.
        machine.CaptureNextPlug(&capture);
    }
    // Both drivers are installed before the plug, so they are present when the device is
    // enumerated.
    platform::RunOutcome run = machine.Run([&] {
        platform::hid::Install(machine.pnp(), kHidHardwareId);
        kaldrit_setup::InstallDriverPackage(machine.pnp());
    });
    // The device is plugged in only when the installation ran without fault.
    if (run.Ok()) run = machine.PlugUsb(tap);
    if (!run.Ok()) {
        outcome.fault = "the machine failed: " + run.report;
        return outcome;
    }
    // Kept now because a speed change replaces the controller; the check after the run compares
    // against it.
    platform::UsbHostController* capturing = options.pcap.empty() ? nullptr : machine.UsbHost();

    // Taken after the plug and the drivers' start, before the program has sent anything.
    outcome.before = Snapshot(device, request, machine.Now());
    platform::Process& process = machine.NewProcess("kaldrit.exe");
    if (run.Ok()) {
        run = machine.RunIn(process, [&] {
            HidChannel channel;
            USHORT outputLength = 0;
            USHORT inputLength = 0;
            // A failed open returns with `opened` false and nothing written.
            if (!OpenHidChannel(&outputLength, &channel, kHidVendorId, kHidProductId,
                                &inputLength)) {
                return;
            }
            outcome.opened = true;
            // The report as the program wrote it, cut to the channel's output length.
            outcome.written.assign(request.report.begin(), request.report.begin() + outputLength);
            if (request.kind == Kind::kVolume && request.get) {
                // HidGetVolume writes the get and reads the answer; whether it was answered is
                // decided afterwards from the wire.
                outcome.value = HidGetVolume(channel);
            } else if (request.kind == Kind::kRegisterRead) {
                std::uint8_t value = 0;
                outcome.answered = HidRegisterRead(channel, kSequence,
                                                   static_cast<std::uint8_t>(request.reg), &value);
                if (outcome.answered) outcome.value = value;
            } else if (request.kind == Kind::kRegisterWrite) {
                (void)HidRegisterWrite(channel, kSequence, static_cast<std::uint8_t>(request.reg),
                                       static_cast<std::uint8_t>(*request.value));
            } else {
                WriteHidChannel(channel, request.report);
            }
            CloseHidChannel(channel);
        });
    }
    // Only the speed command waits: the device leaves, stays away and is enumerated again within
    // this span of virtual time.
    if (run.Ok() && request.kind == Kind::kSpeed) run = machine.Advance(kSpeedChangeSettle);
    // The controller the capture began on is gone once the device has left the bus.
    if (capturing != nullptr && machine.UsbHost() == capturing) capturing->StartCapture(nullptr);
    // Closed on every path past this point, so the stream's state checked below also covers its
    // last writes.
    capture.close();
    if (!run.Ok()) {
        outcome.fault = "the machine failed: " + run.report;
        return outcome;
    }
    // Checked after the machine's fault, which takes precedence over a missing device.
    if (!outcome.opened) {
        outcome.fault = "the HID channel found no device with vendor 0x2E4A, product 0x7A31";
        return outcome;
    }
    // A write that failed during the run shows only now, in the closed stream's state.
    if (!options.pcap.empty() && !capture) {
        outcome.fault = "cannot write " + options.pcap;
        outcome.faultExit = kExitFailed;
        return outcome;
    }
    outcome.after = Snapshot(device, request, machine.Now());
    if (!tap.sent.empty()) outcome.sent = tap.sent.front();
    if (!tap.answered.empty()) outcome.answer = tap.answered.front();
    // For the volume get the wire decides whether there was an answer, since HidGetVolume's value
    // alone cannot tell.
    if (request.kind == Kind::kVolume && request.get) {
        // The value stays 0 without an answer: the wire tells the two apart.
        outcome.answered = outcome.answer.has_value();
    }
    // Any reattach during the run counts, not only one the speed command caused.
    outcome.reenumerated = machine.UsbReattaches() > 0;
    if (request.kind == Kind::kSpeed) outcome.driverHighSpeed = AudioDriverSeesHighSpeed(machine);
    return outcome;
}

// --- what the device did ---

std::vector<std::string> Changes(const Outcome& outcome) {
    // `a` is the state before the command, `b` after it; each setting that differs adds one line.
    const DeviceState& a = outcome.before;
    const DeviceState& b = outcome.after;
    std::vector<std::string> lines;
    char line[160];
    if (a.dacLevel != b.dacLevel) {
        // Half a dB a step below 255: a level of 235 gives 0.5 * (255 - 235) = 10.0 dB below full
        // scale.
        std::snprintf(line, sizeof line, "DAC level %d -> %d: the output %.1f dB below full scale",
                      a.dacLevel, b.dacLevel, 0.5 * (255 - b.dacLevel));
        lines.push_back(line);
    }
    if (a.jackSenseFlags != b.jackSenseFlags) {
        std::snprintf(line, sizeof line, "jack-sense flags 0x%02x -> 0x%02x", a.jackSenseFlags,
                      b.jackSenseFlags);
        lines.push_back(line);
    }
    if (a.jackSenseVolume != b.jackSenseVolume) {
        std::snprintf(line, sizeof line, "jack-sense volume %d -> %d", a.jackSenseVolume,
                      b.jackSenseVolume);
        lines.push_back(line);
    }
    if (a.muted != b.muted)
        lines.push_back(b.muted ? "first-install mute on: the output is silent"
                                : "first-install mute off");
    if (a.mode != b.mode) lines.push_back("DAC mode " + a.mode + " -> " + b.mode);
    // Printed only when the register could be read afterwards; a register unreadable before shows
    // as 0x00.
    if (a.reg != b.reg && b.reg) {
        std::snprintf(line, sizeof line, "codec register %d: 0x%02x -> 0x%02x", b.regNumber,
                      a.reg.value_or(0), *b.reg);
        lines.push_back(line);
    }
    if (outcome.reenumerated) {
        lines.push_back(std::string("left the bus and came back at ") + SpeedName(b.speed) +
                        " speed: Plug and Play removed it and enumerated it again");
    }
    // A counter that grew by any amount gives one line.
    if (b.ignored > a.ignored) lines.push_back("ignored the report");
    return lines;
}

// The state as JSON; register_value appears only when the register could be read.
nlohmann::ordered_json StateJson(const DeviceState& state) {
    nlohmann::ordered_json json = {
        {"dac_level", state.dacLevel},
        {"jack_sense_flags", state.jackSenseFlags},
        {"jack_sense_volume", state.jackSenseVolume},
        {"first_install_mute", state.muted},
        {"dac_mode", state.mode},
        {"speed", state.speed == platform::UsbSpeed::kHigh ? "hs" : "fs"}};
    if (state.reg) json["register_value"] = *state.reg;
    return json;
}

// Prints the result as text or as one JSON object and returns the exit code: a fault's own code
// first, then kExitFault when a speed change did not end well, then kExitFailed for an unanswered
// get, else kExitOk.
int Report(const Options& options, const Outcome& outcome) {
    const Request& request = options.request;
    // Only gets can lack an answer; a set never sets `answered` and is not judged by it.
    const bool noAnswer = request.get && !outcome.answered;
    // A speed change that did not end with the device back at the speed asked for, and
    // the audio driver on it, is a fault of the device or the system.
    const bool notBack =
        request.kind == Kind::kSpeed &&
        (outcome.after.speed !=
             (*request.value == 1 ? platform::UsbSpeed::kHigh : platform::UsbSpeed::kFull) ||
         !outcome.driverHighSpeed.has_value());
    // The JSON path prints exactly one object, a fault included, and returns the same code the
    // text path would.
    if (options.json) {
        nlohmann::ordered_json json;
        json["command"] = request.name;
        if (request.kind == Kind::kRegisterRead || request.kind == Kind::kRegisterWrite) {
            json["register"] = request.reg;
            json["sequence"] = kSequence;
        }
        if (request.value) json["value"] = *request.value;
        json["plugged_at"] = options.plugSpeed == platform::UsbSpeed::kHigh ? "hs" : "fs";
        // A fault prints the request with its error and stops; no device state is shown, since the
        // second snapshot was not taken.
        if (!outcome.fault.empty()) {
            json["exit_code"] = outcome.faultExit;
            json["error"] = {{"kind", outcome.faultExit == kExitFault ? "fault" : "failed"},
                             {"message", outcome.fault}};
            std::printf("%s\n", json.dump().c_str());
            return outcome.faultExit;
        }
        json["report"] = Hex(outcome.written);
        json["wire"] = Hex(outcome.sent);
        // Null when no answer came on the wire.
        json["answer"] = outcome.answer ? nlohmann::ordered_json(Hex(*outcome.answer)) : nullptr;
        if (request.get)
            json["read"] = outcome.answered ? nlohmann::ordered_json(*outcome.value) : nullptr;
        json["device"] = StateJson(outcome.after);
        json["changes"] = Changes(outcome);
        if (request.kind == Kind::kSpeed) {
            json["reenumerated"] = outcome.reenumerated;
            json["audio_driver_speed"] =
                outcome.driverHighSpeed
                    ? nlohmann::ordered_json(*outcome.driverHighSpeed ? "hs" : "fs")
                    : nullptr;
        }
        // The same precedence as the text path's last line.
        const int exit = notBack ? kExitFault : noAnswer ? kExitFailed : kExitOk;
        json["exit_code"] = exit;
        std::printf("%s\n", json.dump().c_str());
        return exit;
    }
    // In the text path a fault goes to stderr and nothing else is printed.
    if (!outcome.fault.empty()) {
        std::fprintf(stderr, "kaldrit hid: %s\n", outcome.fault.c_str());
        return outcome.faultExit;
    }
    std::printf(
        "device plugged in at %s speed; HID channel opened (vendor 0x2E4A, product 0x7A31)\n",
        SpeedName(options.plugSpeed));
    std::printf("report written: %s\n", Spaced(outcome.written).c_str());
    std::printf("on the wire:    SET_REPORT (output) to interface 0: %s\n",
                outcome.sent.empty() ? "nothing" : Spaced(outcome.sent).c_str());
    if (request.get) {
        if (outcome.answer) {
            std::printf("answer:         interrupt IN 0x83: %s\n", Spaced(*outcome.answer).c_str());
        } else {
            std::printf("answer:         none\n");
        }
        if (outcome.answered) {
            std::printf("read:           %s %d (0x%02x)\n",
                        request.kind == Kind::kVolume ? "volume" : "register value", *outcome.value,
                        *outcome.value);
        } else {
            // Byte 1 of the report is printed as the tag the get waited for.
            std::printf("read:           no answer with tag 0x%02x came\n", request.report[1]);
        }
    }
    const std::vector<std::string> changes = Changes(outcome);
    if (changes.empty()) {
        std::printf("the device:     changed nothing\n");
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        std::printf("%s%s\n", i == 0 ? "the device:     " : "                ", changes[i].c_str());
    }
    // Printed only when the device reattached; a speed it already had adds no line here.
    if (request.kind == Kind::kSpeed && outcome.reenumerated) {
        if (outcome.driverHighSpeed) {
            std::printf("the audio driver BRNHDUAC started on it again and sees %s speed\n",
                        *outcome.driverHighSpeed ? "high" : "full");
        } else {
            std::printf("the audio driver did not start on it again\n");
        }
    }
    // The capture file is named only after it was written without error, since a write error ends
    // the run as a fault above.
    if (!options.pcap.empty()) std::printf("bus traffic written to %s\n", options.pcap.c_str());
    return notBack ? kExitFault : noAnswer ? kExitFailed : kExitOk;
}

}  // namespace

std::string HidHelp() {
    // The Options exist only for HidSyntax to bind its options to; nothing reads them.
    Options unused;
    return HelpText(HidSyntax(unused));
}

int RunHid(std::span<const std::string_view> args) {
    bool json = false;
    // The raw arguments are scanned for --json before parsing, because a parse failure leaves no
    // Options to tell whether JSON was asked for.
    for (const std::string_view arg : args) json = json || arg == "--json";
    const std::optional<Options> options = ReadOptions(args);
    if (!options) {
        if (json) {
            // A usage error gets the same shape as a run's error object, carrying the message
            // UsageError printed.
            nlohmann::ordered_json error = {
                {"exit_code", kExitUsage},
                {"error", {{"kind", "usage"}, {"message", LastUsageError()}}}};
            std::printf("%s\n", error.dump().c_str());
            NoteJsonAnswer();
        }
        return kExitUsage;
    }
    // Parsing has succeeded, so the run always happens and Report gives the exit code.
    return Report(*options, Run(*options));
}

}  // namespace kaldrit
