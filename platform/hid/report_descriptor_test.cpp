// Report lengths from report descriptors: a vendor channel without IDs, report IDs,
// push and pop, and descriptors that are cut or unbalanced.
#include "platform/hid/report_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::hid {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReportDescriptorTest, LengthsCountTheReportIdByte) {
    struct Case {
        const char* name;
        Bytes descriptor;
        ReportLayout expected;
    };
    const Case cases[] = {
        // A vendor command channel without IDs: 63 bytes each way, 64 with the ID byte
        // the host puts in front.
        {"vendor reports without ids",
         {0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
          0x09, 0x01,        // Usage (1)
          0xA1, 0x01,        // Collection (Application)
          0x15, 0x00,        //   Logical Minimum (0)
          0x26, 0xFF, 0x00,  //   Logical Maximum (255)
          0x75, 0x08,        //   Report Size (8)
          0x95, 0x3F,        //   Report Count (63)
          0x09, 0x02,        //   Usage (2)
          0x81, 0x02,        //   Input (Data, Variable, Absolute)
          0x09, 0x03,        //   Usage (3): the count carries over
          0x91, 0x02,        //   Output (Data, Variable, Absolute)
          0xC0},             // End Collection
         {0xFF00, 1, 64, 64, 0}},
        // Two input reports by ID, 2 and 5 bytes: the longest wins; 12 bits round up.
        {"report ids",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02,
          0x85, 0x02, 0x95, 0x05, 0x81, 0x02, 0x75, 0x04, 0x95, 0x03, 0xB1, 0x02, 0xC0},
         {0x01, 0x06, 6, 0, 3}},
        // A pushed report size comes back at the pop.
        {"push and pop",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0xA4, 0x75,
          0x10, 0x95, 0x01, 0x91, 0x02, 0xB4, 0x95, 0x01, 0x91, 0x02, 0xC0},
         {0xFF00, 1, 0, 4, 0}},
    };
    for (const Case& c : cases) {
        ReportLayout layout;
        ASSERT_TRUE(ParseReportDescriptor(c.descriptor, &layout)) << c.name;
        EXPECT_EQ(layout.usagePage, c.expected.usagePage) << c.name;
        EXPECT_EQ(layout.usage, c.expected.usage) << c.name;
        EXPECT_EQ(layout.inputBytes, c.expected.inputBytes) << c.name;
        EXPECT_EQ(layout.outputBytes, c.expected.outputBytes) << c.name;
        EXPECT_EQ(layout.featureBytes, c.expected.featureBytes) << c.name;
    }
}

TEST(ReportDescriptorTest, BrokenDescriptorsAreRefused) {
    const Bytes cases[] = {
        {0x06, 0x00},                   // cut inside an item
        {0xA1, 0x01},                   // a collection left open
        {0xC0},                         // closed without being opened
        {0xB4},                         // pop without push
        {0xFE, 0x05, 0x00, 0x01},       // a long item cut short
        {0x77, 0xFF, 0xFF, 0x00, 0x00,  // 65535 bits times 65535: far too long
         0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02},
    };
    for (const Bytes& descriptor : cases) {
        ReportLayout layout;
        EXPECT_FALSE(ParseReportDescriptor(descriptor, &layout)) << int(descriptor[0]);
    }
}

}  // namespace
}  // namespace platform::hid
