// The filter as clients see it: opened on "GLOBAL", its own properties, and the data
// intersection of its streaming pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/ks/driver_test_fixture.h"
#include "driver/ks/filter_factory.h"
#include "driver/ks/filter_properties.h"
#include "driver/usb/data_range.h"
#include "driver/usb/testing/usb_device_test_util.h"
#include "sim/device/default_device.h"

namespace {

using platform::Nt;

// Builds a KSP_PIN request: the property (set, item, flags), then the pin id and a zero reserved
// field. Flags default to a get; the basic-support test passes KSPROPERTY_TYPE_BASICSUPPORT
// instead.
KSP_PIN PinRequest(const GUID& set, ULONG id, ULONG pin, ULONG flags = KSPROPERTY_TYPE_GET) {
    return {{set, id, flags}, pin, 0};
}

// Runs each test body against one opened filter of a started, simulated device, so every handler
// call goes through the real property path with a real topology behind it.
class FilterTest : public DriverTest {
  protected:
    // The order matters: the device is started before the open, because the factory and its
    // topology are made at start; the file is closed before removal, because an open filter holds
    // references on the device, its USB side and its function.
    void RunOnFilter(const std::function<void(FILE_OBJECT*)>& body,
                     sim::AudioDeviceOptions device = {}) {
        Plug(std::move(device));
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
    // An empty vector is passed as a null buffer of length 0. JackAnswer and GetPinName read a
    // zero output length as a size query and answer STATUS_BUFFER_OVERFLOW with the size they
    // need.
    IoResult Get(FILE_OBJECT* file, const KSP_PIN& request, std::vector<UCHAR>* data) {
        return Property(file, &request, sizeof request, data->empty() ? nullptr : data->data(),
                        static_cast<ULONG>(data->size()));
    }
};

// Size rules of the jack items: (item, output bytes, status, information).
TEST_F(FilterTest, JackDescriptionsAnswerBySizeForEveryPin) {
    // Each row traces JackAnswer. An unknown pin is refused before the buffer is looked at, so it
    // still reports the full size (36 or 16). A zero-length buffer is a size query. Any other
    // short buffer gets STATUS_BUFFER_TOO_SMALL with 0.
    RunOnFilter([&](FILE_OBJECT* file) {
        struct Row {
            ULONG id;
            ULONG pin;
            ULONG bytes;
            NTSTATUS status;
            ULONG_PTR information;
        };
        // 36 is an 8-byte KSMULTIPLE_ITEM plus a 28-byte KSJACK_DESCRIPTION; 16 is the same header
        // plus an 8-byte KSJACK_DESCRIPTION2. These are the two static_asserts of
        // filter_properties.cpp.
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
        // SCOPED_TRACE labels any failure with the row's item, pin and byte count, so one bad row
        // can be told from the others.
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.id << " pin " << row.pin << " " << row.bytes);
            std::vector<UCHAR> data(row.bytes);
            const IoResult result = Get(file, PinRequest(KSPROPSETID_Jack, row.id, row.pin), &data);
            EXPECT_EQ(Nt(result.status), Nt(row.status));
            EXPECT_EQ(result.information, row.information);
        }
        // Reads item 1 once more for pin 0, this time to check the bytes written and not only the
        // status and size.
        std::vector<UCHAR> data(36);
        ASSERT_EQ(Nt(Get(file, PinRequest(KSPROPSETID_Jack, 1, 0), &data).status),
                  Nt(STATUS_SUCCESS));
        // {Size 36, Count 1}, front left and right, 3.5 mm, front, connected.
        const ULONG expected[9] = {36, 1, 3, 0, 1, 2, 0, 0, 1};
        // The nine ULONGs are the KSMULTIPLE_ITEM header followed by the record GetJackDescription
        // builds: 3, 0, 1, 2, 0, 0, 1.
        EXPECT_EQ(std::memcmp(data.data(), expected, 36), 0);
    });
}

