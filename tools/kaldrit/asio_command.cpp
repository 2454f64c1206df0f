// `kaldrit asio`: the ASIO driver's side of the machine. `status` shows the status block
// as a process of the machine sees it.
#include <cstdio>
#include <string>

#include "asio/status_block.h"
#include "platform/machine/machine.h"
#include "platform/win32/file_mapping.h"
#include "platform/win32/sync.h"
#include "tools/kaldrit/asio_status_view.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

// Passed to ParseArgs as the command's name.
constexpr std::string_view kName = "asio status";

// What a process finds under the block's name: the snapshot of a view of the block's
// size, or that the name is there but cannot be mapped as a whole block.
struct Finding {
    // Filled only when a view of the full kStatusBlockBytes could be mapped. Otherwise it stays as
    // constructed.
    StatusBlockSnapshot snapshot;
    // Set when a mapping of the name exists but MapViewOfFile fails on it; any failure of that
    // call lands here.
    bool tooSmall = false;
};

// Opens the named mapping read-only, maps exactly one block's size, reads it into a snapshot, and
// releases the view before the mapping handle. With no mapping of that name, the Finding is
// returned as constructed, with tooSmall false.
Finding LookAtTheBlock() {
    Finding finding;
    const HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, kStatusBlockName);
    if (mapping == nullptr) return finding;
    // Asking for the whole block's size makes the call fail on a smaller mapping, so a short block
    // is never read past its end.
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kStatusBlockBytes);
    if (view == nullptr) {
        finding.tooSmall = true;
    } else {
        // The read happens before UnmapViewOfFile below; everything printed later comes from
        // finding.snapshot.
        finding.snapshot = ReadStatusBlock(static_cast<const AsioStatusBlock*>(view));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return finding;
}

// json is bound by reference into the JSON option, so parsing against this syntax sets the
// caller's flag. Help text and parsing share this one definition.
Syntax AsioSyntax(bool& json) {
    return {.usages = {{.words = "asio status",
                        .options = {JsonOption("print the block as one JSON object", json)}}},
            .about =
                "status: a process of a fresh machine looks for the named shared memory\n"
                "\"Kaldrit_Hi-Fi_20130107\" through which the ASIO driver and the control panel\n"
                "meet, and prints it field by field with each field's offset: the driver's\n"
                "state and owner, the settings flags, the user's buffer length and bit depth,\n"
                "the buffer, rate and bits in use, the supported rates and depths, the driver\n"
                "name and the DSD flags. When no process has it open it says that it is\n"
                "absent; a block with a wrong magic, or one too small to be mapped as a whole,\n"
                "is named as such. Bytes of the driver name that are not printable ASCII show\n"
                "as \\xNN.\n"};
}

int RunStatus(std::span<const std::string_view> args) {
    bool json = false;
    // A parse failure returns kExitUsage before any machine is built.
    if (!ParseArgs(kName, AsioSyntax(json).usages[0], args)) return kExitUsage;
    platform::Machine machine;
    platform::Process& process = machine.NewProcess("kaldrit.exe");
    Finding finding;
    // The lambda runs inside the new process and fills finding by reference.
    const platform::RunOutcome outcome =
        machine.RunIn(process, [&] { finding = LookAtTheBlock(); });
    // After a failed run nothing of finding is printed; the outcome's report goes to stderr, with
    // kExitFault.
    if (!outcome.Ok()) {
        std::fprintf(stderr, "kaldrit asio status: the machine failed: %s\n",
                     outcome.report.c_str());
        return kExitFault;
    }
    if (json) {
        nlohmann::ordered_json report = StatusBlockJson(finding.snapshot);
        // No snapshot was read in this case, so present is set true here from the Finding, and
        // smaller_than_block says why no fields follow.
        if (finding.tooSmall) {
            report["present"] = true;
            report["smaller_than_block"] = true;
        }
        std::printf("%s\n", report.dump().c_str());
    } else if (finding.tooSmall) {
        std::printf(
            "status block \"%s\", %zu bytes\n"
            "  present, but smaller than the block: nobody maps it\n",
            kStatusBlockName, kStatusBlockBytes);
    } else {
        const std::string text = DescribeStatusBlock(finding.snapshot);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return kExitOk;
}

}  // namespace

std::string AsioHelp() {
    // AsioSyntax needs a flag to bind the JSON option to; for help that value is never read.
    bool unused = false;
    return HelpText(AsioSyntax(unused));
}

int RunAsio(std::span<const std::string_view> args) {
    // The table RunSubcommand dispatches over; status is its only entry.
    static constexpr Subcommand kMembers[] = {{"status", RunStatus}};
    return RunSubcommand("asio", kMembers, args);
}

}  // namespace kaldrit
