// The filter as clients see it: opened on "GLOBAL", its own properties, and the data
// intersection of its streaming pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/ks/driver_test_fixture.h"
#include "driver/ks/filter_properties.h"
#include "driver/usb/data_range.h"

namespace {

using platform::Nt;

KSP_PIN PinRequest(const GUID& set, ULONG id, ULONG pin, ULONG flags = KSPROPERTY_TYPE_GET) {
    return {{set, id, flags}, pin, 0};
}

class FilterTest : public DriverTest {
  protected:
    void RunOnFilter(const std::function<void(FILE_OBJECT*)>& body) {
        Plug();
        RunOk([&] {
            Load();
            ASSERT_EQ(Nt(Pnp(IRP_MN_START_DEVICE).status), Nt(STATUS_SUCCESS));
            FILE_OBJECT file;
            ASSERT_EQ(Nt(Open(&file).status), Nt(STATUS_SUCCESS));
            body(&file);
            EXPECT_EQ(Nt(Close(&file).status), Nt(STATUS_SUCCESS));
            RemoveAndCheckPool();
        });
    }
    IoResult Get(FILE_OBJECT* file, const KSP_PIN& request, std::vector<UCHAR>* data) {
        return Property(file, &request, sizeof request, data->empty() ? nullptr : data->data(),
                        static_cast<ULONG>(data->size()));
    }
};

// Size rules of the jack items: (item, output bytes, status, information).
TEST_F(FilterTest, JackDescriptionsAnswerBySizeForEveryPin) {
    RunOnFilter([&](FILE_OBJECT* file) {
        struct Row {
            ULONG id;
            ULONG pin;
            ULONG bytes;
            NTSTATUS status;
            ULONG_PTR information;
        };
        const Row rows[] = {
            {KSPROPERTY_JACK_DESCRIPTION, 0, 0, STATUS_BUFFER_OVERFLOW, 36},
            {KSPROPERTY_JACK_DESCRIPTION, 0, 35, STATUS_BUFFER_TOO_SMALL, 0},
            {KSPROPERTY_JACK_DESCRIPTION, 1, 36, STATUS_SUCCESS, 36},
            {KSPROPERTY_JACK_DESCRIPTION, 99, 36, STATUS_INVALID_PARAMETER, 36},
            {KSPROPERTY_JACK_DESCRIPTION2, 0, 0, STATUS_BUFFER_OVERFLOW, 16},
            {KSPROPERTY_JACK_DESCRIPTION2, 0, 15, STATUS_BUFFER_TOO_SMALL, 0},
            {KSPROPERTY_JACK_DESCRIPTION2, 2, 16, STATUS_SUCCESS, 16},
            {KSPROPERTY_JACK_DESCRIPTION2, 99, 16, STATUS_INVALID_PARAMETER, 16},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.id << " pin " << row.pin << " " << row.bytes);
            std::vector<UCHAR> data(row.bytes);
            const IoResult result = Get(file, PinRequest(KSPROPSETID_Jack, row.id, row.pin), &data);
            EXPECT_EQ(Nt(result.status), Nt(row.status));
            EXPECT_EQ(result.information, row.information);
        }
        std::vector<UCHAR> data(36);
        ASSERT_EQ(Nt(Get(file, PinRequest(KSPROPSETID_Jack, 1, 0), &data).status),
                  Nt(STATUS_SUCCESS));
        // {Size 36, Count 1}, front left and right, 3.5 mm, front, connected.
        const ULONG expected[9] = {36, 1, 3, 0, 1, 2, 0, 0, 1};
        EXPECT_EQ(std::memcmp(data.data(), expected, 36), 0);
    });
}

// Basic support of the pin name and jack items: (item set, id, bytes, status, info).
TEST_F(FilterTest, BasicSupportDescribesWhatFitsAndRefusesUnknownPins) {
    RunOnFilter([&](FILE_OBJECT* file) {
        struct Row {
            const GUID* set;
            ULONG id;
            ULONG pin;
            ULONG bytes;
            NTSTATUS status;
            ULONG_PTR information;
            ULONG valueType;  // checked when the whole description fits
        };
        const Row rows[] = {
            {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 0, 40, STATUS_SUCCESS, 40, VT_LPWSTR},
            {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 0, 39, STATUS_SUCCESS, 4, 0},
            {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 0, 3, STATUS_INVALID_PARAMETER, 0, 0},
            {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 99, 40, STATUS_INVALID_PARAMETER, 0, 0},
            {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, 0, 40, STATUS_SUCCESS, 40, VT_ILLEGAL},
            {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 0, 4, STATUS_SUCCESS, 4, 0},
            {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2, 99, 40, STATUS_INVALID_PARAMETER, 0,
             0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.id << " pin " << row.pin << " " << row.bytes);
            std::vector<UCHAR> data(row.bytes);
            const IoResult result = Get(
                file, PinRequest(*row.set, row.id, row.pin, KSPROPERTY_TYPE_BASICSUPPORT), &data);
            EXPECT_EQ(Nt(result.status), Nt(row.status));
            EXPECT_EQ(result.information, row.information);
            if (row.status == STATUS_SUCCESS) {
                ULONG access;
                std::memcpy(&access, data.data(), 4);
                EXPECT_EQ(access, 0x201u);
            }
            if (row.information == 40) {
                KSPROPERTY_DESCRIPTION description;
                std::memcpy(&description, data.data(), sizeof description);
                EXPECT_EQ(description.PropTypeSet.Id, row.valueType);
                EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
            }
        }
    });
}