// Basic support of the pin name and jack items: (item set, id, bytes, status, info).
TEST_F(FilterTest, BasicSupportDescribesWhatFitsAndRefusesUnknownPins) {
    // Each row traces Describe behind its pin check. From 40 bytes (a KSPROPERTY_DESCRIPTION) up,
    // the whole description is written. From 4 bytes, only the access flags. Below 4,
    // STATUS_INVALID_PARAMETER. An unknown pin is refused first, with information 0.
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
            // Both answers start with the access flags, since AccessFlags is a
            // KSPROPERTY_DESCRIPTION's first field. So the first four bytes of any success are GET
            // | BASICSUPPORT, which is 0x201.
            if (row.status == STATUS_SUCCESS) {
                ULONG access;
                std::memcpy(&access, data.data(), 4);
                EXPECT_EQ(access, 0x201u);
            }
            // Information 40 means the full description was written, so its value type can be
            // checked: VT_LPWSTR for the pin name, VT_ILLEGAL for the jack items.
            if (row.information == 40) {
                KSPROPERTY_DESCRIPTION description;
                std::memcpy(&description, data.data(), sizeof description);
                EXPECT_EQ(description.PropTypeSet.Id, row.valueType);
                EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
            }
        }
    });
}

// Walks every pin through GetPinName's three sizes: a zero-length probe, one byte short, and
// exact. It checks the probe's size against the others and that the name ends in a zero WCHAR.
TEST_F(FilterTest, PinNameReadsTheTerminalStringWithItsSizeRules) {
    RunOnFilter([&](FILE_OBJECT* file) {
        // The device's only child is its filter factory, and its descriptor's pin count is the
        // topology's pin count.
        const KSFILTER_DESCRIPTOR* descriptor =
            static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_))->FilterDescriptor;
        bool named = false;
        for (ULONG pin = 0; pin < descriptor->PinDescriptorsCount; ++pin) {
            std::vector<UCHAR> none;
            const IoResult probe =
                Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, pin), &none);
            // GetPinName answers STATUS_NOT_FOUND only for a terminal whose name string index is
            // 0. Such a pin is skipped.
            if (probe.status == STATUS_NOT_FOUND) continue;  // a terminal without a name
            ASSERT_EQ(Nt(probe.status), Nt(STATUS_BUFFER_OVERFLOW));
            // required is the descriptor's length byte, capped at 130. Any output buffer shorter
            // than that gets STATUS_BUFFER_OVERFLOW again, not STATUS_BUFFER_TOO_SMALL.
            std::vector<UCHAR> small(probe.information - 1);
            EXPECT_EQ(
                Nt(Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, pin), &small).status),
                Nt(STATUS_BUFFER_OVERFLOW));
            std::vector<UCHAR> name(probe.information);
            const IoResult result =
                Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, pin), &name);
            ASSERT_EQ(Nt(result.status), Nt(STATUS_SUCCESS));
            // A full read reports the same size the probe asked for.
            EXPECT_EQ(result.information, probe.information);
            // Terminated text.
            EXPECT_EQ(name[name.size() - 1], 0);
            EXPECT_EQ(name[name.size() - 2], 0);
            named = true;
        }
        // The default device must name at least one terminal, or the loop above would test
        // nothing.
        EXPECT_TRUE(named);
        // For an unknown pin, GetPinName reports the caller's output length (8 here), not a needed
        // size.
        std::vector<UCHAR> any(8);
        const IoResult missing =
            Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, 99), &any);
        EXPECT_EQ(Nt(missing.status), Nt(STATUS_INVALID_PARAMETER));
        EXPECT_EQ(missing.information, 8u);
    });
}

