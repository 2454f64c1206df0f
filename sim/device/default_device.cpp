/*
 * Builds the default device's device descriptor, configuration descriptor and string table for a
 * given USB speed. Descriptors drives one ConfigurationBuilder in interface-number order. The HID
 * interface comes first, then the association and the AudioControl interface with its entity
 * graph, then the playback and capture AudioStreaming interfaces, each with one alternate setting
 * per kFormats entry. Every speed-dependent number comes from FactsFor and SampleRatesHz, so the
 * two speeds differ only in rates, intervals and packet sizes. Neither TotalLength nor
 * InterfaceCount is called, so the builder derives both.
 */
#include "sim/device/default_device.h"

#include <algorithm>

#include "platform/usb/usb_audio.h"
#include "platform/usb/usb_descriptors.h"
#include "sim/device/hid_report_descriptor.h"

namespace sim::default_device {
namespace {

using namespace usb_audio;

constexpr USHORT kUsb20 = 0x0200;          // bcdUSB
constexpr USHORT kDeviceRelease = 0x0100;  // bcdDevice
constexpr UCHAR kControlMaxPacketBytes = 64;
// MaxPower counts 2 mA units, so 250 requests 500 mA.
constexpr UCHAR kMaxPower500mA = 250;  // MaxPower, units of 2 mA
constexpr UCHAR kConfigurationValue = 1;
constexpr UCHAR kHidMaxPacketBytes = 64;
// The HID descriptor's report length is taken from the report descriptor table itself, so the two
// cannot disagree.
constexpr USHORT kHidReportDescriptorBytes = sizeof(kHidReportDescriptor);
constexpr ULONG kStereo = CHANNEL_FRONT_LEFT | CHANNEL_FRONT_RIGHT;

// Data endpoint attributes when the device clock sets the rate: capture always uses them, and
// playback uses them in the feedback variant.
constexpr UCHAR kIsochronousAsynchronous =
    USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS |
    USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_DATA_ENDPOINT;
// Playback data endpoint attributes when the host sends the rate.
constexpr UCHAR kIsochronousAdaptive = USB_ENDPOINT_TYPE_ISOCHRONOUS |
                                       USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ADAPTIVE |
                                       USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_DATA_ENDPOINT;
// Attributes given to whichever sync endpoint AddStreamingInterface receives.
constexpr UCHAR kIsochronousFeedback =
    USB_ENDPOINT_TYPE_ISOCHRONOUS |
    USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_NO_SYNCHRONIZATION |
    USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT;

// Master mute, and volume on each of the two channels.
const std::vector<ULONG> kStereoMuteAndVolume = {
    ControlBits(FU_MUTE_CONTROL, CONTROL_PROGRAMMABLE),
    ControlBits(FU_VOLUME_CONTROL, CONTROL_PROGRAMMABLE),
    ControlBits(FU_VOLUME_CONTROL, CONTROL_PROGRAMMABLE),
};

// Intervals here are bInterval values: frames at full speed, 2^(bInterval-1) microframes at high
// speed.
struct SpeedFacts {
    ULONG packetsPerSecond;  // data packets: one per frame or microframe
    UCHAR dataInterval;      // bInterval of the data endpoints
    UCHAR feedbackInterval;  // bInterval of the feedback endpoint: 1 ms
    USHORT feedbackBytes;    // wMaxPacketSize of the feedback endpoint
    UCHAR hidInterval;       // bInterval of the HID endpoint: 1 ms
};

SpeedFacts FactsFor(platform::UsbSpeed speed) {
    // High speed has 8000 microframes a second, and bInterval 4 means 2^3 = 8 microframes, that is
    // 1 ms, for both feedback and HID.
    if (speed == platform::UsbSpeed::kHigh) return {8000, 1, 4, FEEDBACK_BYTES_HIGH_SPEED, 4};
    // Any speed other than high is treated as full speed: one packet per 1 ms frame, where
    // bInterval 1 is already 1 ms.
    return {1000, 1, 1, FEEDBACK_BYTES_FULL_SPEED, 1};
}

// Bytes a data packet must hold at the highest rate: its frames per packet rounded up,
// plus one frame of headroom for a fast device clock.
USHORT DataMaxPacketBytes(platform::UsbSpeed speed, UCHAR subslotBytes) {
    // Both rate tables are non-empty constant arrays, so max_element always finds a value.
    const std::span<const ULONG> rates = SampleRatesHz(speed);
    const ULONG highestRateHz = *std::max_element(rates.begin(), rates.end());
    const ULONG packetsPerSecond = FactsFor(speed).packetsPerSecond;
    // Ceiling division plus one spare frame. At high speed, 384000 Hz gives 384000 / 8000 = 48
    // frames, plus 1 makes 49. At full speed, 96000 Hz gives 96 + 1 = 97.
    const ULONG framesPerPacket = (highestRateHz + packetsPerSecond - 1) / packetsPerSecond + 1;
    // Multiplied by subslot size and the two channels: 49 frames of 4-byte stereo make 392 bytes
    // at high speed, and 97 frames make 776 at full speed.
    return static_cast<USHORT>(framesPerPacket * subslotBytes * kChannels);
}

void AddHidInterface(ConfigurationBuilder& config, const SpeedFacts& facts) {
    // bNumEndpoints is not among the fields, so it stays zero unless Build counts the endpoints
    // that follow. Build does that when the interface's fill is not AsGiven.
    config
        .Interface({
            .bInterfaceNumber = kHidInterface,
            .bAlternateSetting = 0,
            .bInterfaceClass = USB_DEVICE_CLASS_HUMAN_INTERFACE,
            .bInterfaceSubClass = 0,  // no boot protocol
            .bInterfaceProtocol = 0,
            .iInterface = 0,
        })
        .Hid({.wReportDescriptorLength = kHidReportDescriptorBytes})
        .Endpoint({
            .bEndpointAddress = kHidInEndpoint,
            .bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT,
            .wMaxPacketSize = kHidMaxPacketBytes,
            .bInterval = facts.hidInterval,
        });
}

void AddControlInterface(ConfigurationBuilder& config, const SpeedFacts& facts,
                         bool statusEndpoint) {
    // The association must come directly before interface 1 and covers it plus the two streaming
    // interfaces that Descriptors appends next. The AC header omits wTotalLength; when Build fills
    // it in, the sum runs from the header up to the next interface, association or endpoint.
    config
        .Association({
            .bFirstInterface = kControlInterface,
            .bInterfaceCount = 3,  // AudioControl and both AudioStreaming interfaces
            .bFunctionClass = USB_DEVICE_CLASS_AUDIO,
            .bFunctionSubClass = FUNCTION_SUBCLASS_UNDEFINED,
            .bFunctionProtocol = AF_VERSION_02_00,
            .iFunction = kProductString,
        })
        .Interface({
            .bInterfaceNumber = kControlInterface,
            .bAlternateSetting = 0,
            .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
            .bInterfaceSubClass = AUDIOCONTROL,
            .bInterfaceProtocol = IP_VERSION_02_00,
            .iInterface = 0,
        })
        .AcHeader({
            .bcdADC = ADC_VERSION_02_00,
            .bCategory = CATEGORY_CONVERTER,
            .bmControls = 0,  // no latency control
        })
        .ClockSource({
            .bClockID = kClockSourceId,
            .bmAttributes = CLOCK_TYPE_INTERNAL_PROGRAMMABLE,
            .bmControls =
                static_cast<UCHAR>(ControlBits(CS_SAM_FREQ_CONTROL, CONTROL_PROGRAMMABLE) |
                                   ControlBits(CS_CLOCK_VALID_CONTROL, CONTROL_READ_ONLY)),
            .bAssocTerminal = 0,
            .iClockSource = kClockString,
        })
        // Playback: host stream -> feature unit 10 -> headphones.
        .InputTerminal({
            .bTerminalID = kPlaybackStreamingTerminalId,
            .wTerminalType = USB_STREAMING,
            .bAssocTerminal = 0,
            .bCSourceID = kClockSourceId,
            .bNrChannels = kChannels,
            .bmChannelConfig = kStereo,
            .iChannelNames = 0,
            .bmControls = 0,
            .iTerminal = kPlaybackString,
        })
        .FeatureUnit({
            .bUnitID = kPlaybackFeatureUnitId,
            .bSourceID = kPlaybackStreamingTerminalId,
            .bmaControls = kStereoMuteAndVolume,
            .iFeature = 0,
        })
        .OutputTerminal({
            .bTerminalID = kHeadphoneTerminalId,
            .wTerminalType = HEADPHONES,
            .bAssocTerminal = 0,
            .bSourceID = kPlaybackFeatureUnitId,
            .bCSourceID = kClockSourceId,
            .bmControls = 0,
            .iTerminal = kHeadphoneString,
        })
        // Capture: microphone or line in -> selector 5 -> feature unit 11 -> host stream.
        .InputTerminal({
            .bTerminalID = kMicrophoneTerminalId,
            .wTerminalType = MICROPHONE,
            .bAssocTerminal = 0,
            .bCSourceID = kClockSourceId,
            .bNrChannels = kChannels,
            .bmChannelConfig = kStereo,
            .iChannelNames = 0,
            .bmControls = 0,
            .iTerminal = kMicrophoneString,
        })
        .InputTerminal({
            .bTerminalID = kLineInTerminalId,
            .wTerminalType = LINE_CONNECTOR,
            .bAssocTerminal = 0,
            .bCSourceID = kClockSourceId,
            .bNrChannels = kChannels,
            .bmChannelConfig = kStereo,
            .iChannelNames = 0,
            .bmControls = 0,
            .iTerminal = kLineInString,
        })
        .SelectorUnit({
            .bUnitID = kInputSelectorId,
            .baSourceID = {kMicrophoneTerminalId, kLineInTerminalId},
            .iSelector = kInputSelectString,
        })
        .FeatureUnit({
            .bUnitID = kCaptureFeatureUnitId,
            .bSourceID = kInputSelectorId,
            .bmaControls = kStereoMuteAndVolume,
            .iFeature = 0,
        })
        .OutputTerminal({
            .bTerminalID = kCaptureStreamingTerminalId,
            .wTerminalType = USB_STREAMING,
            .bAssocTerminal = 0,
            .bSourceID = kCaptureFeatureUnitId,
            .bCSourceID = kClockSourceId,
            .bmControls = 0,
            .iTerminal = kCaptureString,
        });
    // The status endpoint is appended only after the last entity. That way it ends the AC header's
    // block rather than being summed into it, and it still belongs to interface 1 because no
    // interface descriptor comes between.
    if (statusEndpoint) {
        // Uses the HID interval, which is 1 ms at both speeds.
        config.Endpoint({
            .bEndpointAddress = kStatusEndpoint,
            .bmAttributes = USB_ENDPOINT_TYPE_INTERRUPT,
            .wMaxPacketSize = kStatusMaxPacketBytes,
            .bInterval = facts.hidInterval,  // 1 ms, as the HID endpoint
        });
    }
}

// The zero-bandwidth alternate setting 0 and one alternate setting per sample format,
// each with its data endpoint and, for playback, the feedback endpoint.
void AddStreamingInterface(ConfigurationBuilder& config, platform::UsbSpeed speed,
                           UCHAR interfaceNumber, UCHAR terminalLink, UCHAR dataEndpoint,
                           UCHAR dataAttributes, std::optional<UCHAR> syncEndpoint) {
    // Supplies the data and sync endpoint timing for every alternate setting of this interface.
    const SpeedFacts facts = FactsFor(speed);
    // Alternate setting 0 has no class-specific descriptors and no endpoints, so selecting it
    // takes the stream off the bus.
    config.Interface({
        .bInterfaceNumber = interfaceNumber,
        .bAlternateSetting = 0,
        .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
        .bInterfaceSubClass = AUDIOSTREAMING,
        .bInterfaceProtocol = IP_VERSION_02_00,
        .iInterface = 0,
    });
    // One setting per kFormats entry, numbered by its alternateSetting field, so the host chooses
    // a sample width by choosing the setting.
    for (const AlternateFormat& format : kFormats) {
        // Every setting repeats the same stereo PCM AS_GENERAL linked to terminalLink. Settings
        // differ only in subslot size, resolution and the resulting data packet size. The
        // class-specific isochronous endpoint descriptor has role Other, so it adds nothing to
        // bNumEndpoints.
        config
            .Interface({
                .bInterfaceNumber = interfaceNumber,
                .bAlternateSetting = format.alternateSetting,
                .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
                .bInterfaceSubClass = AUDIOSTREAMING,
                .bInterfaceProtocol = IP_VERSION_02_00,
                .iInterface = 0,
            })
            .AsGeneral({
                .bTerminalLink = terminalLink,
                .bmControls = 0,
                .bFormatType = FORMAT_TYPE_I,
                .bmFormats = PCM,
                .bNrChannels = kChannels,
                .bmChannelConfig = kStereo,
                .iChannelNames = 0,
            })
            .FormatType({
                .bFormatType = FORMAT_TYPE_I,
                .bSubslotSize = format.subslotBytes,
                .bBitResolution = format.bitResolution,
            })
            .Endpoint({
                .bEndpointAddress = dataEndpoint,
                .bmAttributes = dataAttributes,
                .wMaxPacketSize = DataMaxPacketBytes(speed, format.subslotBytes),
                .bInterval = facts.dataInterval,
            })
            .AsIsochronousEndpoint({
                .bmAttributes = 0,  // short packets allowed
                .bmControls = 0,
                .bLockDelayUnits = 0,
                .wLockDelay = 0,
            });
        // Without a sync endpoint, as for capture, each setting has just its data endpoint. With
        // one, the sync endpoint follows the data endpoint's class-specific descriptor and the
        // setting has two endpoints.
        if (syncEndpoint) {
            config.Endpoint({
                .bEndpointAddress = *syncEndpoint,
                .bmAttributes = kIsochronousFeedback,
                .wMaxPacketSize = facts.feedbackBytes,
                .bInterval = facts.feedbackInterval,
            });
        }
    }
}

// Registers a single language, and every string below is stored under it.
StringTable Strings() {
    StringTable strings;
    strings.SetLanguages({USB_LANGID_ENGLISH_US});
    const std::pair<UCHAR, const char16_t*> texts[] = {
        {kManufacturerString, u"Brenlo"},      {kProductString, u"Kaldrit Hi-Fi"},
        {kClockString, u"Internal Clock"},     {kPlaybackString, u"Playback"},
        {kHeadphoneString, u"Headphones"},     {kMicrophoneString, u"Microphone"},
        {kLineInString, u"Line In"},           {kCaptureString, u"Recording"},
        {kInputSelectString, u"Input Select"},
    };
    // Each pair becomes one string under US English, at the same index the device, association and
    // entity descriptors reference.
    for (const auto& [index, text] : texts) strings.Set(index, USB_LANGID_ENGLISH_US, text);
    return strings;
}

}  // namespace

// Returns views of static arrays, so the span outlives the call. Any speed other than high gets
// the full-speed list.
std::span<const ULONG> SampleRatesHz(platform::UsbSpeed speed) {
    if (speed == platform::UsbSpeed::kHigh) return kHighSpeedRatesHz;
    return kFullSpeedRatesHz;
}

std::vector<std::int32_t> DriftSweepPpm(std::int32_t stepPpm) {
    constexpr std::int32_t kWidestPpm = 2500;
    std::vector<std::int32_t> offsets;
    // Always starts at -2500, but reaches +2500 only when stepPpm divides 5000. Step 500 gives 11
    // offsets, while step 1500 gives -2500, -1000, 500 and 2000. stepPpm must be positive for the
    // loop to end.
    for (std::int32_t ppm = -kWidestPpm; ppm <= kWidestPpm; ppm += stepPpm) offsets.push_back(ppm);
    return offsets;
}

DeviceDescriptors Descriptors(platform::UsbSpeed speed, USHORT productId, PlaybackSync sync,
                              bool statusEndpoint) {
    DeviceDescriptors descriptors;
    // The miscellaneous class, common subclass and IAD protocol tell the host that interfaces are
    // grouped by association descriptors. bNumConfigurations 1 matches the single configuration
    // built below.
    descriptors.device = DeviceDescriptorBytes({
        .bcdUSB = kUsb20,
        .bDeviceClass = USB_DEVICE_CLASS_MISCELLANEOUS,  // functions grouped by IAD
        .bDeviceSubClass = USB_COMMON_CLASS_SUBCLASS,
        .bDeviceProtocol = USB_IAD_PROTOCOL,
        .bMaxPacketSize0 = kControlMaxPacketBytes,
        .idVendor = kVendorId,
        .idProduct = productId,
        .bcdDevice = kDeviceRelease,
        .iManufacturer = kManufacturerString,
        .iProduct = kProductString,
        .iSerialNumber = 0,
        .bNumConfigurations = 1,
    });

    // wTotalLength and bNumInterfaces are left to Build. Four distinct interface numbers give
    // bNumInterfaces 4, however many alternate settings they have.
    ConfigurationBuilder config({
        .bConfigurationValue = kConfigurationValue,
        .iConfiguration = 0,
        .bmAttributes = USB_CONFIG_BUS_POWERED,
        .MaxPower = kMaxPower500mA,
    });
    // Call order fixes descriptor order: HID interface 0 first, then the association and interface
    // 1, then streaming interfaces 2 and 3.
    AddHidInterface(config, FactsFor(speed));
    AddControlInterface(config, FactsFor(speed), statusEndpoint);
    // With a rate endpoint the host paces the stream and the device follows it
    // (adaptive); otherwise the device clock leads and reports its rate back.
    if (sync == PlaybackSync::kRateOut) {
        // Adaptive data endpoint, with the OUT rate endpoint passed as this interface's sync
        // endpoint.
        AddStreamingInterface(config, speed, kPlaybackInterface, kPlaybackStreamingTerminalId,
                              kPlaybackDataEndpoint, kIsochronousAdaptive, kPlaybackRateEndpoint);
    } else {
        AddStreamingInterface(config, speed, kPlaybackInterface, kPlaybackStreamingTerminalId,
                              kPlaybackDataEndpoint, kIsochronousAsynchronous,
                              kPlaybackFeedbackEndpoint);
    }
    // Capture is asynchronous with no sync endpoint in both playback variants.
    AddStreamingInterface(config, speed, kCaptureInterface, kCaptureStreamingTerminalId,
                          kCaptureDataEndpoint, kIsochronousAsynchronous, std::nullopt);
    descriptors.configuration = config.Build();

    // The string table depends on neither speed nor product ID.
    descriptors.strings = Strings();
    return descriptors;
}

}  // namespace sim::default_device
