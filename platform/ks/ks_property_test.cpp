// Property requests on a filter: the framework's Pin, Topology and General answers, the
// checks before a handler runs, basic support, node properties and data intersection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ks/ks_test_fixture.h"

namespace platform::testing {
namespace {

// Every test opens one file on the filter through RunOnFilter and sends its requests on file_.
class KsPropertyTest : public KsTest {
  protected:
    // Runs `body` with a filter open on a started device.
    void RunOnFilter(const std::function<void()>& body) {
        // An ASSERT inside this lambda returns from the lambda only, skipping the body and Close.
        RunOnDevice([&] {
            ASSERT_EQ(Nt(Open(&file_, u"\\GLOBAL").status), Nt(STATUS_SUCCESS));
            body();
            EXPECT_EQ(Nt(Close(&file_).status), Nt(STATUS_SUCCESS));
        });
    }
    template <typename Request>
    IoResult Get(const Request& request, std::vector<UCHAR>& out) {
        return Property(&file_, &request, sizeof request, out.data(),
                        static_cast<ULONG>(out.size()));
    }
    FILE_OBJECT file_;
};

// memcpy allows reads at any offset without an alignment requirement; the caller must leave at
// least 4 bytes after `at`.
ULONG U32(const std::vector<UCHAR>& bytes, std::size_t at = 0) {
    ULONG value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}
GUID GuidAt(const std::vector<UCHAR>& bytes, std::size_t at) {
    GUID value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// A list's first ULONG is its KSMULTIPLE_ITEM Size, which is 8 plus its items: two 88-byte data
// ranges give 184, one 64-byte constrained range 72. CINSTANCES returns 8 bytes, and its first
// ULONG is PossibleCount.
TEST_F(KsPropertyTest, ThePinSetAnswersFromThePinDescriptors) {
    struct Case {
        ULONG id;
        ULONG pin;
        ULONG expected;  // the first ULONG of the answer
        ULONG bytes;
    };
    const Case cases[] = {
        {KSPROPERTY_PIN_DATAFLOW, 0, KSPIN_DATAFLOW_IN, 4},
        {KSPROPERTY_PIN_DATAFLOW, 1, KSPIN_DATAFLOW_OUT, 4},
        {KSPROPERTY_PIN_COMMUNICATION, 0, KSPIN_COMMUNICATION_SINK, 4},
        {KSPROPERTY_PIN_COMMUNICATION, 1, KSPIN_COMMUNICATION_BRIDGE, 4},
        {KSPROPERTY_PIN_CINSTANCES, 0, 1, 8},  // possible 1, current 0 (no pin instances)
        {KSPROPERTY_PIN_NECESSARYINSTANCES, 0, 0, 4},
        // Lists: the KSMULTIPLE_ITEM's Size; one default interface, medium of 24 bytes.
        {KSPROPERTY_PIN_INTERFACES, 0, 8 + 24, 32},
        {KSPROPERTY_PIN_MEDIUMS, 1, 8 + 24, 32},
        {KSPROPERTY_PIN_DATARANGES, 0, 8 + 2 * 88, 184},
        {KSPROPERTY_PIN_CONSTRAINEDDATARANGES, 1, 8 + 64, 72},
    };
    RunOnFilter([&] {
        for (const Case& c : cases) {
            // A fresh 256-byte buffer is larger than any answer here, so every case succeeds
            // instead of hitting a size warning.
            std::vector<UCHAR> out(256);
            const IoResult result = Get(PinRequest(c.id, c.pin), out);
            EXPECT_EQ(Nt(result.status), Nt(STATUS_SUCCESS)) << c.id << " pin " << c.pin;
            EXPECT_EQ(result.information, c.bytes) << c.id << " pin " << c.pin;
            EXPECT_EQ(U32(out), c.expected) << c.id << " pin " << c.pin;
        }
        std::vector<UCHAR> out(256);
        // CTYPES is sent as a bare KSPROPERTY because it names no pin; the filter has 2 pin types.
        const KSPROPERTY ctypes = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
        EXPECT_EQ(Nt(Get(ctypes, out).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(U32(out), 2u);
        // The bridge pin's own interface list, the render pin's default medium.
        ASSERT_EQ(Nt(Get(PinRequest(KSPROPERTY_PIN_INTERFACES, 1), out).status),
                  Nt(STATUS_SUCCESS));
        // Interface items are KSIDENTIFIERs after the 8-byte header: the set GUID at 8 and the id
        // at 24.
        EXPECT_EQ(GuidAt(out, 8), KSINTERFACESETID_Standard);
        EXPECT_EQ(U32(out, 24), KSINTERFACE_STANDARD_LOOPED_STREAMING);
        ASSERT_EQ(Nt(Get(PinRequest(KSPROPERTY_PIN_MEDIUMS, 0), out).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(GuidAt(out, 8), KSMEDIUMSETID_Standard);
        // The ranges themselves, in order.
        ASSERT_EQ(Nt(Get(PinRequest(KSPROPERTY_PIN_DATARANGES, 0), out).status),
                  Nt(STATUS_SUCCESS));
        // Count sits at offset 4, and the ranges start at 8 and 8 + 88.
        EXPECT_EQ(U32(out, 4), 2u);
        EXPECT_EQ(U32(out, 8 + 80), 48000u);       // MaximumSampleFrequency of range 0
        EXPECT_EQ(U32(out, 8 + 88 + 80), 96000u);  // and of range 1
        ASSERT_EQ(Nt(Get(PinRequest(KSPROPERTY_PIN_CATEGORY, 1), out).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(GuidAt(out, 0), KSNODETYPE_ADC);
        // A pin without a name is called by its category.
        IoResult name = Get(PinRequest(KSPROPERTY_PIN_NAME, 0), out);
        EXPECT_EQ(Nt(name.status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), u"Audio");
        name = Get(PinRequest(KSPROPERTY_PIN_NAME, 1), out);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), u"Capture");
        // Information counts the terminating null: 8 UTF-16 units, 16 bytes.
        EXPECT_EQ(name.information, sizeof(u"Capture"));
        // Pin 2 is past the 2 pin types that CTYPES reports.
        EXPECT_EQ(Nt(Get(PinRequest(KSPROPERTY_PIN_DATAFLOW, 2), out).status),
                  Nt(STATUS_INVALID_PARAMETER));
    });
}

// One list probed at four buffer lengths: 0 asks for the size; 8 gets the header alone; 100 lies
// between header and list and is refused with nothing copied; 184 gets all of it.
TEST_F(KsPropertyTest, AListAnswersASizeQueryItsHeaderOrAllOfIt) {
    struct Case {
        ULONG output;
        NTSTATUS status;
        ULONG_PTR information;
    };
    const Case cases[] = {
        {0, STATUS_BUFFER_OVERFLOW, 184},  // the size to allocate
        {8, STATUS_SUCCESS, 8},            // the header alone: Size and Count
        {100, STATUS_BUFFER_TOO_SMALL, 0},
        {184, STATUS_SUCCESS, 184},
    };
    RunOnFilter([&] {
        for (const Case& c : cases) {
            std::vector<UCHAR> out(c.output);
            const IoResult result = Get(PinRequest(KSPROPERTY_PIN_DATARANGES, 0), out);
            EXPECT_EQ(Nt(result.status), Nt(c.status)) << c.output;
            EXPECT_EQ(result.information, c.information) << c.output;
            // The header alone still carries the full Size, so the caller learns to allocate 184.
            if (c.output == 8) {
                EXPECT_EQ(U32(out), 184u);
            }
        }
    });
}

TEST_F(KsPropertyTest, TheTopologyAndGeneralSetsAnswerFromTheFilterDescriptor) {
    RunOnFilter([&] {
        std::vector<UCHAR> out(256);
        const auto topology = [](ULONG id) {
            return KSPROPERTY{KSPROPSETID_Topology, id, KSPROPERTY_TYPE_GET};
        };
        ASSERT_EQ(Nt(Get(topology(KSPROPERTY_TOPOLOGY_CATEGORIES), out).status),
                  Nt(STATUS_SUCCESS));
        // Two category GUIDs follow the header, at 8 and 24.
        EXPECT_EQ(U32(out, 4), 2u);
        EXPECT_EQ(GuidAt(out, 8), KSCATEGORY_AUDIO);
        EXPECT_EQ(GuidAt(out, 24), KSCATEGORY_RENDER);
        ASSERT_EQ(Nt(Get(topology(KSPROPERTY_TOPOLOGY_NODES), out).status), Nt(STATUS_SUCCESS));
        // Size 8 + 16 is the header plus one node-type GUID.
        EXPECT_EQ(U32(out), 8u + 16u);
        EXPECT_EQ(GuidAt(out, 8), KSNODETYPE_VOLUME);
        const IoResult connections = Get(topology(KSPROPERTY_TOPOLOGY_CONNECTIONS), out);
        ASSERT_EQ(Nt(connections.status), Nt(STATUS_SUCCESS));
        // Two 16-byte KSTOPOLOGY_CONNECTION records; the second starts at 8 + 16.
        EXPECT_EQ(connections.information, 8u + 2 * 16u);
        KSTOPOLOGY_CONNECTION second;
        std::memcpy(&second, out.data() + 8 + 16, sizeof second);
        EXPECT_EQ(second.FromNode, 0u);
        // KSFILTER_NODE as ToNode means the connection ends on filter pin 1, not on a node.
        EXPECT_EQ(second.ToNode, KSFILTER_NODE);
        EXPECT_EQ(second.ToNodePin, 1u);

        // TOPOLOGY_NAME carries a KSP_NODE but no TOPOLOGY flag, so it passes the filter-level
        // lookup, and the missing node 1 is refused with STATUS_INVALID_PARAMETER after that
        // lookup, not by Dispatch's node check.
        const KSP_NODE name = {
            {KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KSPROPERTY_TYPE_GET}, 0, 0};
        ASSERT_EQ(Nt(Get(name, out).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data())), u"Volume");
        const KSP_NODE missing = {name.Property, 1, 0};
        EXPECT_EQ(Nt(Get(missing, out).status), Nt(STATUS_INVALID_PARAMETER));

        const KSPROPERTY component = {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                                      KSPROPERTY_TYPE_GET};
        const IoResult id = Get(component, out);
        ASSERT_EQ(Nt(id.status), Nt(STATUS_SUCCESS));
        // The answer is exactly one KSCOMPONENTID, byte for byte the driver's constant.
        EXPECT_EQ(id.information, sizeof(KSCOMPONENTID));
        EXPECT_EQ(std::memcmp(out.data(), &TestFilterDriver::kComponentId, sizeof(KSCOMPONENTID)),
                  0);
    });
}

// Each case is a request that one check before the handler must stop, paired with the status and
// byte count that check gives.
TEST_F(KsPropertyTest, BadRequestsGetAClearStatusBeforeAnyHandlerRuns) {
    struct Case {
        const char* what;
        KSP_NODE request;
        ULONG requestLength;
        ULONG output;
        NTSTATUS status;
        ULONG_PTR information;
    };
    const KSPROPERTY value = {kTestPropertySet, kTestPropertyValue, KSPROPERTY_TYPE_GET};
    const KSPROPERTY cinstances = {KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET};
    const auto node = [](ULONG id, ULONG flags) {
        return KSP_NODE{
            {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, flags | KSPROPERTY_TYPE_TOPOLOGY},
            id,
            0};
    };
    // Requests are KSP_NODEs sent at requestLength bytes: 23 fails the KSIDENTIFIER check, and 24
    // cuts a KSP_PIN or KSP_NODE to a bare KSPROPERTY. The test value item has MinData 4, so 0
    // output bytes is a size query answering 4, and 2 is too small. Node 1 is past the filter's
    // single node. A 32-byte volume SET lacks the channel field. Set support of the Topology set
    // succeeds for id 77, since only the set is checked.
    const Case cases[] = {
        {"shorter than a KSPROPERTY", {value, 0, 0}, 23, 4, STATUS_INVALID_BUFFER_SIZE, 0},
        {"unknown set", {{GUID_NULL, 1, KSPROPERTY_TYPE_GET}, 0, 0}, 24, 4, STATUS_NOT_FOUND, 0},
        {"unknown id",
         {{kTestPropertySet, 9, KSPROPERTY_TYPE_GET}, 0, 0},
         24,
         4,
         STATUS_NOT_FOUND,
         0},
        {"no operation", {{kTestPropertySet, 1, 0}, 0, 0}, 24, 4, STATUS_INVALID_PARAMETER, 0},
        {"get and set at once",
         {{kTestPropertySet, 1, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET}, 0, 0},
         24,
         4,
         STATUS_INVALID_PARAMETER,
         0},
        {"get of a set-only item",
         {{kTestPropertySet, kTestPropertyFire, KSPROPERTY_TYPE_GET}, 0, 0},
         24,
         4,
         STATUS_NOT_FOUND,
         0},
        {"below MinProperty: a KSP_PIN cut to a KSPROPERTY",
         {cinstances, 0, 0},
         24,
         8,
         STATUS_INVALID_BUFFER_SIZE,
         0},
        {"empty data below MinData: a size query", {value, 0, 0}, 24, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"data below MinData", {value, 0, 0}, 24, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"node request cut short", node(0, KSPROPERTY_TYPE_GET), 24, 4, STATUS_INVALID_BUFFER_SIZE,
         0},
        {"node out of range", node(1, KSPROPERTY_TYPE_GET), 40, 4, STATUS_INVALID_PARAMETER, 0},
        {"node set below MinProperty", node(0, KSPROPERTY_TYPE_SET), 32, 4,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"filter item asked of a node",
         {{kTestPropertySet, 1, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0},
         32,
         4,
         STATUS_NOT_FOUND,
         0},
        {"set support of a known set",
         {{KSPROPSETID_Topology, 77, KSPROPERTY_TYPE_SETSUPPORT}, 0, 0},
         24,
         0,
         STATUS_SUCCESS,
         0},
        {"set support of an unknown set",
         {{GUID_NULL, 0, KSPROPERTY_TYPE_SETSUPPORT}, 0, 0},
         24,
         0,
         STATUS_NOT_FOUND,
         0},
    };
    RunOnFilter([&] {
        for (const Case& c : cases) {
            // The buffer is 40 zeroed bytes with the KSP_NODE copied over its first 32, so a
            // 40-byte request carries Channel 0.
            std::vector<UCHAR> request(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL));
            std::memcpy(request.data(), &c.request, sizeof c.request);
            std::vector<UCHAR> out(c.output);
            const IoResult result =
                Property(&file_, request.data(), c.requestLength, out.data(), c.output);
            EXPECT_EQ(Nt(result.status), Nt(c.status)) << c.what;
            EXPECT_EQ(result.information, c.information) << c.what;
        }
        // None of them reached the driver's handlers.
        std::vector<UCHAR> out(4);
        // Value 0 after every case shows no request above ran the value item's set handler.
        ASSERT_EQ(Nt(Get(value, out).status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(U32(out), 0u);
    });
}

// Neither item has a support handler, so the framework's default answers: 0 bytes reports 40; 2 is
// refused; 4 gets the access ULONG alone; 40 gets the whole description. CTYPES has only a get
// handler, so its access is BASICSUPPORT|GET, 0x201.
TEST_F(KsPropertyTest, BasicSupportWithoutASupportHandlerDescribesTheAccess) {
    struct Case {
        KSPROPERTY request;
        ULONG output;
        NTSTATUS status;
        ULONG_PTR information;
        ULONG access;  // the first ULONG of the answer
    };
    constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
    const KSPROPERTY value = {kTestPropertySet, kTestPropertyValue, kBasic};
    const KSPROPERTY ctypes = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, kBasic};
    const Case cases[] = {
        {value, 0, STATUS_BUFFER_OVERFLOW, 40, 0},
        {value, 2, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {value, 4, STATUS_SUCCESS, 4, kBasic | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET},
        {value, 40, STATUS_SUCCESS, 40, kBasic | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET},
        {ctypes, 40, STATUS_SUCCESS, 40, kBasic | KSPROPERTY_TYPE_GET},
    };
    RunOnFilter([&] {
        for (const Case& c : cases) {
            std::vector<UCHAR> out(c.output);
            const IoResult result = Get(c.request, out);
            EXPECT_EQ(Nt(result.status), Nt(c.status)) << c.output;
            EXPECT_EQ(result.information, c.information) << c.output;
            // An access of 0 marks cases whose answer holds no data to check.
            if (c.access != 0) {
                EXPECT_EQ(U32(out), c.access);
            }
            // Only a 40-byte buffer gets the description past AccessFlags, with no member lists.
            if (c.output == 40) {
                KSPROPERTY_DESCRIPTION description;
                std::memcpy(&description, out.data(), sizeof description);
                EXPECT_EQ(description.DescriptionSize, 40u);
                EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
                EXPECT_EQ(description.MembersListCount, 0u);
            }
        }
    });
}

TEST_F(KsPropertyTest, FilterAndNodeHandlersGetTheirRequestAndTheirAnswerReachesTheCaller) {
    RunOnFilter([&] {
        const KSPROPERTY set = {kTestPropertySet, kTestPropertyValue, KSPROPERTY_TYPE_SET};
        ULONG value = 0x1234;
        EXPECT_EQ(Nt(Property(&file_, &set, sizeof set, &value, sizeof value).status),
                  Nt(STATUS_SUCCESS));
        const KSPROPERTY get = {kTestPropertySet, kTestPropertyValue, KSPROPERTY_TYPE_GET};
        // The buffer is 8 bytes, but the handler reports 4 and only those are copied back.
        ULONG read[2] = {0, 0xEEEEEEEE};
        const IoResult result = Property(&file_, &get, sizeof get, read, sizeof read);
        EXPECT_EQ(Nt(result.status), Nt(STATUS_SUCCESS));
        EXPECT_EQ(result.information, 4u);
        EXPECT_EQ(read[0], 0x1234u);
        EXPECT_EQ(read[1], 0xEEEEEEEEu);  // what the handler did not produce stays

        // NodeRequest sets TOPOLOGY along with SET, so the request reaches node 0's table; channel
        // 1 is the second channel.
        KSNODEPROPERTY_AUDIO_CHANNEL volume = {
            NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, KSPROPERTY_TYPE_SET), 1,
            0};
        LONG level = -655360;
        EXPECT_EQ(Nt(Property(&file_, &volume, sizeof volume, &level, sizeof level).status),
                  Nt(STATUS_SUCCESS));
        // TOPOLOGY must stay in the flags, or the GET would search the filter's tables and not
        // find the node's item.
        volume.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
        LONG readLevel = 0;
        EXPECT_EQ(Nt(Property(&file_, &volume, sizeof volume, &readLevel, sizeof readLevel).status),
                  Nt(STATUS_SUCCESS));
        EXPECT_EQ(readLevel, level);
        // The handler's own refusal reaches the caller as it is.
        volume.Channel = 5;
        EXPECT_EQ(Nt(Property(&file_, &volume, sizeof volume, &readLevel, sizeof readLevel).status),
                  Nt(STATUS_INVALID_PARAMETER));
    });
}

// A KSP_PIN followed by the client's ranges.
std::vector<UCHAR> IntersectionRequest(ULONG pin, std::vector<KSDATARANGE_AUDIO> ranges) {
    const KSP_PIN request = PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, pin);
    std::vector<UCHAR> bytes(sizeof request + sizeof(KSMULTIPLE_ITEM) + ranges.size() * 88);
    std::memcpy(bytes.data(), &request, sizeof request);
    const KSMULTIPLE_ITEM header = {static_cast<ULONG>(8 + ranges.size() * 88),
                                    static_cast<ULONG>(ranges.size())};
    std::memcpy(bytes.data() + 32, &header, sizeof header);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::memcpy(bytes.data() + 40 + i * 88, &ranges[i], sizeof ranges[i]);
    }
    return bytes;
}

// The handler logs the index of each pin range it is asked about. intersectAnswerAt1 is its status
// for pin range 1, and pin range 0 never matches. Two client ranges with no match give calls 0, 1,
// 0, 1. A size query, or a handler error, stops at the first answer for range 1.
TEST_F(KsPropertyTest, DataIntersectionAsksThePinsHandlerOncePerRangeInOrder) {
    struct Case {
        const char* what;
        ULONG clientRanges;
        NTSTATUS answerAt1;
        ULONG output;
        NTSTATUS status;
        ULONG_PTR information;
        std::vector<ULONG> calls;  // pin ranges the handler saw
    };
    const Case cases[] = {
        {"no match anywhere: every client range meets every pin range",
         2,
         STATUS_NO_MATCH,
         64,
         STATUS_NO_MATCH,
         0,
         {0, 1, 0, 1}},
        {"a size query ends at the first answer",
         2,
         STATUS_SUCCESS,
         0,
         STATUS_BUFFER_OVERFLOW,
         64,
         {0, 1}},
        {"a match", 1, STATUS_SUCCESS, 64, STATUS_SUCCESS, 64, {0, 1}},
        {"a handler's error ends the search",
         2,
         STATUS_INSUFFICIENT_RESOURCES,
         64,
         STATUS_INSUFFICIENT_RESOURCES,
         0,
         {0, 1}},
    };
    RunOnFilter([&] {
        for (const Case& c : cases) {
            // The log and the answer are reset per case, so each case's calls list holds only its
            // own requests.
            log_.intersections.clear();
            log_.intersectAnswerAt1 = c.answerAt1;
            const auto request = IntersectionRequest(
                0, std::vector<KSDATARANGE_AUDIO>(c.clientRanges, TestFilterDriver::Range(96000)));
            std::vector<UCHAR> out(c.output);
            const IoResult result = Property(
                &file_, request.data(), static_cast<ULONG>(request.size()), out.data(), c.output);
            EXPECT_EQ(Nt(result.status), Nt(c.status)) << c.what;
            EXPECT_EQ(result.information, c.information) << c.what;
            EXPECT_EQ(log_.intersections, c.calls) << c.what;
        }
        // Only pairs whose GUIDs agree, or where one side is a wildcard, reach the
        // handler: a DirectSound specifier meets none of the pin's ranges, and a client
        // range with every GUID a wildcard meets both.
        log_.intersectAnswerAt1 = STATUS_NO_MATCH;
        KSDATARANGE_AUDIO other = TestFilterDriver::Range(96000);
        other.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        KSDATARANGE_AUDIO wildcard = TestFilterDriver::Range(96000);
        wildcard.DataRange.MajorFormat = GUID_NULL;
        wildcard.DataRange.SubFormat = GUID_NULL;
        wildcard.DataRange.Specifier = GUID_NULL;
        for (const auto& [range, calls] : {std::pair{other, std::vector<ULONG>{}},
                                           std::pair{wildcard, std::vector<ULONG>{0, 1}}}) {
            log_.intersections.clear();
            const auto request = IntersectionRequest(0, {range});
            std::vector<UCHAR> out(64);
            EXPECT_EQ(Nt(Property(&file_, request.data(), static_cast<ULONG>(request.size()),
                                  out.data(), 64)
                             .status),
                      Nt(STATUS_NO_MATCH));
            EXPECT_EQ(log_.intersections, calls);
        }
        // Client lists that do not hold what they claim.
        auto request = IntersectionRequest(0, {TestFilterDriver::Range(96000)});
        // Offset 32 is the header's Size. 7 is below the header's 8, and 97 runs one byte past the
        // 96 the list holds.
        const ULONG claims[] = {7, 8 + 88 + 1};  // Size below its header; beyond the buffer
        for (ULONG size : claims) {
            std::memcpy(request.data() + 32, &size, sizeof size);
            std::vector<UCHAR> out(64);
            EXPECT_EQ(Nt(Property(&file_, request.data(), static_cast<ULONG>(request.size()),
                                  out.data(), 64)
                             .status),
                      Nt(STATUS_INVALID_PARAMETER))
                << size;
        }
        request = IntersectionRequest(0, {TestFilterDriver::Range(96000)});
        const ULONG formatSize = 4000;  // a range longer than the list
        // Offset 40 is the first range's FormatSize, its first ULONG; 4000 overruns the 96-byte
        // list.
        std::memcpy(request.data() + 40, &formatSize, sizeof formatSize);
        std::vector<UCHAR> out(64);
        EXPECT_EQ(
            Nt(Property(&file_, request.data(), static_cast<ULONG>(request.size()), out.data(), 64)
                   .status),
            Nt(STATUS_INVALID_PARAMETER));
        // A pin without an intersect handler matches nothing.
        request = IntersectionRequest(1, {TestFilterDriver::Range(96000)});
        EXPECT_EQ(
            Nt(Property(&file_, request.data(), static_cast<ULONG>(request.size()), out.data(), 64)
                   .status),
            Nt(STATUS_NO_MATCH));
    });
}

}  // namespace
}  // namespace platform::testing