// A terminal's string may be longer than the 64 characters a pin name holds (a string
// descriptor carries up to 126): the name is what was read, cut there and terminated.
TEST_F(FilterTest, ALongTerminalNameIsCutToWhatWasRead) {
    namespace dd = sim::default_device;
    // Starts from the default device's string table and replaces only the playback terminal's
    // string.
    sim::StringTable strings = dd::Descriptors(platform::UsbSpeed::kHigh).strings;
    std::u16string name;
    // One hundred UTF-16 characters make a 202-byte descriptor. That is more than the 130 bytes
    // the read buffer asks for.
    for (int i = 0; i < 100; ++i) name += static_cast<char16_t>(u'a' + i % 26);
    strings.Set(dd::kPlaybackString, USB_LANGID_ENGLISH_US, name);
    RunOnFilter(
        [&](FILE_OBJECT* file) {
            // Finds the pin through the factory's topology, because only the topology knows which
            // terminal carries the replaced string index.
            const auto* factory = AudioFilterFactory::FromKsFactory(
                static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_)));
            const Topology& topology = factory->GetTopology();
            ULONG pin = 0;
            while (pin < topology.PinCount() &&
                   topology.Pins()[pin]->nameStringIndex != dd::kPlaybackString) {
                ++pin;
            }
            ASSERT_LT(pin, topology.PinCount());
            // The buffer is filled with 0xCD so that any byte written past the reported size shows
            // up.
            std::vector<UCHAR> data(256, 0xCD);
            const IoResult result =
                Get(file, PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, pin), &data);
            ASSERT_EQ(Nt(result.status), Nt(STATUS_SUCCESS));
            // 130 is min(202, 130): 128 bytes of text (64 characters) and the two zero bytes past
            // the read, which act as the terminator.
            EXPECT_EQ(result.information, 130u);
            std::u16string got(64, u'\0');
            std::memcpy(got.data(), data.data(), 128);
            EXPECT_EQ(got, name.substr(0, 64));
            EXPECT_EQ(data[128], 0);
            EXPECT_EQ(data[129], 0);
            // Byte 130 keeps its fill, so nothing past the capped size was written.
            EXPECT_EQ(data[130], 0xCD);
        },
        usb_device_test::WithStrings(strings));
}

// Checks the latency sizes, then the global instance counts of every pin.
TEST_F(FilterTest, LatencyGlobalInstancesAndTheItemsStillToComeAnswer) {
    RunOnFilter([&](FILE_OBJECT* file) {
        // The latency request is a plain KSPROPERTY. GetFilterLatency needs no pin and answers
        // only when the topology has a USB streaming terminal.
        const KSPROPERTY latency = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY,
                                    KSPROPERTY_TYPE_GET};
        struct Row {
            ULONG bytes;
            NTSTATUS status;
            ULONG_PTR information;
        };
        // Each KSTIME is 16 bytes. 80 bytes hold five entries and get all five. 79 and 16 bytes
        // get one. 15 bytes is too small.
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
                // row.information - 16 is the offset of the last entry written. Every entry is {0,
                // 1, 1}, a zero time.
                EXPECT_EQ(std::memcmp(data.data() + row.information - 16, &entry, 16), 0);
            }
        }
        // KSPIN_CINSTANCES is 8 bytes: the possible count, then the current count.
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
            // The possible count comes from the filter descriptor's pin descriptor, and the
            // current count from the factory's own per-pin counter.
            EXPECT_EQ(counts.PossibleCount, descriptor->PinDescriptors[pin].InstancesPossible);
            // No pin is opened on this filter, so every factory count is still 0.
            EXPECT_EQ(counts.CurrentCount, 0u);
        }
        // Four bytes is below sizeof(KSPIN_CINSTANCES), so the handler answers
        // STATUS_BUFFER_TOO_SMALL.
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
    // The proposal is a 64-byte KSDATAFORMAT followed by a 40-byte WAVEFORMATEXTENSIBLE, 104 in
    // all. Behind a DirectSound buffer description, 8 more bytes of Flags and Control sit between
    // them, 112 in all.
    const bool dsound = specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
    const ULONG formatSize = dsound ? 112 : 104;
    // The header carries the format size and a sample size of 4, the block alignment.
    KSDATAFORMAT header = {formatSize, 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                           specifier};
    WAVEFORMATEXTENSIBLE wave = {};
    // The extensible tag.
    wave.Format.wFormatTag = 0xFFFE;
    wave.Format.nChannels = 2;
    wave.Format.nSamplesPerSec = 44100;
    wave.Format.nAvgBytesPerSec = 176400;
    wave.Format.nBlockAlign = 4;
    wave.Format.wBitsPerSample = 16;
    // 22 is the extensible part after a WAVEFORMATEX's 18 bytes: valid bits, channel mask and
    // subformat.
    wave.Format.cbSize = 22;
    wave.Samples.wValidBitsPerSample = 16;
    wave.dwChannelMask = 0x3;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::vector<UCHAR> bytes(formatSize);
    std::memcpy(bytes.data(), &header, sizeof header);
    // The wave format is copied to the end of the vector. For DirectSound this leaves the 8 bytes
    // after the header as zeros, which are the Flags and Control.
    std::memcpy(bytes.data() + formatSize - sizeof wave, &wave, sizeof wave);
    return bytes;
}