TEST_F(FilterTest, PinNameReadsTheTerminalStringWithItsSizeRules) {
    RunOnFilter([&](FILE_OBJECT* file) {
        const KSFILTER_DESCRIPTOR* descriptor =
            static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_))->FilterDescriptor;
        bool named = false;
        for (ULONG pin = 0; pin < descriptor->PinDescriptorsCount; ++pin) {
            std::vector<UCHAR> none;
            const IoResult probe =
                Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, pin), &none);
            if (probe.status == STATUS_NOT_FOUND) continue;  // a terminal without a name
            ASSERT_EQ(Nt(probe.status), Nt(STATUS_BUFFER_OVERFLOW));
            std::vector<UCHAR> small(probe.information - 1);
            EXPECT_EQ(
                Nt(Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, pin), &small).status),
                Nt(STATUS_BUFFER_OVERFLOW));
            std::vector<UCHAR> name(probe.information);
            const IoResult result =
                Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, pin), &name);
            ASSERT_EQ(Nt(result.status), Nt(STATUS_SUCCESS));
            EXPECT_EQ(result.information, probe.information);
            // Terminated text.
            EXPECT_EQ(name[name.size() - 1], 0);
            EXPECT_EQ(name[name.size() - 2], 0);
            named = true;
        }
        EXPECT_TRUE(named);
        std::vector<UCHAR> any(8);
        const IoResult missing =
            Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 99), &any);
        EXPECT_EQ(Nt(missing.status), Nt(STATUS_INVALID_PARAMETER));
        EXPECT_EQ(missing.information, 8u);
    });
}

TEST_F(FilterTest, LatencyGlobalInstancesAndTheItemsStillToComeAnswer) {
    RunOnFilter([&](FILE_OBJECT* file) {
        const KSPROPERTY latency = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY,
                                    KSPROPERTY_TYPE_GET};
        struct Row {
            ULONG bytes;
            NTSTATUS status;
            ULONG_PTR information;
        };
        for (const Row& row : {Row{80, STATUS_SUCCESS, 80}, Row{79, STATUS_SUCCESS, 16},
                               Row{16, STATUS_SUCCESS, 16}, Row{15, STATUS_BUFFER_TOO_SMALL, 0}}) {
            SCOPED_TRACE(row.bytes);
            std::vector<UCHAR> data(row.bytes);
            const IoResult result =
                Property(file, &latency, sizeof latency, data.data(), row.bytes);
            EXPECT_EQ(Nt(result.status), Nt(row.status));
            if (NT_SUCCESS(row.status)) {
                EXPECT_EQ(result.information, row.information);
                const KSTIME entry = {0, 1, 1};
                EXPECT_EQ(std::memcmp(data.data() + row.information - 16, &entry, 16), 0);
            }
        }
        std::vector<UCHAR> instances(8);
        const KSFILTER_DESCRIPTOR* descriptor =
            static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_))->FilterDescriptor;
        for (ULONG pin = 0; pin < descriptor->PinDescriptorsCount; ++pin) {
            ASSERT_EQ(
                Nt(Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, pin),
                       &instances)
                       .status),
                Nt(STATUS_SUCCESS));
            KSPIN_CINSTANCES counts;
            std::memcpy(&counts, instances.data(), 8);
            EXPECT_EQ(counts.PossibleCount, descriptor->PinDescriptors[pin].InstancesPossible);
            EXPECT_EQ(counts.CurrentCount, 0u);
        }
        std::vector<UCHAR> small(4);
        EXPECT_EQ(
            Nt(Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, 0), &small)
                   .status),
            Nt(STATUS_BUFFER_TOO_SMALL));
    });
}

