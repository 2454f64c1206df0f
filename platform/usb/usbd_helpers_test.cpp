/*
 * Exercises the configuration-descriptor helpers. USBD_ParseConfigurationDescriptorEx is run over
 * a fake composite audio configuration and over hand-built malformed ones, each held in an
 * ExactBuffer so any read past the bytes is caught; Find wraps the parser with a Match whose unset
 * fields are wildcards. The last tests build a select-configuration URB from an interface list
 * with USBD_CreateConfigurationRequestEx, check its block layout and pool use, and make it fail
 * through the pool and through size.
 */
#include "platform/usb/usbd_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/kernel_fixture.h"
#include "platform/usb/testing/fake_audio_descriptors.h"
#include "platform/usb/usb_audio.h"

namespace platform::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fake = fake_audio;
// Passed for a field to leave it uncompared; the cases below show an unset alternate matching the
// first one listed.
constexpr LONG kAny = -1;

// The bytes in a heap block of exactly their size, so the address sanitizer reports any
// read past the end; a vector's spare capacity would hide it.
class ExactBuffer {
  public:
    explicit ExactBuffer(const Bytes& bytes)
        : size_(bytes.size()), data_(new std::uint8_t[bytes.size()]) {
        std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    USB_CONFIGURATION_DESCRIPTOR* Config() {
        return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(data_.get());
    }
    std::uint8_t* At(std::size_t offset) { return data_.get() + offset; }
    // Narrowed to ULONG for the parser's length argument.
    ULONG Size() const { return static_cast<ULONG>(size_); }
    // Offset of a descriptor found in the buffer, nullopt for null.
    std::optional<std::size_t> OffsetOf(const void* found) const {
        // Meaningful only for a pointer into this buffer; returning nullopt lets a not-found
        // result compare equal to an expected nullopt.
        if (found == nullptr) return std::nullopt;
        return static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data_.get());
    }

  private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> data_;
};

struct Match {
    // Every field defaults to kAny, so {} matches any interface and designated initializers set
    // only the fields to compare.
    LONG number = kAny, alternate = kAny, cls = kAny, subclass = kAny, protocol = kAny;
};

USB_INTERFACE_DESCRIPTOR* Find(ExactBuffer& buffer, Match m, std::size_t start = 0,
                               std::optional<ULONG> bytes = std::nullopt) {
    // Searches from offset `start`. `bytes` overrides the length given to the parser, which is
    // otherwise the buffer's size rather than wTotalLength, so a case can give fewer bytes than
    // the descriptor claims.
    return USBD_ParseConfigurationDescriptorEx(buffer.Config(), bytes.value_or(buffer.Size()),
                                               buffer.At(start), m.number, m.alternate, m.cls,
                                               m.subclass, m.protocol);
}

// ---- searching a composite audio device's configuration ----

struct SearchCase {
    const char* what;
    Match match;
    bool found;
    // Checked only when the case expects a match.
    UCHAR number = 0, alternate = 0;
};

TEST(ParseCompositeDevice, FindsTheFirstMatchFromTheStart) {
    using namespace usb_audio;
    ExactBuffer config(fake::ConfigurationDescriptor());
    // Each case searches from offset 0, so the first matching descriptor in order wins: interface
    // 2 with no alternate given yields alternate 0.
    const SearchCase cases[] = {
        {"interface 0 alternate 0, the rest any", {.number = 0, .alternate = 0}, true, 0, 0},
        {"the last alternate of capture", {.number = 3, .alternate = 3}, true, 3, 3},
        {"alternate 'any' is the first listed", {.number = 2}, true, 2, 0},
        {"first streaming interface by class",
         {.cls = USB_DEVICE_CLASS_AUDIO, .subclass = AUDIOSTREAMING},
         true,
         2,
         0},
        {"HID by class", {.cls = USB_DEVICE_CLASS_HUMAN_INTERFACE}, true, 0, 0},
        {"AudioControl by protocol",
         {.cls = USB_DEVICE_CLASS_AUDIO, .protocol = IP_VERSION_02_00},
         true,
         1,
         0},
        {"no interface 4", {.number = 4, .alternate = 0}, false},
        {"no alternate 4", {.number = 2, .alternate = 4}, false},
        {"all fields must match", {.number = 1, .subclass = AUDIOSTREAMING}, false},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.what);
        USB_INTERFACE_DESCRIPTOR* found = Find(config, c.match);
        // ASSERT stops the test at the first case whose found-or-not is wrong, so the fields below
        // are read only from a real descriptor.
        ASSERT_EQ(found != nullptr, c.found);
        if (!found) continue;
        EXPECT_EQ(found->bDescriptorType, USB_INTERFACE_DESCRIPTOR_TYPE);
        EXPECT_EQ(found->bInterfaceNumber, c.number);
        EXPECT_EQ(found->bAlternateSetting, c.alternate);
    }
}