// Intersections on the first streaming pin against its own 44.1 kHz 16-bit ranges and
// changed copies of them: (caller range, output bytes, status, the answer).
TEST_F(FilterTest, DataIntersectionProposesAnExtensibleFormatWithTheBufferRules) {
    // Takes the first pin with an intersect handler, a streaming pin, and runs whole
    // DATAINTERSECTION requests through the property path.
    RunOnFilter([&](FILE_OBJECT* file) {
        const KSFILTER_DESCRIPTOR* descriptor =
            static_cast<PKSFILTERFACTORY>(KsGetFirstChild(ksDevice_))->FilterDescriptor;
        ULONG pin = 0;
        while (descriptor->PinDescriptors[pin].IntersectHandler == nullptr) ++pin;
        const KSPIN_DESCRIPTOR& pinDescriptor = descriptor->PinDescriptors[pin].PinDescriptor;
        // The pin's 44.1 kHz 16-bit range behind `specifier`.
        auto rangeFor = [&](const GUID& specifier) {
            // Each of the pin's data ranges is read as the driver's DataRangeEntry, to reach its
            // rate and bit resolution.
            for (ULONG i = 0; i < pinDescriptor.DataRangesCount; ++i) {
                const auto& entry =
                    *reinterpret_cast<const DataRangeEntry*>(pinDescriptor.DataRanges[i]);
                if (entry.DataRange.Specifier == specifier &&
                    entry.MaximumSampleFrequency == 44100 && entry.bitResolution == 16) {
                    return entry;
                }
            }
            ADD_FAILURE() << "no 44.1 kHz 16-bit range";
            return DataRangeEntry{};
        };
        const DataRangeEntry range = rangeFor(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        const DataRangeEntry dsound = rangeFor(KSDATAFORMAT_SPECIFIER_DSOUND);
        // A rate range that starts one hertz above the pin range's maximum, so the two rate ranges
        // never overlap.
        DataRangeEntry outside = range;
        outside.MinimumSampleFrequency = range.MaximumSampleFrequency + 1;
        outside.MaximumSampleFrequency = range.MaximumSampleFrequency + 1000;
        // A bare KSDATARANGE, shorter than an audio range.
        KSDATARANGE plain = range.DataRange;
        plain.FormatSize = sizeof plain;
        // What a client built on the platform's headers sends: an audio range of its
        // own size.
        KSDATARANGE_AUDIO standard;
        // The first 88 bytes of the entry become a KSDATARANGE_AUDIO. Only its FormatSize changes,
        // to the standard audio range's size.
        std::memcpy(&standard, &range, sizeof standard);
        standard.DataRange.FormatSize = sizeof standard;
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
            {"standard caller", &standard, sizeof standard, 104, STATUS_SUCCESS, &wave},
            {"proposed behind a DirectSound description", &dsound, 88, 112, STATUS_SUCCESS,
             &buffered},
            {"64-byte caller range", &plain, 64, 104, STATUS_NO_MATCH, nullptr},
            {"rate outside", &outside, 88, 104, STATUS_NO_MATCH, nullptr},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            // Sized for the largest caller range (88 bytes). The layout is the KSP_PIN, then a
            // one-item KSMULTIPLE_ITEM, then the caller's range.
            std::vector<UCHAR> request(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + 88);
            const KSP_PIN header =
                PinRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, pin);
            // The item's Size counts its own 8 bytes plus the caller's range.
            const KSMULTIPLE_ITEM list = {
                static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM)) + row.callerBytes, 1};
            std::memcpy(request.data(), &header, sizeof header);
            std::memcpy(request.data() + sizeof header, &list, sizeof list);
            std::memcpy(request.data() + sizeof header + sizeof list, row.caller, row.callerBytes);
            std::vector<UCHAR> data(row.outputBytes);
            // The input length ends at the caller's range, so unused bytes of the vector are not
            // sent.
            const IoResult result = Property(file, request.data(), sizeof header + list.Size,
                                             data.empty() ? nullptr : data.data(), row.outputBytes);
            EXPECT_EQ(Nt(result.status), Nt(row.status));
            // A size query answers with 104, the size of the wave-format proposal for this pin.
            if (row.status == STATUS_BUFFER_OVERFLOW) {
                EXPECT_EQ(result.information, 104u);
            }
            if (row.status != STATUS_SUCCESS) continue;
            EXPECT_EQ(result.information, row.answer->size());
            ASSERT_EQ(data.size(), row.answer->size());
            // Reports the first differing byte, so a failure names the field that went wrong.
            const auto differ = std::mismatch(data.begin(), data.end(), row.answer->begin());
            EXPECT_TRUE(differ.first == data.end())
                << "byte " << differ.first - data.begin() << " is " << int{*differ.first}
                << ", not " << int{*differ.second};
        }
    });
}