// The intersection's answer for 2 channels, 44.1 kHz, 16 bits, worked by hand: 4 bytes a
// frame, 176400 a second, front left and right; behind a DirectSound buffer description
// its flags and control (both 0) come first.
std::vector<UCHAR> Proposed44100Hz16Bit(const GUID& specifier) {
    const bool dsound = specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
    const ULONG formatSize = dsound ? 112 : 104;
    KSDATAFORMAT header = {formatSize, 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                           specifier};
    WAVEFORMATEXTENSIBLE wave = {};
    wave.Format.wFormatTag = 0xFFFE;
    wave.Format.nChannels = 2;
    wave.Format.nSamplesPerSec = 44100;
    wave.Format.nAvgBytesPerSec = 176400;
    wave.Format.nBlockAlign = 4;
    wave.Format.wBitsPerSample = 16;
    wave.Format.cbSize = 22;
    wave.Samples.wValidBitsPerSample = 16;
    wave.dwChannelMask = 0x3;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::vector<UCHAR> bytes(formatSize);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + formatSize - sizeof wave, &wave, sizeof wave);
    return bytes;
}

// Intersections on the first streaming pin against its own 44.1 kHz 16-bit ranges and
// changed copies of them: (caller range, output bytes, status, the answer).
TEST_F(FilterTest, DataIntersectionProposesAnExtensibleFormatWithTheBufferRules) {
    RunOnFilter([&](FILE_OBJECT* file) {
        const KSFILTER_DESCRIPTOR* descriptor =
            static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_))->FilterDescriptor;
        ULONG pin = 0;
        while (descriptor->PinDescriptors[pin].IntersectHandler == nullptr) ++pin;
        const KSPIN_DESCRIPTOR& pinDescriptor = descriptor->PinDescriptors[pin].PinDescriptor;
        // The pin's 44.1 kHz 16-bit range behind `specifier`.
        auto rangeFor = [&](const GUID& specifier) {
            for (ULONG i = 0; i < pinDescriptor.DataRangesCount; ++i) {
                const auto& entry =
                    *reinterpret_cast<const DataRangeEntry*>(pinDescriptor.DataRanges[i]);
                if (entry.audio.DataRange.Specifier == specifier &&
                    entry.audio.MaximumSampleFrequency == 44100 && entry.bitResolution == 16) {
                    return entry;
                }
            }
            ADD_FAILURE() << "no 44.1 kHz 16-bit range";
            return DataRangeEntry{};
        };
        const DataRangeEntry range = rangeFor(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        const DataRangeEntry dsound = rangeFor(KSDATAFORMAT_SPECIFIER_DSOUND);
        DataRangeEntry outside = range;
        outside.audio.MinimumSampleFrequency = range.audio.MaximumSampleFrequency + 1;
        outside.audio.MaximumSampleFrequency = range.audio.MaximumSampleFrequency + 1000;
        KSDATARANGE plain = range.audio.DataRange;
        plain.FormatSize = sizeof plain;
        const std::vector<UCHAR> wave = Proposed44100Hz16Bit(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        const std::vector<UCHAR> buffered = Proposed44100Hz16Bit(KSDATAFORMAT_SPECIFIER_DSOUND);
        struct Row {
            const char* what;
            const void* caller;
            ULONG callerBytes;
            ULONG outputBytes;
            NTSTATUS status;
            const std::vector<UCHAR>* answer;  // on success
        };
        const Row rows[] = {
            {"size asked", &range, 88, 0, STATUS_BUFFER_OVERFLOW, nullptr},
            {"buffer short", &range, 88, 103, STATUS_BUFFER_TOO_SMALL, nullptr},
            {"proposed", &range, 88, 104, STATUS_SUCCESS, &wave},
            {"proposed behind a DirectSound description", &dsound, 88, 112, STATUS_SUCCESS,
             &buffered},
            {"64-byte caller range", &plain, 64, 104, STATUS_NO_MATCH, nullptr},
            {"rate outside", &outside, 88, 104, STATUS_NO_MATCH, nullptr},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            std::vector<UCHAR> request(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + 88);
            const KSP_PIN header =
                PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, pin);
            const KSMULTIPLE_ITEM list = {
                static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM)) + row.callerBytes, 1};
            std::memcpy(request.data(), &header, sizeof header);
            std::memcpy(request.data() + sizeof header, &list, sizeof list);
            std::memcpy(request.data() + sizeof header + sizeof list, row.caller, row.callerBytes);
            std::vector<UCHAR> data(row.outputBytes);
            const IoResult result = Property(file, request.data(), sizeof header + list.Size,
                                             data.empty() ? nullptr : data.data(), row.outputBytes);
            EXPECT_EQ(Nt(result.status), Nt(row.status));
            if (row.status == STATUS_BUFFER_OVERFLOW) {
                EXPECT_EQ(result.information, 104u);
            }
            if (row.status != STATUS_SUCCESS) continue;
            EXPECT_EQ(result.information, row.answer->size());
            ASSERT_EQ(data.size(), row.answer->size());
            const auto differ = std::mismatch(data.begin(), data.end(), row.answer->begin());
            EXPECT_TRUE(differ.first == data.end())
                << "byte " << differ.first - data.begin() << " is " << int{*differ.first}
                << ", not " << int{*differ.second};
        }
    });
}

}  // namespace
