// Fuzzes the .reg importer: any input either fails with a numbered line and leaves
// the registry as it was, or is taken; what was taken must export, import and export
// again to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::Registry registry;
    const std::string empty = platform::ExportRegFile(registry);
    if (const auto error = platform::ImportRegFile(registry, text)) {
        if (error->line < 1 || error->message.empty()) std::abort();
        if (platform::ExportRegFile(registry) != empty) std::abort();  // a failed import changed it
        return 0;
    }
    const std::string first = platform::ExportRegFile(registry);
    platform::Registry again;
    if (const auto error = platform::ImportRegFile(again, first)) {
        std::fprintf(stderr, "own export refused at line %d: %s\n", error->line,
                     error->message.c_str());
        std::abort();
    }
    if (platform::ExportRegFile(again) != first) {
        std::fprintf(stderr, "export, import, export differs\n");
        std::abort();
    }
    return 0;
}