// The proposal of one pin range for one caller range, over a pin whose ranges are
// laid out for the cases; every size and field below follows from the ranges.
namespace intersection {

// Short names for the compressed subtype and the two specifiers used by the ranges below.
constexpr GUID kAc3 = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
constexpr GUID kWave = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
constexpr GUID kDsound = KSDATAFORMAT_SPECIFIER_DSOUND;

// Builds a pin range whose FormatSize is the whole DataRangeEntry. Resolution is the bit width a
// proposal from this range carries.
DataRangeEntry Range(const GUID& subFormat, const GUID& specifier, ULONG channels, ULONG minBits,
                     ULONG maxBits, ULONG minRate, ULONG maxRate, UCHAR resolution) {
    DataRangeEntry e = {};
    e.DataRange = {sizeof e, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, subFormat, specifier};
    e.MaximumChannels = channels;
    e.MinimumBitsPerSample = minBits;
    e.MaximumBitsPerSample = maxBits;
    e.MinimumSampleFrequency = minRate;
    e.MaximumSampleFrequency = maxRate;
    e.bitResolution = resolution;
    return e;
}

// The pin's ranges, in list order.
const DataRangeEntry kPinRanges[] = {
    // 0: 24 bits up to 96 kHz; range 1, later in the list, covers it, so its
    // resolution is the one a proposal from here carries.
    Range(KSDATAFORMAT_SUBTYPE_PCM, kWave, 2, 24, 24, 44100, 96000, 24),
    // 1: 16 to 32 bits up to 192 kHz, carried at 32.
    Range(KSDATAFORMAT_SUBTYPE_PCM, kWave, 2, 16, 32, 44100, 192000, 32),
    // 2: 16 bits at 48 kHz behind a DirectSound buffer description.
    Range(KSDATAFORMAT_SUBTYPE_PCM, kDsound, 2, 16, 16, 48000, 48000, 16),
    // 3 and 4: a compressed stream, as a wave format and behind DirectSound.
    Range(kAc3, kWave, 2, 16, 16, 48000, 48000, 16),
    Range(kAc3, kDsound, 2, 16, 16, 48000, 48000, 16),
};
// 5: a bridge pin's analog range, a plain header.
const KSDATARANGE kAnalog = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};

