/*
 * Checks DevicePathMatches for both match kinds against table row 0 over a set of device paths,
 * and checks FindDeviceIdentity with kWithInterface against the same expectations. A last check
 * covers the format of HardwareIdOf.
 */
#include "common/device_identity.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceIdentity, APathMatchesByTheTaggedIdsInAnyCase) {
    struct Case {
        std::string_view path;
        bool vendorAndProduct;
        bool withInterface;
    };
    // Each case gives the expected result for kVendorAndProduct, then for kWithInterface. The
    // empty path fails both, since each kind needs at least the vendor tag.
    const Case cases[] = {
        {R"(\\?\usb#vid_2e4a&pid_7a31&mi_01#7&1a2b&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\global)",
         true, true},
        {R"(\\?\USB#VID_2E4A&PID_7A31&MI_01#x)", true, true},
        {R"(\\?\usb#vid_2e4a&pid_7a31#x)", true, false},         // no interface in the path
        {R"(\\?\usb#vid_2e4a&pid_7a31&mi_00#x)", true, false},   // another interface
        {R"(\\?\usb#vid_2e4a&pid_7a30&mi_01#x)", false, false},  // the alternate identity
        {R"(\\?\usb#vid_2e4b&pid_7a31&mi_01#x)", false, false},  // another vendor
        {R"(\\?\usb#2e4a&7a31&01#x)", false, false},             // ids without their tags
        {"", false, false},
    };
    // Row 0 is the only filled row, so FindDeviceIdentity can find nothing but this row, and its
    // result must agree with the kWithInterface column.
    const DeviceIdentity& row = kDeviceIdentityTable[0];
    for (const Case& c : cases) {
        EXPECT_EQ(DevicePathMatches(c.path, row, IdentityMatch::kVendorAndProduct),
                  c.vendorAndProduct)
            << c.path;
        EXPECT_EQ(DevicePathMatches(c.path, row, IdentityMatch::kWithInterface), c.withInterface)
            << c.path;
        EXPECT_EQ(FindDeviceIdentity(c.path, IdentityMatch::kWithInterface) != nullptr,
                  c.withInterface)
            << c.path;
    }
}

TEST(DeviceIdentity, TheHardwareIdHasTheInfForm) {
    EXPECT_EQ(HardwareIdOf(kDeviceIdentityTable[0]), "USB\\VID_2E4A&PID_7A31&MI_01");
    // A row not in the table shows the padding and the upper case: vendor 1 gives "0001", and
    // interface 12 gives "0C".
    EXPECT_EQ(HardwareIdOf({0x0001, 0xABCD, 12}), "USB\\VID_0001&PID_ABCD&MI_0C");
}

}  // namespace
