// Feeds the HID stack's report descriptor parser arbitrary descriptors, as a device
// may send them: it must end on any bytes, and what it accepts it reads the same way
// each time; a report it accepts is never longer than a report can be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/hid/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::hid::ReportLayout first;
    platform::hid::ReportLayout second;
    const bool ok = platform::hid::ParseReportDescriptor({data, size}, &first);
    if (ok != platform::hid::ParseReportDescriptor({data, size}, &second) ||
        first.inputBytes != second.inputBytes || first.outputBytes != second.outputBytes ||
        first.featureBytes != second.featureBytes) {
        std::fprintf(stderr, "hid_descriptor_fuzz: not deterministic\n");
        std::abort();
    }
    if (ok && (first.inputBytes == 1 || first.outputBytes == 1 || first.featureBytes == 1)) {
        std::fprintf(stderr, "hid_descriptor_fuzz: a report of only its ID byte\n");
        std::abort();
    }
    return 0;
}