// A caller's range: a standard audio range (88 bytes), or a plain header, or an
// extensible range that names its subformat where a WAVEFORMATEXTENSIBLE after the
// header (for DirectSound, after its Flags and Control) has its SubFormat.
struct Caller {
    // The caller's range as raw bytes, so the tests can send lengths and layouts other than a
    // standard audio range.
    std::vector<UCHAR> bytes;
    // A standard 88-byte KSDATARANGE_AUDIO with any major type, subtype and specifier, and the
    // given channel, bit and rate limits.
    static Caller Audio(const GUID& major, const GUID& subFormat, const GUID& specifier,
                        ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate,
                        ULONG maxRate) {
        KSDATARANGE_AUDIO a = {{sizeof a, 0, 0, 0, major, subFormat, specifier},
                               channels,
                               minBits,
                               maxBits,
                               minRate,
                               maxRate};
        Caller c;
        c.bytes.resize(sizeof a);
        std::memcpy(c.bytes.data(), &a, sizeof a);
        return c;
    }
    // A bare 64-byte KSDATARANGE.
    static Caller Plain(const GUID& subFormat, const GUID& specifier) {
        const KSDATARANGE r = {sizeof r, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, subFormat, specifier};
        Caller c;
        c.bytes.resize(sizeof r);
        std::memcpy(c.bytes.data(), &r, sizeof r);
        return c;
    }
    // For a wave specifier the SubFormat sits at 64 + 24 = 88. DirectSound's 8 bytes push it to
    // 96. The audio range's limits keep bytes 64 to 87, so the same bytes still read as an audio
    // range that accepts everything.
    static Caller Extensible(const GUID& specifier, const GUID& inner) {
        // Where a WAVEFORMATEXTENSIBLE's SubFormat lands: behind the header, or behind
        // DirectSound's Flags and Control.
        const ULONG at = specifier == kDsound ? 96 : 88;
        Caller c = Audio(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_EXTENSIBLE, specifier, 8, 8,
                         32, 8000, 384000);
        c.bytes.resize(at + sizeof inner);
        std::memcpy(c.bytes.data() + at, &inner, sizeof inner);
        // The FormatSize is rewritten to the grown length: 104 for a wave caller, 112 for a
        // DirectSound caller.
        const auto size = static_cast<ULONG>(c.bytes.size());
        std::memcpy(c.bytes.data(), &size, sizeof size);
        return c;
    }
};

// With the defaults the caller accepts 8 channels, 8 to 32 bits and 8000 to 384000 Hz, wide enough
// for every pin range. The bound cases narrow one limit at a time.
Caller Standard(ULONG channels = 8, ULONG minBits = 8, ULONG maxBits = 32, ULONG minRate = 8000,
                ULONG maxRate = 384000) {
    return Caller::Audio(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, kWave, channels,
                         minBits, maxBits, minRate, maxRate);
}
// GUID_NULL for the major type, subtype and specifier. The cases show it matching the PCM,
// compressed and DirectSound ranges alike.
Caller Wildcard() {
    return Caller::Audio(GUID_NULL, GUID_NULL, GUID_NULL, 8, 8, 32, 8000, 384000);
}

// Refusals marked with kAnySize skip the size check.
constexpr LONG kAnySize = -1;  // a refusal whose size is not part of the contract

// One call of ProposeDataFormat and what it must answer.
struct Case {
    const char* what;
    Caller caller;
    // Index 5 is kAnalog, added after kPinRanges in the pointer list.
    int range;          // index into kPinRanges, 5 for the analog range
    ULONG bufferBytes;  // what the caller's output buffer holds
    const DWORD* mask;  // the terminal's channel configuration, if it has one
    NTSTATUS status;
    LONG size;  // the data size reported
    // For a proposal that is written: the wave format's tag, bits, rate, block
    // alignment and (extensible formats) channel mask.
    WORD tag = 0;
    WORD bits = 0;
    ULONG rate = 0;
    WORD align = 0;
    DWORD channelMask = 0;
};

}  // namespace intersection

