// Small audio functions for model tests: one AudioControl interface with a clock, a
// USB streaming input terminal and a speaker, and one AudioStreaming interface whose
// alternate settings a test describes. Interface numbers and the kinds of the other
// interfaces can be moved about to show how the model finds what it finds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/usb/usb_audio.h"
#include "sim/device/audio_device.h"
#include "sim/device/default_device.h"
#include "sim/device/descriptor_builder.h"

namespace model_test {

// Entity IDs in the AudioControl interface that AddControl builds. An alternate setting's
// terminalLink names one of them.
inline constexpr UCHAR kClockId = 9;
inline constexpr UCHAR kStreamingTerminalId = 1;
inline constexpr UCHAR kSpeakerId = 2;
// The line-in terminal is a line connector, which Terminal::TerminalType reads back as a
// microphone.
inline constexpr UCHAR kLineInId = 3;

// One alternate setting of the streaming interface (numbered from 1).
struct AlternateSpec {
    // The defaults make a Type I PCM setting with 16-bit samples in 2-byte subslots.
    UCHAR formatType = usb_audio::FORMAT_TYPE_I;
    ULONG bmFormats = usb_audio::PCM;
    UCHAR subslotBytes = 2;
    UCHAR bitResolution = 16;
    UCHAR terminalLink = kStreamingTerminalId;
    // The data endpoint; with `nineByteEndpoint` in the 9-byte form.
    UCHAR endpointAttributes =
        USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS;
    bool nineByteEndpoint = false;
    // Reaches the descriptor only in the 9-byte endpoint form.
    UCHAR synchAddress = 0;
    UCHAR dataInterval = 1;
    // wMaxPacketSize of the data endpoint; 0 gives room for 8 frames per packet.
    USHORT dataMaxPacket = 0;
    // Adds an isochronous feedback endpoint 0x81, with wMaxPacketSize 4 and bInterval 4, after the
    // data endpoint's descriptors.
    bool feedbackEndpoint = false;
};

// kNone leaves its number unused, so every later interface still takes its vector index as its
// number.
enum class InterfaceKind { kControl, kStreaming, kHid, kNone };

struct FunctionSpec {
    // Goes only into the AC header. Every interface descriptor still says IP_VERSION_02_00.
    USHORT bcdADC = usb_audio::ADC_VERSION_02_00;
    // The interfaces in number order, from 0.
    std::vector<InterfaceKind> interfaces = {InterfaceKind::kControl, InterfaceKind::kStreaming};
    // One spec by default, so the streaming interface has alternate settings 0 and 1.
    std::vector<AlternateSpec> alternates = {AlternateSpec{}};
};

inline void AddControl(sim::ConfigurationBuilder& config, UCHAR number, const FunctionSpec& spec) {
    using namespace usb_audio;
    // Every control interface holds the same entities: the clock, the streaming input terminal
    // timed by it, the speaker fed by that terminal, and a line-in terminal that no output
    // terminal uses.
    config
        .Interface({.bInterfaceNumber = number,
                    .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
                    .bInterfaceSubClass = AUDIOCONTROL,
                    .bInterfaceProtocol = IP_VERSION_02_00})
        .AcHeader({.bcdADC = spec.bcdADC, .bCategory = CATEGORY_CONVERTER})
        .ClockSource({.bClockID = kClockId,
                      .bmAttributes = CLOCK_TYPE_INTERNAL_PROGRAMMABLE,
                      .bmControls = ControlBits(CS_SAM_FREQ_CONTROL, CONTROL_PROGRAMMABLE)})
        .InputTerminal({.bTerminalID = kStreamingTerminalId,
                        .wTerminalType = USB_STREAMING,
                        .bCSourceID = kClockId,
                        .bNrChannels = 2,
                        .bmChannelConfig = CHANNEL_FRONT_LEFT | CHANNEL_FRONT_RIGHT})
        .OutputTerminal({.bTerminalID = kSpeakerId,
                         .wTerminalType = SPEAKER,
                         .bSourceID = kStreamingTerminalId,
                         .bCSourceID = kClockId})
        .InputTerminal({.bTerminalID = kLineInId,
                        .wTerminalType = LINE_CONNECTOR,
                        .bCSourceID = kClockId,
                        .bNrChannels = 2});
}

inline void AddStreaming(sim::ConfigurationBuilder& config, UCHAR number,
                         const std::vector<AlternateSpec>& alternates) {
    using namespace usb_audio;
    // Alternate setting 0 carries no class-specific descriptors and no endpoints. Each spec then
    // becomes the next setting, counting from 1.
    const USB_INTERFACE_DESCRIPTOR zero = {.bInterfaceNumber = number,
                                           .bInterfaceClass = USB_DEVICE_CLASS_AUDIO,
                                           .bInterfaceSubClass = AUDIOSTREAMING,
                                           .bInterfaceProtocol = IP_VERSION_02_00};
    config.Interface(zero);
    UCHAR alternate = 1;
    for (const AlternateSpec& a : alternates) {
        USB_INTERFACE_DESCRIPTOR setting = zero;
        setting.bAlternateSetting = alternate++;
        config.Interface(setting)
            .AsGeneral({.bTerminalLink = a.terminalLink,
                        .bFormatType = a.formatType,
                        .bmFormats = a.bmFormats,
                        .bNrChannels = 2,
                        .bmChannelConfig = CHANNEL_FRONT_LEFT | CHANNEL_FRONT_RIGHT})
            .FormatType({.bFormatType = a.formatType,
                         .bSubslotSize = a.subslotBytes,
                         .bBitResolution = a.bitResolution});
        // With the default 2-byte subslots this gives 8 * 2 * 2 * 2 = 64 bytes, and 3-byte
        // subslots give 96.
        const USHORT maxPacket = a.dataMaxPacket != 0
                                     ? a.dataMaxPacket
                                     : static_cast<USHORT>(8 * 2 * a.subslotBytes * 2);
        // Both forms put the data endpoint at OUT address 0x01.
        if (a.nineByteEndpoint) {
            config.AudioEndpoint({.bEndpointAddress = 0x01,
                                  .bmAttributes = a.endpointAttributes,
                                  .wMaxPacketSize = maxPacket,
                                  .bInterval = a.dataInterval,
                                  .bSynchAddress = a.synchAddress});
        } else {
            config.Endpoint({.bEndpointAddress = 0x01,
                             .bmAttributes = a.endpointAttributes,
                             .wMaxPacketSize = maxPacket,
                             .bInterval = a.dataInterval});
        }
        // The class-specific isochronous endpoint descriptor always follows the data endpoint and
        // comes before any feedback endpoint.
        config.AsIsochronousEndpoint({});
        if (a.feedbackEndpoint) {
            config.Endpoint({.bEndpointAddress = 0x81,
                             .bmAttributes = USB_ENDPOINT_TYPE_ISOCHRONOUS |
                                             USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT,
                             .wMaxPacketSize = 4,
                             .bInterval = 4});
        }
    }
}

inline void AddHid(sim::ConfigurationBuilder& config, UCHAR number) {
    // Class 3 is HID. This interface carries no audio descriptors.
    config.Interface({.bInterfaceNumber = number, .bInterfaceClass = 3}).Hid({});
}

// The default device's identity and strings around a configuration made from `spec`.
inline sim::DeviceDescriptors Descriptors(const FunctionSpec& spec) {
    sim::DeviceDescriptors descriptors =
        sim::default_device::Descriptors(platform::UsbSpeed::kHigh);
    // Bit 7 of bmAttributes is the one USB requires set in every configuration.
    sim::ConfigurationBuilder config({.bConfigurationValue = 1, .bmAttributes = 0x80});
    for (std::size_t i = 0; i < spec.interfaces.size(); ++i) {
        // The index becomes the interface number. Two kStreaming entries give two streaming
        // interfaces that share the same alternates.
        const auto number = static_cast<UCHAR>(i);
        switch (spec.interfaces[i]) {
            case InterfaceKind::kControl:
                AddControl(config, number, spec);
                break;
            case InterfaceKind::kStreaming:
                AddStreaming(config, number, spec.alternates);
                break;
            case InterfaceKind::kHid:
                AddHid(config, number);
                break;
            case InterfaceKind::kNone:
                break;
        }
    }
    descriptors.configuration = config.Build();
    return descriptors;
}

inline sim::AudioDeviceOptions Options(const FunctionSpec& spec) {
    sim::AudioDeviceOptions options;
    options.descriptors = Descriptors(spec);
    // Rates handed to the simulated device. The descriptors built above list none of them.
    options.ratesHz = {44100, 48000, 96000};
    return options;
}

}  // namespace model_test
