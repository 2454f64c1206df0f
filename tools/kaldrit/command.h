// The subcommands of `kaldrit`: each has a name, a one-line summary, its usage text
// and a function that runs it with the arguments after its name.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kaldrit {

// Exit codes: 0 success; 1 the work finished but not cleanly, or failed; 2 the command
// line was wrong (or asked for what the device does not offer); 3 a device or system
// fault ended the work (the device unplugged, a request timed out, an allocation failed).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFault = 3;

struct Command {
    std::string_view name;
    std::string_view summary;
    std::string_view usage;  // the whole --help text after the summary
    int (*run)(std::span<const std::string_view> args);
};

std::span<const Command> Commands();

// Prints "kaldrit NAME: MESSAGE (try 'kaldrit NAME --help')" and gives kExitUsage.
int UsageError(std::string_view command, const std::string& message);
// The message of the last UsageError, for a command that reports errors as JSON too.
const std::string& LastUsageError();
// True when `args` asks for help; prints the command's help then.
bool WantsHelp(const Command& command, std::span<const std::string_view> args);
void PrintHelp(const Command& command);

int RunVersion(std::span<const std::string_view> args);
int RunDemo(std::span<const std::string_view> args);
int RunDevice(std::span<const std::string_view> args);
int RunUsb(std::span<const std::string_view> args);
int RunMachine(std::span<const std::string_view> args);
int RunMachineOs(std::span<const std::string_view> args);
int RunAsio(std::span<const std::string_view> args);
int RunHid(std::span<const std::string_view> args);

}  // namespace kaldrit
