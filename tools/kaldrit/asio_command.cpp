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

namespace kaldrit {
namespace {

constexpr std::string_view kName = "asio status";

// What a process finds under the block's name: the snapshot of a view of the block's
// size, or that the name is there but cannot be mapped as a whole block.
struct Finding {
    StatusBlockSnapshot snapshot;
    bool tooSmall = false;
};

Finding LookAtTheBlock() {
    Finding finding;
    const HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, kStatusBlockName);
    if (mapping == nullptr) return finding;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kStatusBlockBytes);
    if (view == nullptr) {
        finding.tooSmall = true;
    } else {
        finding.snapshot = ReadStatusBlock(static_cast<const AsioStatusBlock*>(view));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return finding;
}

int RunStatus(std::span<const std::string_view> args) {
    bool json = false;
    for (const std::string_view arg : args) {
        if (arg == "--json") {
            json = true;
        } else {
            return UsageError(kName, "unknown option '" + std::string(arg) + "'");
        }
    }
    platform::Machine machine;
    platform::Process& process = machine.NewProcess("kaldrit.exe");
    Finding finding;
    const platform::RunOutcome outcome =
        machine.RunIn(process, [&] { finding = LookAtTheBlock(); });
    if (!outcome.Ok()) {
        std::fprintf(stderr, "kaldrit asio status: the machine failed: %s\n",
                     outcome.report.c_str());
        return kExitFault;
    }
    if (json) {
        nlohmann::ordered_json report = StatusBlockJson(finding.snapshot);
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

int RunAsio(std::span<const std::string_view> args) {
    if (args.empty()) return UsageError("asio", "which aspect? (status)");
    const std::string_view aspect = args.front();
    if (aspect == "status") return RunStatus(args.subspan(1));
    return UsageError("asio", "takes status, not '" + std::string(aspect) + "'");
}

}  // namespace kaldrit
