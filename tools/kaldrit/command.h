// The subcommands of `kaldrit`. Each command declares how it is called in one table
// (its usages, each with its options and operands), and that one table yields both the
// command's parser and its --help, so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldrit {

// Exit codes: 0 success; 1 the work finished but not cleanly, or failed; 2 the command
// line was wrong (or asked for what the device does not offer); 3 a device or system
// fault ended the work (the device unplugged, a request timed out, an allocation failed).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFault = 3;

// What the exit codes of a streaming run (usb, ks, client play and record) mean, for
// their --help.
inline constexpr std::string_view kStreamExitStatus =
    "exit status of play and record:\n"
    "  0  the output is the source bit for bit: no underrun, overrun or lost packet, no\n"
    "     fault met, the source file whole\n"
    "  1  the run finished but not cleanly: not bit for bit, underruns, overruns, packets\n"
    "     lost on the wire (--damage-ppm), a source file cut short; or a file could not\n"
    "     be read or written\n"
    "  2  a wrong command line, or a format the device does not offer (the error says\n"
    "     which it does)\n"
    "  3  a device or system fault was met, whether it ended the run or the run lived\n"
    "     through it: the device unplugged, a request it stalled or never answered, an\n"
    "     allocation that failed\n"
    "Interrupted by SIGINT (Ctrl-C) or SIGTERM, a run finishes its --out file to hold\n"
    "what came until then, and ends by that signal.\n";

// One option of a usage: how it is spelled, what its value is called, what it does, and
// how its value is taken.
struct Option {
    std::string_view name;   // "--speed"
    std::string_view value;  // the value as the help names it ("hs|fs", "N"); empty: a flag
    // What the option does, as one paragraph that the help wraps; a '\n' starts a new line.
    std::string help;
    // Stores the value ("" for a flag). Gives the complaint when the value is wrong, such
    // as "--speed takes hs or fs, not 'ls'", else an empty string.
    std::function<std::string(std::string_view value)> take;
    // What "--speed needs ..." says when the value is missing.
    std::string_view needs = "a value";
    // Options of a named group show as one [GROUP] in the usage line, and are listed
    // under the group's own heading; "" for the usage's own options.
    std::string_view group = {};
    // Options that share a tag exclude each other: [--pin P | --node N].
    std::string_view oneOf = {};
    bool required = false;
    // False for an old spelling that is still taken but no longer shown.
    bool listed = true;
};

// `option`, excluding every other option of the tag `choice`.
inline Option OneOf(std::string_view choice, Option option) {
    option.oneOf = choice;
    return option;
}

// `option`, still taken but no longer shown: an old spelling kept for a while.
inline Option Unlisted(Option option) {
    option.listed = false;
    return option;
}

// One way to call a command: the words after "kaldrit", its options, then its operands.
struct Usage {
    std::string_view words;  // "usb play"
    std::vector<Option> options;
    std::string_view operands = {};  // as the usage line shows them: "[KEY]", "SET ID"
    std::size_t minOperands = 0;
    std::size_t maxOperands = 0;
};

// The heading under which a named group of options is listed.
struct OptionGroup {
    std::string_view name;     // "FAULTS"
    std::string_view heading;  // "faults to meet on purpose:"
};

// All a command's --help says, around its usages' options.
struct Syntax {
    std::vector<Usage> usages;
    std::string about;  // the prose after the usage lines, wrapped as written
    std::vector<OptionGroup> groups = {};
    std::string epilogue = {};  // after the options: exit status and such
};

// The --help text of a syntax: the usage lines, the prose, every listed option once (in
// the order the usages give them) and the epilogue.
std::string HelpText(const Syntax& syntax);

// Reads `args` as `usage` says: every option through its `take`, the rest as operands.
// On a wrong command line it prints the usage error under `command` and gives false.
bool ParseArgs(std::string_view command, const Usage& usage, std::span<const std::string_view> args,
               std::vector<std::string_view>& operands);
// The same for a usage without operands.
bool ParseArgs(std::string_view command, const Usage& usage,
               std::span<const std::string_view> args);

struct Command {
    std::string_view name;
    std::string_view summary;
    std::string (*help)();  // the whole --help text after the summary
    int (*run)(std::span<const std::string_view> args);
};

std::span<const Command> Commands();

// A command family's members (`kaldrit machine reg`, `kaldrit ks property`): the word
// after the family's name picks one, which runs with the arguments after that word.
struct Subcommand {
    std::string_view name;
    int (*run)(std::span<const std::string_view> args);
    // The member's own syntax, for the family's --help (its options bound to storage
    // that outlives the call); null for a family whose help is written as a whole.
    Syntax (*syntax)() = nullptr;
};
// A family's syntax from its members': their usages in order, `about` then each
// member's prose, their option groups, and `epilogue`.
Syntax FamilySyntax(std::span<const Subcommand> members, std::string about,
                    std::string epilogue = {});
// Runs the member `args[0]` names; a usage error when there is none or no such member.
int RunSubcommand(std::string_view family, std::span<const Subcommand> members,
                  std::span<const std::string_view> args);

// Prints "kaldrit NAME: MESSAGE (try 'kaldrit NAME --help')" and gives kExitUsage.
int UsageError(std::string_view command, const std::string& message);
// The message of the last UsageError, for a command that reports errors as JSON too.
const std::string& LastUsageError();
// For --json, whose run answers with one JSON object on standard output whatever
// happens: a command that printed its own error object notes so, and for a usage error
// of any other the tool prints the object itself.
void NoteJsonAnswer();
bool JsonAnswered();
// True when `args` asks for help; prints the command's help then.
bool WantsHelp(const Command& command, std::span<const std::string_view> args);
void PrintHelp(const Command& command);

int RunVersion(std::span<const std::string_view> args);
int RunDemo(std::span<const std::string_view> args);
int RunDevice(std::span<const std::string_view> args);
int RunDriver(std::span<const std::string_view> args);
int RunKs(std::span<const std::string_view> args);
int RunFormats(std::span<const std::string_view> args);
int RunClient(std::span<const std::string_view> args);
int RunUsb(std::span<const std::string_view> args);
int RunMachine(std::span<const std::string_view> args);
int RunMachineOs(std::span<const std::string_view> args);
int RunAsio(std::span<const std::string_view> args);
int RunHid(std::span<const std::string_view> args);
int RunMixer(std::span<const std::string_view> args);

std::string VersionHelp();
std::string DemoHelp();
std::string DeviceHelp();
std::string DriverHelp();
std::string KsHelp();
std::string FormatsHelp();
std::string ClientHelp();
std::string UsbHelp();
std::string MachineHelp();
std::string AsioHelp();
std::string HidHelp();
std::string MixerHelp();

}  // namespace kaldrit