// Restarting just past each match visits every interface descriptor once, in order:
// the walk is what a caller enumerating alternate settings relies on.
TEST(ParseCompositeDevice, RestartingAfterAMatchVisitsEveryInterfaceInOrder) {
    ExactBuffer config(fake::ConfigurationDescriptor());
    std::vector<std::string> seen;
    std::size_t start = 0;
    // An empty Match finds every interface descriptor, passing over the other descriptor types
    // between them.
    while (USB_INTERFACE_DESCRIPTOR* found = Find(config, {}, start)) {
        seen.push_back(std::to_string(found->bInterfaceNumber) + "." +
                       std::to_string(found->bAlternateSetting));
        // The next search starts one descriptor past the match, so the match itself is not found
        // again.
        start = *config.OffsetOf(found) + found->bLength;
        // Stops once the next start would be at or past the end of the buffer.
        if (start >= config.Size()) break;
    }
    // Ten interface descriptors: one each for interfaces 0 and 1, and four alternates each for 2
    // and 3.
    EXPECT_THAT(seen, ::testing::ElementsAre("0.0", "1.0", "2.0", "2.1", "2.2", "2.3", "3.0", "3.1",
                                             "3.2", "3.3"));
}

// ---- hostile descriptors ----

// An audio interface descriptor of `bLength` bytes: cut short, or padded with zeros.
Bytes Interface(UCHAR number, UCHAR bLength = 9) {
    // Laid out as bLength, type, number, alternate 0, no endpoints, audio class, then zero
    // subclass, protocol and string index. resize truncates below 9 or pads with zeros above, so
    // bLength 5 keeps only the first five bytes.
    Bytes bytes = {
        bLength, USB_INTERFACE_DESCRIPTOR_TYPE, number, 0, 0, USB_DEVICE_CLASS_AUDIO, 0, 0, 0};
    bytes.resize(bLength);
    return bytes;
}

// A configuration header (bus powered, value 1) and then `parts`; wTotalLength counts
// them unless `totalLength` says otherwise.
Bytes Config(std::initializer_list<Bytes> parts, std::optional<USHORT> totalLength = {}) {
    // wTotalLength in bytes 2 and 3 stays zero until it is set after the parts are appended.
    Bytes bytes = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, 1, 0, USB_CONFIG_BUS_POWERED, 0};
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    const USHORT total = totalLength.value_or(static_cast<USHORT>(bytes.size()));
    // wTotalLength is little-endian: 23 becomes 0x17, 0x00, and 0xFFFF becomes 0xFF, 0xFF.
    bytes[2] = static_cast<std::uint8_t>(total & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(total >> 8);
    return bytes;
}

struct HostileCase {
    const char* what;
    Bytes config;
    std::optional<ULONG> bytesGiven;      // default: the whole buffer
    std::optional<std::size_t> expected;  // offset of interface 1, or none
};