// Calls ProposeDataFormat directly, without a device, against a pin descriptor built from
// kPinRanges and kAnalog. This covers the cases the default device has no range for.
TEST(DataIntersectionTest, ProposalFollowsTheRangeSpecifierBoundsAndBuffer) {
    using namespace intersection;
    // A mask that differs from the default 0x3, to show the terminal's configuration is copied as
    // given.
    static constexpr DWORD kSideChannels = 0x600;
    const Case cases[] = {
        // 16..32 bits up to 192 kHz: 2 channels × 32 bits, 8 bytes a frame, extensible.
        {"standard 88-byte caller", Standard(), 1, 104, nullptr, STATUS_SUCCESS, 104,
         WAVE_FORMAT_EXTENSIBLE, 32, 192000, 8, 0x3},
        // Range 0 is 24 bits only, but range 1 after it covers it: 32 bits.
        {"the last qualifying range", Standard(), 0, 104, nullptr, STATUS_SUCCESS, 104,
         WAVE_FORMAT_EXTENSIBLE, 32, 96000, 8, 0x3},
        {"the terminal's channel mask", Standard(), 1, 104, &kSideChannels, STATUS_SUCCESS, 104,
         WAVE_FORMAT_EXTENSIBLE, 32, 192000, 8, kSideChannels},
        // Every GUID a wildcard; a DirectSound range puts Flags and Control first: 112.
        {"wildcard caller, DirectSound PCM", Wildcard(), 2, 112, nullptr, STATUS_SUCCESS, 112,
         WAVE_FORMAT_EXTENSIBLE, 16, 48000, 4, 0x3},
        // A compressed range: a plain wave format of the range's tag and widest bits.
        {"wildcard caller, compressed wave", Wildcard(), 3, 82, nullptr, STATUS_SUCCESS, 82, 0x0092,
         16, 48000, 4},
        {"wildcard caller, compressed DirectSound", Wildcard(), 4, 90, nullptr, STATUS_SUCCESS, 90,
         0x0092, 16, 48000, 4},
        {"extensible wave caller naming PCM", Caller::Extensible(kWave, KSDATAFORMAT_SUBTYPE_PCM),
         1, 104, nullptr, STATUS_SUCCESS, 104, WAVE_FORMAT_EXTENSIBLE, 32, 192000, 8, 0x3},
        {"extensible DirectSound caller naming PCM",
         Caller::Extensible(kDsound, KSDATAFORMAT_SUBTYPE_PCM), 2, 112, nullptr, STATUS_SUCCESS,
         112, WAVE_FORMAT_EXTENSIBLE, 16, 48000, 4, 0x3},
        {"extensible DirectSound caller naming another format", Caller::Extensible(kDsound, kAc3),
         2, 112, nullptr, STATUS_NO_MATCH, kAnySize},
        {"extensible DirectSound caller naming that format", Caller::Extensible(kDsound, kAc3), 4,
         90, nullptr, STATUS_SUCCESS, 90, 0x0092, 16, 48000, 4},
        {"another subformat",
         Caller::Audio(KSDATAFORMAT_TYPE_AUDIO, kAc3, kWave, 8, 8, 32, 8000, 384000), 1, 104,
         nullptr, STATUS_NO_MATCH, kAnySize},
        {"another specifier",
         Caller::Audio(KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, kDsound, 8, 8, 32, 8000,
                       384000),
         1, 104, nullptr, STATUS_NO_MATCH, kAnySize},
        // Bounds: a refusal of an audio range by its limits reports a wave format's 82.
        {"one channel fewer", Standard(1), 1, 104, nullptr, STATUS_NO_MATCH, 82},
        {"range's bits above the caller's", Standard(8, 8, 15), 1, 104, nullptr, STATUS_NO_MATCH,
         82},
        {"range's bits below the caller's", Standard(8, 17, 32), 1, 104, nullptr, STATUS_NO_MATCH,
         82},
        {"range's rate below the caller's", Standard(8, 8, 32, 44101), 1, 104, nullptr,
         STATUS_NO_MATCH, 82},
        {"range's rate above the caller's", Standard(8, 8, 32, 8000, 44099), 1, 104, nullptr,
         STATUS_NO_MATCH, 82},
        // A plain 64-byte caller is shorter than an audio range: no match, size 0; a
        // plain range takes it and proposes its own header.
        {"plain 64-byte caller", Caller::Plain(KSDATAFORMAT_SUBTYPE_PCM, kWave), 1, 104, nullptr,
         STATUS_NO_MATCH, 0},
        {"plain caller of the analog range",
         Caller::Plain(KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE), 5, 64, nullptr,
         STATUS_SUCCESS, 64},
        // Buffer rules.
        {"size asked", Wildcard(), 2, 0, nullptr, STATUS_BUFFER_OVERFLOW, 112},
        {"buffer one short", Standard(), 1, 103, nullptr, STATUS_BUFFER_TOO_SMALL, 104},
    };
    // The order of the pointer list is the pin's range order. The "last qualifying range" case
    // depends on range 1 coming after range 0.
    std::vector<PKSDATARANGE> pointers;
    for (const DataRangeEntry& e : kPinRanges) {
        pointers.push_back(const_cast<PKSDATARANGE>(&e.DataRange));
    }
    pointers.push_back(const_cast<PKSDATARANGE>(&kAnalog));
    KSPIN_DESCRIPTOR pin = {};
    pin.DataRangesCount = static_cast<ULONG>(pointers.size());
    pin.DataRanges = pointers.data();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Eight 0xCD bytes past the buffer catch any write beyond it. size starts at 0xDEAD so a
        // size that was never written cannot pass as 0.
        std::vector<UCHAR> data(c.bufferBytes + 8, 0xCD);
        ULONG size = 0xDEAD;
        const NTSTATUS status = ProposeDataFormat(
            pin, c.mask, *reinterpret_cast<const KSDATARANGE*>(c.caller.bytes.data()),
            *pointers[c.range], c.bufferBytes, data.data(), &size);
        EXPECT_EQ(Nt(status), Nt(c.status));
        if (c.size != kAnySize) {
            EXPECT_EQ(size, static_cast<ULONG>(c.size));
        }
        // Refusals are checked by status and size only.
        if (status != STATUS_SUCCESS) continue;
        // Nothing past the proposal is written.
        EXPECT_EQ(data[size], 0xCD);
        KSDATAFORMAT header;
        std::memcpy(&header, data.data(), sizeof header);
        EXPECT_EQ(header.FormatSize, size);
        // The specifier comes from the pin range, not from the caller. A wildcard caller on range
        // 2 gets DirectSound.
        EXPECT_EQ(header.Specifier, pointers[c.range]->Specifier);
        // The analog proposal is its 64-byte header alone, with no wave format behind it.
        if (c.range == 5) continue;
        // The wave format starts at 64, or at 72 after DirectSound's Flags and Control.
        const ULONG at = header.Specifier == kDsound ? 72 : 64;
        if (at == 72) {
            // The buffer description's Flags and Control.
            ULONG flagsAndControl[2];
            std::memcpy(flagsAndControl, data.data() + 64, 8);
            EXPECT_EQ(flagsAndControl[0], 0u);
            EXPECT_EQ(flagsAndControl[1], 0u);
        }
        WAVEFORMATEXTENSIBLE wave = {};
        // Copies only what was proposed: 18 bytes for a compressed wave format, 40 for an
        // extensible one. The rest of `wave` stays zero.
        std::memcpy(&wave, data.data() + at, size - at);
        EXPECT_EQ(wave.Format.wFormatTag, c.tag);
        EXPECT_EQ(wave.Format.nChannels, 2);
        EXPECT_EQ(wave.Format.nSamplesPerSec, c.rate);
        EXPECT_EQ(wave.Format.nBlockAlign, c.align);
        // The average byte rate is rate × alignment, for example 192000 × 8 = 1536000 for the
        // first case.
        EXPECT_EQ(wave.Format.nAvgBytesPerSec, c.rate * c.align);
        EXPECT_EQ(wave.Format.wBitsPerSample, c.bits);
        // The header's SampleSize carries the same frame size as nBlockAlign.
        EXPECT_EQ(header.SampleSize, c.align);
        if (c.tag == WAVE_FORMAT_EXTENSIBLE) {
            // An extensible proposal gives the valid bits, the mask (the terminal's, or 0x3 when
            // the terminal has none) and PCM as its subformat.
            EXPECT_EQ(wave.Format.cbSize, 22);
            EXPECT_EQ(wave.Samples.wValidBitsPerSample, c.bits);
            EXPECT_EQ(wave.dwChannelMask, c.channelMask);
            EXPECT_EQ(wave.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        } else {
            // A compressed proposal is a plain WAVEFORMATEX with no extra bytes, which is why its
            // sizes are 82 and 90.
            EXPECT_EQ(wave.Format.cbSize, 0);
        }
    }
}

}  // namespace