TEST(ParseHostileDescriptors, StaysInsideTheDescriptorAndTheBuffer) {
    // Configuration header 9, interface 0 9: interface 1 would start at 18.
    const Bytes zero = Interface(0);
    // The well-formed buffer is 27 bytes. The other cases cover: bLength 0 or 1, which would
    // otherwise loop; a descriptor claiming 200 bytes when 13 remain; wTotalLength 23, cutting
    // interface 1 to five bytes; 0xFFFF, bounded by the 27-byte buffer; 26 bytes given, cutting it
    // to eight; a lone trailing byte; a five-byte interface that is skipped so the full one at 23
    // is found; a 12-byte interface that is accepted; five bytes, short of a header; and
    // wTotalLength 0.
    const HostileCase cases[] = {
        {"well formed: found", Config({zero, Interface(1)}), {}, 18},
        {"bLength 0 ends the walk instead of looping",
         Config({zero, {0, 0x24}, Interface(1)}),
         {},
         {}},
        {"bLength 1 ends the walk", Config({zero, {1, 0x24}, Interface(1)}), {}, {}},
        {"a descriptor claiming more than is left ends the walk",
         Config({zero, {200, 0x24, 0, 0}, Interface(1)}),
         {},
         {}},
        {"an interface cut short by wTotalLength is not found",
         Config({zero, Interface(1)}, 18 + 5),
         {},
         {}},
        {"wTotalLength beyond the buffer: the buffer bounds the walk",
         Config({zero, Interface(1)}, 0xFFFF),
         {},
         18},
        {"bytes given fewer than wTotalLength: they bound the walk",
         Config({zero, Interface(1)}),
         18 + 8,
         {}},
        {"a trailing odd byte is not read as a descriptor",
         Config({zero, {USB_INTERFACE_DESCRIPTOR_TYPE}}),
         {},
         {}},
        {"an interface descriptor shorter than 9 bytes is skipped",
         Config({zero, Interface(1, 5), Interface(1)}),
         {},
         18 + 5},
        {"a longer interface descriptor still matches", Config({zero, Interface(1, 12)}), {}, 18},
        {"fewer bytes than a configuration header", Bytes{9, 2, 9, 0, 1}, {}, {}},
        {"wTotalLength 0 leaves nothing to walk", Config({zero, Interface(1)}, 0), {}, {}},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        ExactBuffer buffer(c.config);
        // Offsets compare as optionals, so an expected nullopt passes only when nothing is found.
        EXPECT_EQ(buffer.OffsetOf(Find(buffer, {.number = 1}, 0, c.bytesGiven)), c.expected);
    }
}

TEST(ParseHostileDescriptors, StartOutsideTheDescriptorFindsNothing) {
    // A nine-byte header and one interface at offset 9: 18 bytes in all.
    Bytes bytes = Config({Interface(0)});
    ExactBuffer buffer(bytes);
    const LONG any = kAny;
    // A start exactly at the end of the buffer.
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptorEx(buffer.Config(), buffer.Size(),
                                            buffer.At(0) + buffer.Size(), any, any, any, any, any),
        nullptr);
    ExactBuffer elsewhere(bytes);
    // A start inside a byte-identical copy at another address: the content matches, but the
    // pointer lies outside the descriptor given.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(buffer.Config(), buffer.Size(), elsewhere.At(9),
                                                  any, any, any, any, any),
              nullptr);
    // No start at all.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(buffer.Config(), buffer.Size(), nullptr, any, any,
                                                  any, any, any),
              nullptr);
}

// ---- building the select-configuration request ----

class CreateConfigurationRequest : public KernelTest {
  protected:
    // The alternate-0 descriptor of each interface, as a driver collects them, plus
    // the terminating entry.
    std::vector<USBD_INTERFACE_LIST_ENTRY> List(ExactBuffer& config,
                                                std::initializer_list<Match> matches) {
        // Each entry points at a descriptor inside `config`, with its Interface field null for the
        // call to fill; the final null entry ends the list.
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (const Match& m : matches) {
            USB_INTERFACE_DESCRIPTOR* found = Find(config, m);
            EXPECT_NE(found, nullptr);
            list.push_back({found, nullptr});
        }
        list.push_back({nullptr, nullptr});
        return list;
    }
};

TEST_F(CreateConfigurationRequest, OneSizedBlockPerListedInterface) {
    RunOk([&] {
        ExactBuffer config(fake::ConfigurationDescriptor());
        // HID (1 endpoint), AudioControl (none), playback alternate 1 (data and
        // feedback), capture alternate 0 (none): blocks of 48, 24, 72 and 24 bytes.
        std::vector<USBD_INTERFACE_LIST_ENTRY> list = List(config, {{.number = 0, .alternate = 0},
                                                                    {.number = 1, .alternate = 0},
                                                                    {.number = 2, .alternate = 1},
                                                                    {.number = 3, .alternate = 0}});
        // The call sets each entry's Interface to its block inside the URB, which the loop below
        // reads through `list`.
        URB* urb = USBD_CreateConfigurationRequestEx(config.Config(), list.data());
        ASSERT_NE(urb, nullptr);

        // Blocks start where the URB's Interface member begins, so Length is that offset plus the
        // blocks; as the figures show, a block is 24 bytes with no pipe and 24 more per pipe.
        const std::size_t head = offsetof(_URB_SELECT_CONFIGURATION, Interface);
        EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
        EXPECT_EQ(urb->UrbHeader.Length, head + 48 + 24 + 72 + 24);
        // The URB points at the caller's descriptor.
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config.Config());

        struct Expected {
            UCHAR number, alternate;
            ULONG pipes;
        };
        const Expected expected[] = {{0, 0, 1}, {1, 0, 0}, {2, 1, 2}, {3, 0, 0}};
        // Walks the blocks by each one's Length and checks they sit back to back with no gap.
        auto* next = reinterpret_cast<std::uint8_t*>(urb) + head;
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            SCOPED_TRACE(i);
            USBD_INTERFACE_INFORMATION* info = list[i].Interface;
            ASSERT_EQ(reinterpret_cast<std::uint8_t*>(info), next) << "blocks follow each other";
            EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(expected[i].pipes));
            EXPECT_EQ(info->InterfaceNumber, expected[i].number);
            EXPECT_EQ(info->AlternateSetting, expected[i].alternate);
            EXPECT_EQ(info->NumberOfPipes, expected[i].pipes);
            for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
                // Each pipe starts with the default maximum transfer size and no handle.
                EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
                EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr) << "the stack's to fill";
            }
            next += info->Length;
        }
        // The URB is the only block under the helper's tag, and the caller frees it.
        EXPECT_EQ(kernel_.pool().Counters(USBD_POOL_TAG).blocksOutstanding(), 1u);
        ExFreePool(urb);
    });
}

TEST_F(CreateConfigurationRequest, FailsWithoutPoolOrWhenTooLargeForAnUrb) {
    RunOk([&] {
        ExactBuffer config(fake::ConfigurationDescriptor());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list = List(config, {{.number = 0}});

        // With every allocation under the helper's tag failing, the call returns null rather than
        // a partial URB.
        kernel_.pool().FailTag(USBD_POOL_TAG);
        EXPECT_EQ(USBD_CreateConfigurationRequestEx(config.Config(), list.data()), nullptr);
        kernel_.pool().ClearFailures();

        // Eleven interfaces of 255 endpoints each need more than 65535 bytes.
        USB_INTERFACE_DESCRIPTOR wide = {.bLength = 9,
                                         .bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE,
                                         .bInterfaceNumber = 0,
                                         .bNumEndpoints = 255,
                                         .bInterfaceClass = USB_DEVICE_CLASS_AUDIO};
        // The same 255-endpoint descriptor, listed eleven times. By the figures above, one needs
        // 24 + 255 × 24 = 6144 bytes, so eleven need 67584, more than the 65535 a URB's 16-bit
        // Length can hold.
        std::vector<USBD_INTERFACE_LIST_ENTRY> wideList(11, {&wide, nullptr});
        wideList.push_back({nullptr, nullptr});
        EXPECT_EQ(USBD_CreateConfigurationRequestEx(config.Config(), wideList.data()), nullptr);
        // Neither failure leaves a block in the pool.
        EXPECT_EQ(kernel_.pool().BlocksOutstanding(), 0u);
    });
}

}  // namespace
}  // namespace platform::testing
