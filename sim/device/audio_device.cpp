/*
 * Implements the simulated device's firmware: each control transfer meets, in turn, the disconnect
 * window, the front panel's catch-up, the armed faults, then a dispatch to the standard requests,
 * the HID firmware, AudioControls or the endpoint sampling-frequency control. Isochronous and
 * interrupt packets are routed by the role their endpoint address holds in active_, a 32-slot
 * table rebuilt from alternates_ and index_ whenever the configuration or a selection changes. A
 * change of sampling frequency, from either AudioControls or the endpoint control, re-selects
 * every streaming interface so its converter restarts at the new rate. A speed command seen after
 * a HID request plans a leave and return; the PortReset after the return rebuilds descriptors,
 * index and controls for the new speed.
 */
#include "sim/device/audio_device.h"

#include <algorithm>

#include "platform/usb/usb_audio.h"
#include "platform/usb/usb_hid.h"
#include "sim/device/feedback_format.h"
#include "sim/device/hid_report_descriptor.h"
#include "sim/device/wav_writer.h"

namespace sim {
namespace {

using platform::ControlOutcome;
using platform::ControlReply;
using platform::IsoInResult;
using platform::IsoOutcome;

// Bit 7, used both as the direction bit of bmRequestType and as the IN bit of an endpoint address.
constexpr UCHAR kDirectionIn = 0x80;
constexpr USHORT kEndpointHalt = 0;  // feature selector ENDPOINT_HALT
// Device addresses are 7 bits, so SET_ADDRESS above this stalls.
constexpr UCHAR kMaxAddress = 127;
constexpr UCHAR kSelfPowered = 0x40;           // configuration bmAttributes bit
// Little-endian, as Endpoint both reads and writes it.
constexpr std::size_t kEndpointRateBytes = 3;  // endpoint sampling frequency, Hz

ControlReply Stall() {
    return {ControlOutcome::kStall, {}};
}
ControlReply Ack(std::vector<std::uint8_t> data = {}) {
    return {ControlOutcome::kAck, std::move(data)};
}
// The host never takes more than wLength bytes; a shorter answer is sent as is. An 18-byte device
// descriptor asked for with wLength 8 returns its first 8 bytes.
ControlReply Reply(std::vector<std::uint8_t> data, USHORT wLength) {
    if (data.size() > wLength) data.resize(wLength);
    return Ack(std::move(data));
}

// Bits 6..5 of bmRequestType: standard, class, vendor or reserved.
UCHAR RequestType(UCHAR bmRequestType) {
    return (bmRequestType >> 5) & 0x3;
}
// Bits 4..0: device, interface, endpoint or other.
UCHAR Recipient(UCHAR bmRequestType) {
    return bmRequestType & 0x1F;
}

bool IsIsochronous(const EndpointFacts& endpoint) {
    return (endpoint.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS;
}
bool IsFeedbackUsage(const EndpointFacts& endpoint) {
    return (endpoint.attributes & USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_MASK) ==
           USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT;
}
// Any isochronous usage other than explicit feedback counts as data.
bool IsDataEndpoint(const EndpointFacts& endpoint) {
    return IsIsochronous(endpoint) && !IsFeedbackUsage(endpoint);
}

// High speed has 125 µs microframes and full speed 1 ms frames.
std::uint32_t PacketsPerSecond(platform::UsbSpeed speed) {
    return speed == platform::UsbSpeed::kHigh ? 8000 : 1000;
}

// How far the host's rate may lie from the selected sampling frequency: 1 %, ten times
// the error of a poor crystal and a hundred times that of a good one, so every real
// host clock passes; what lies beyond is no clock but a wrong value: zero, a rate per
// microframe taken for one per millisecond (an eighth), or the other rate family
// (44.1 against 48 kHz, 8.8 % apart).
constexpr std::int64_t kHostRateToleranceInverse = 100;

// Worked at 48 kHz: 48 frames per ms in Q16 is 3145728, so stated is 3145728000, the same as
// selected, and off is 0. A 44.1 kHz rate gives stated 2890137600 and off 255590400, and 100 times
// that exceeds selected, so it is refused. The bound is off at most selected / 100, here 480 Hz.
// The int64 products cannot overflow for 32-bit inputs.
bool PlausibleHostRate(std::uint32_t framesPerMillisecondQ16, ULONG sampleRateHz) {
    // Both sides in 1/65536 frame per second.
    const std::int64_t stated = std::int64_t{framesPerMillisecondQ16} * 1000;
    const std::int64_t selected = std::int64_t{sampleRateHz} * 65536;
    const std::int64_t off = stated > selected ? stated - selected : selected - stated;
    // The stated > 0 test keeps a zero rate out even when the selected rate is itself zero.
    return stated > 0 && off * kHostRateToleranceInverse <= selected;
}

// Fills in the default device's descriptors and rate list for the speed, but only where the caller
// left them empty.
AudioDeviceOptions WithDefaults(AudioDeviceOptions options) {
    if (!options.descriptors)
        options.descriptors = default_device::Descriptors(
            options.speed, options.productId, options.sync, options.frontPanel.has_value());
    if (options.ratesHz.empty()) {
        const std::span<const ULONG> rates = default_device::SampleRatesHz(options.speed);
        options.ratesHz.assign(rates.begin(), rates.end());
    }
    return options;
}

}  // namespace

AudioDevice::AudioDevice(platform::UsbSpeed speed, std::int32_t driftPpm, USHORT productId)
    : AudioDevice(
          AudioDeviceOptions{.speed = speed, .driftPpm = driftPpm, .productId = productId}) {}

AudioDevice::AudioDevice(AudioDeviceOptions options)
    // The options are copied into WithDefaults, so the flags still see what was given.
    : AudioDevice(WithDefaults(options), !options.descriptors.has_value(),
                  options.ratesHz.empty()) {}

// WithDefaults has filled descriptors, so the dereference holds. index_ is built from descriptors_
// and controls_ from index_, which the header's member order allows.
AudioDevice::AudioDevice(AudioDeviceOptions options, bool defaultDescriptors, bool defaultRates)
    : speed_(options.speed),
      driftPpm_(options.driftPpm),
      productId_(options.productId),
      sync_(options.sync),
      defaultDescriptors_(defaultDescriptors),
      defaultRates_(defaultRates),
      descriptors_(std::move(*options.descriptors)),
      index_(IndexConfiguration(descriptors_.configuration)),
      controls_(index_, std::move(options.ratesHz)),
      captureSignal_(options.captureSignal),
      hid_(options.speed, options.headphoneOhms),
      panel_(options.frontPanel
                 ? std::optional<FrontPanel>(std::in_place, std::move(*options.frontPanel),
                                             default_device::kPlaybackFeatureUnitId)
                 : std::nullopt),
      dac_(options.keptPlayedFrames, std::move(options.playedFrames)) {}

// The device is absent while the fault plan says so, and also within the speed-change window
// [leaveAt_, backAt_).
bool AudioDevice::IsConnected(platform::VirtualTime now) const {
    return faults_.Connected(now) && !(leaveAt_ <= now && now < backAt_);
}

// The earliest of the planned disconnect and the two speed-change edges that lie strictly after
// now, or kNever when none does.
platform::VirtualTime AudioDevice::NextConnectionChange(platform::VirtualTime now) const {
    platform::VirtualTime next = platform::kNever;
    for (const platform::VirtualTime change : {faults_.DisconnectTime(), leaveAt_, backAt_})
        if (change > now) next = std::min(next, change);
    return next;
}

// A reset after backAt_ completes a speed change. The device takes the speed the firmware now
// reports, and rebuilds what was made from defaults for that speed; a test's own descriptors or
// rates are kept.
void AudioDevice::PortReset(platform::VirtualTime now) {
    if (backAt_ <= now) {
        // Back on the bus after a speed command: the device is the other-speed device now.
        speed_ = hid_.SpeedMode();
        if (defaultDescriptors_)
            descriptors_ =
                default_device::Descriptors(speed_, productId_, sync_, panel_.has_value());
        index_ = IndexConfiguration(descriptors_.configuration);
        // active_ holds pointers into index_, so it is rebuilt as soon as index_ is replaced.
        IndexActiveEndpoints();
        std::vector<ULONG> rates = controls_.RatesHz();
        if (defaultRates_) {
            const std::span<const ULONG> speedRates = default_device::SampleRatesHz(speed_);
            rates.assign(speedRates.begin(), speedRates.end());
        }
        // A fresh AudioControls returns every control to its initial value and the sampling
        // frequency to the first rate of the list.
        controls_ = AudioControls(index_, std::move(rates));
        // Clearing both ends the absence window and lets FollowSpeedMode plan a later change.
        leaveAt_ = backAt_ = platform::kNever;
    }
    // Counted for every reset, whether or not it completes a speed change.
    ++portResets_;
    address_ = 0;
    Deconfigure();
    hid_.BusReset();
}

// Does nothing while the firmware's speed matches or a change is already planned, so a repeated
// command does not push the times back. A command at 10 ms leaves at 15 ms and returns at 215 ms.
void AudioDevice::FollowSpeedMode(platform::VirtualTime now) {
    if (hid_.SpeedMode() == speed_ || leaveAt_ != platform::kNever) return;
    leaveAt_ = now + kSpeedChangeLeaveDelay;
    backAt_ = leaveAt_ + kSpeedChangeAbsence;
}

// Per channel: DoP at 176400 Hz gives 2822400, and native DSD at 88200 Hz gives the same. Every
// mode other than PCM and DoP is counted at 32 bits.
ULONG AudioDevice::DsdBitRateHz() const {
    switch (hid_.Mode()) {
        case DacMode::kPcm:
            return 0;
        case DacMode::kDop:
            return controls_.SampleRateHz() * 16;
        default:
            return controls_.SampleRateHz() * 32;
    }
}

// wIndex must equal the interface number exactly, so a nonzero high byte fails.
bool AudioDevice::IsHidRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const {
    return index_.hid && Recipient(setup.bmRequestType) == BMREQUEST_TO_INTERFACE &&
           setup.wIndex == index_.hid->interfaceNumber;
}

// The low byte of wValue is the descriptor index; only 0 is served. The HID descriptor stalls when
// the configuration carries none, and the report descriptor comes from the fixed table.
ControlReply AudioDevice::GetHidDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const {
    if (!IsHidRequest(setup) || (setup.wValue & 0xFF) != 0) return Stall();
    switch (setup.wValue >> 8) {
        case HID_HID_DESCRIPTOR_TYPE:
            if (index_.hid->hidDescriptor.empty()) return Stall();
            return Reply(index_.hid->hidDescriptor, setup.wLength);
        case HID_REPORT_DESCRIPTOR_TYPE:
            return Reply({std::begin(kHidReportDescriptor), std::end(kHidReportDescriptor)},
                         setup.wLength);
        default:
            return Stall();
    }
}

// Counted before any check, so polls that fail count too. The panel's status endpoint is matched
// before the HID endpoint.
platform::InterruptInResult AudioDevice::InterruptIn(std::uint8_t endpointAddress,
                                                     std::span<std::uint8_t> buffer,
                                                     platform::VirtualTime now) {
    ++interruptPolls_;
    if (!IsConnected(now) || configuration_ == 0) return {platform::InterruptOutcome::kError, 0};
    if (panel_ && endpointAddress == default_device::kStatusEndpoint)
        return panel_->Poll(controls_, buffer, now);
    if (!index_.hid || index_.hid->inEndpoint != endpointAddress)
        return {platform::InterruptOutcome::kError, 0};
    return hid_.Poll(buffer, now);
}

// kNever when nothing is configured or no interrupt source sits at this address.
platform::VirtualTime AudioDevice::InterruptReadyAt(std::uint8_t endpointAddress,
                                                    platform::VirtualTime now) const {
    if (configuration_ == 0) return platform::kNever;
    if (panel_ && endpointAddress == default_device::kStatusEndpoint) return panel_->ReadyAt(now);
    if (!index_.hid || index_.hid->inEndpoint != endpointAddress) return platform::kNever;
    return hid_.AnswerReadyAt(now);
}

// 0x8000 on the wire reads back as -32768, silence. Mute is read on channel 0 only. A volume of
// -2560 (-10 dB) with 3 dB of firmware attenuation gives -13 dB.
std::optional<double> AudioDevice::OutputLevelDb(UCHAR channel) const {
    constexpr UCHAR kUnit = default_device::kPlaybackFeatureUnitId;
    constexpr std::int32_t kWireSilence = -32768;
    const std::int32_t volume =
        controls_.FeatureValue(kUnit, usb_audio::FU_VOLUME_CONTROL, channel);
    if (controls_.FeatureValue(kUnit, usb_audio::FU_MUTE_CONTROL, 0) != 0 ||
        volume == kWireSilence || hid_.OutputSilent()) {
        return std::nullopt;
    }
    return volume / 256.0 - hid_.OutputAttenuationDb();
}

// Interfaces missing from alternates_, all of them while unconfigured, read 0.
UCHAR AudioDevice::AlternateSetting(UCHAR interfaceNumber) const {
    const auto found = alternates_.find(interfaceNumber);
    return found == alternates_.end() ? 0 : found->second;
}

// Order matters: a disconnected device gives no answer before faults are consulted, and armed
// faults take precedence over every real handler.
ControlReply AudioDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                  std::span<const std::uint8_t> outData,
                                  platform::VirtualTime now) {
    if (!IsConnected(now)) return {ControlOutcome::kNoAnswer, {}};
    // What the user did on the panel meanwhile is what a request finds.
    if (panel_) panel_->CatchUp(controls_, now);
    switch (faults_.ForRequest(setup)) {
        case RequestFault::kStall:
            return Stall();
        case RequestFault::kNoAnswer:
            return {ControlOutcome::kNoAnswer, {}};
        case RequestFault::kReply: {
            // A kReply fault is taken to have a stored reply, cut to wLength like any other.
            const std::vector<std::uint8_t>& reply = *faults_.ReplyFor(setup);
            const std::size_t length = std::min<std::size_t>(reply.size(), setup.wLength);
            return {ControlOutcome::kAck, {reply.begin(), reply.begin() + length}};
        }
        case RequestFault::kNone:
            break;
    }
    const UCHAR type = RequestType(setup.bmRequestType);
    const UCHAR recipient = Recipient(setup.bmRequestType);
    if (type == BMREQUEST_STANDARD) return Standard(setup, outData, now);
    // Vendor and reserved types stall, as do class requests before SET_CONFIGURATION.
    if (type != BMREQUEST_CLASS || configuration_ == 0) return Stall();
    // Tested before the generic interface recipient, so requests to the HID interface never reach
    // AudioControls.
    if (IsHidRequest(setup)) {
        ControlReply reply = hid_.Handle(setup, outData, now);
        // A SET_REPORT may have carried the speed command; the reply is still returned, as the
        // firmware acknowledges before leaving.
        FollowSpeedMode(now);
        return reply;
    }
    if (recipient == BMREQUEST_TO_INTERFACE) {
        // AudioControls has no link to the converters, so a clock SET_CUR is noticed here by
        // comparing the rate before and after.
        const ULONG rateBefore = controls_.SampleRateHz();
        ControlReply reply = controls_.Handle(setup, outData);
        if (controls_.SampleRateHz() != rateBefore) RestartStreamsAtNewRate(now);
        return reply;
    }
    if (recipient == BMREQUEST_TO_ENDPOINT) return Endpoint(setup, outData, now);
    return Stall();
}

ControlReply AudioDevice::Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   platform::VirtualTime now) {
    const auto low = [](USHORT word) { return static_cast<UCHAR>(word & 0xFF); };
    // The key includes bmRequestType, so direction and recipient must match too: GET_DESCRIPTOR to
    // an interface (0x81) reaches the HID descriptors, while any unlisted combination stalls.
    switch ((setup.bmRequestType << 8) | setup.bRequest) {
        case (0x80 << 8) | USB_REQUEST_GET_DESCRIPTOR:
            return GetDescriptor(setup);
        case (0x81 << 8) | USB_REQUEST_GET_DESCRIPTOR:
            return GetHidDescriptor(setup);
        case (0x00 << 8) | USB_REQUEST_SET_ADDRESS:
            if (setup.wValue > kMaxAddress) return Stall();
            address_ = low(setup.wValue);
            return Ack();
        case (0x00 << 8) | USB_REQUEST_SET_CONFIGURATION:
            // wValue 0 returns the device to the addressed state.
            if (setup.wValue == 0) {
                Deconfigure();
                return Ack();
            }
            if (setup.wValue != index_.configurationValue) return Stall();
            // Configuring again resets every interface to its first setting.
            Deconfigure();
            configuration_ = index_.configurationValue;
            // Every interface starts at setting 0. No stream starts here even if setting 0 has a
            // format; only SET_INTERFACE starts streams.
            for (const AlternateFacts& alternate : index_.alternates)
                alternates_.emplace(alternate.interfaceNumber, 0);
            IndexActiveEndpoints();
            return Ack();
        case (0x80 << 8) | USB_REQUEST_GET_CONFIGURATION:
            return Reply({configuration_}, setup.wLength);
        case (0x01 << 8) | USB_REQUEST_SET_INTERFACE:
            // wValue or wIndex above 0xFF would be cut by low(), so they stall instead.
            if (configuration_ == 0 || setup.wValue > 0xFF || setup.wIndex > 0xFF ||
                index_.Find(low(setup.wIndex), low(setup.wValue)) == nullptr)
                return Stall();
            SelectAlternate(low(setup.wIndex), low(setup.wValue), now);
            return Ack();
        case (0x81 << 8) | USB_REQUEST_GET_INTERFACE:
            if (configuration_ == 0 || setup.wIndex > 0xFF ||
                !index_.HasInterface(low(setup.wIndex)))
                return Stall();
            return Reply({AlternateSetting(low(setup.wIndex))}, setup.wLength);
        case (0x80 << 8) | USB_REQUEST_GET_STATUS: {
            // Bit 0 reports self-powered from bit 6 of the configuration's bmAttributes; remote
            // wakeup reads 0.
            const UCHAR selfPowered = (index_.attributes & kSelfPowered) != 0 ? 1 : 0;
            return Reply({selfPowered, 0}, setup.wLength);
        }
        case (0x81 << 8) | USB_REQUEST_GET_STATUS:
            if (configuration_ == 0 || !index_.HasInterface(low(setup.wIndex))) return Stall();
            return Reply({0, 0}, setup.wLength);
        case (0x82 << 8) | USB_REQUEST_GET_STATUS:
            // Isochronous endpoints never halt; endpoint 0 answers in any state.
            if ((setup.wIndex & 0x7F) != 0 &&
                (configuration_ == 0 || !index_.HasEndpoint(low(setup.wIndex))))
                return Stall();
            return Reply({0, 0}, setup.wLength);
        // Only ENDPOINT_HALT to an endpoint is accepted. It is acknowledged without changing
        // state, since nothing here halts.
        case (0x02 << 8) | USB_REQUEST_CLEAR_FEATURE:
            if (setup.wValue != kEndpointHalt ||
                ((setup.wIndex & 0x7F) != 0 &&
                 (configuration_ == 0 || !index_.HasEndpoint(low(setup.wIndex)))))
                return Stall();
            return Ack();
        default:
            return Stall();
    }
}

ControlReply AudioDevice::GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const {
    const auto type = static_cast<UCHAR>(setup.wValue >> 8);
    const auto index = static_cast<UCHAR>(setup.wValue & 0xFF);
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            if (index != 0) return Stall();
            return Reply(descriptors_.device, setup.wLength);
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            if (index != 0)  // one configuration
                return Stall();
            return Reply(descriptors_.configuration, setup.wLength);
        case USB_STRING_DESCRIPTOR_TYPE: {
            std::optional<std::vector<std::uint8_t>> string =
                descriptors_.strings.Descriptor(index, setup.wIndex);
            // A language the device does not list gets the string in its first one,
            // as simple firmware does that never looks at wIndex.
            const std::vector<USHORT>& languages = descriptors_.strings.Languages();
            // Index 0 is the language list itself, so it is not remapped. With strings only in
            // 0x0409, a request for 0x0407 gets the 0x0409 text.
            if (!string && index != 0 && !languages.empty() &&
                std::find(languages.begin(), languages.end(), setup.wIndex) == languages.end())
                string = descriptors_.strings.Descriptor(index, languages.front());
            if (!string) return Stall();
            return Reply(std::move(*string), setup.wLength);
        }
        default:
            // Full-speed-only answers: no device qualifier, no other-speed configuration.
            return Stall();
    }
}

ControlReply AudioDevice::Endpoint(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   platform::VirtualTime now) {
    // The sampling-frequency control of an isochronous data endpoint: 3 bytes, Hz.
    const auto address = static_cast<UCHAR>(setup.wIndex & 0xFF);
    // Every alternate setting is searched, not only the selected ones, so the control answers for
    // an endpoint whose setting is not in use.
    bool dataEndpoint = false;
    for (const AlternateFacts& alternate : index_.alternates)
        if (const EndpointFacts* endpoint = index_.FindEndpoint(alternate, address))
            dataEndpoint = dataEndpoint || IsDataEndpoint(*endpoint);
    // The selector sits in the high byte of wValue and the low byte must be 0.
    if (!dataEndpoint || setup.wIndex > 0xFF ||
        setup.wValue != (USHORT{usb_audio::EP_SAMPLING_FREQ_CONTROL} << 8))
        return Stall();
    if ((setup.bmRequestType & kDirectionIn) != 0) {
        if (setup.bRequest != usb_audio::GET_CUR && setup.bRequest != usb_audio::CUR)
            return Stall();
        const ULONG rate = controls_.SampleRateHz();
        // 48000 Hz is 0x00BB80 and goes out as 80 BB 00.
        return Reply({static_cast<std::uint8_t>(rate), static_cast<std::uint8_t>(rate >> 8),
                      static_cast<std::uint8_t>(rate >> 16)},
                     setup.wLength);
    }
    // Fewer than 3 bytes stall; any bytes beyond the third are ignored.
    if (setup.bRequest != usb_audio::SET_CUR || outData.size() < kEndpointRateBytes) return Stall();
    const ULONG rate = outData[0] | (ULONG{outData[1]} << 8) | (ULONG{outData[2]} << 16);
    // An unsupported rate stalls and leaves the current one in place.
    if (!controls_.SupportsRate(rate)) return Stall();
    // Writing the current rate again restarts nothing, so the FIFO keeps what it holds.
    if (rate != controls_.SampleRateHz()) {
        controls_.SetSampleRateHz(rate);
        RestartStreamsAtNewRate(now);
    }
    return Ack();
}

// Clearing alternates_ before reindexing leaves every slot of active_ without a role.
void AudioDevice::Deconfigure() {
    configuration_ = 0;
    hostRateQ16_ = 0;
    alternates_.clear();
    IndexActiveEndpoints();
    dac_.Stop();
    adc_.Stop();
    playbackInterface_.reset();
    captureInterface_.reset();
}

// Callers have checked that the setting exists, so the Find below is dereferenced. active_ is
// rebuilt before the streams start, so packets see the new roles. A setting without a format
// leaves the converter stopped.
void AudioDevice::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting,
                                  platform::VirtualTime now) {
    alternates_[interfaceNumber] = alternateSetting;
    IndexActiveEndpoints();
    if (playbackInterface_ == interfaceNumber) {
        dac_.Stop();
        playbackInterface_.reset();
    }
    if (captureInterface_ == interfaceNumber) {
        adc_.Stop();
        captureInterface_.reset();
    }
    StartStreams(*index_.Find(interfaceNumber, alternateSetting), now);
}

// Feedback endpoints are skipped. Each data endpoint starts the DAC (OUT) or ADC (IN) at the
// current rate and drift, and records which interface streams.
void AudioDevice::StartStreams(const AlternateFacts& alternate, platform::VirtualTime now) {
    if (!alternate.format) return;
    for (const EndpointFacts& endpoint : alternate.endpoints) {
        if (!IsDataEndpoint(endpoint)) continue;
        if (USB_ENDPOINT_DIRECTION_OUT(endpoint.address)) {
            dac_.Configure(*alternate.format, controls_.SampleRateHz(), driftPpm_,
                           PacketsPerSecond(speed_), now);
            // The host's clock has not changed with the setting: its rate still holds.
            if (hostRateQ16_ != 0) dac_.FollowHostRate(hostRateQ16_, now);
            playbackInterface_ = alternate.interfaceNumber;
        } else {
            adc_.Configure(*alternate.format, controls_.SampleRateHz(), driftPpm_, captureSignal_,
                           now);
            captureInterface_ = alternate.interfaceNumber;
        }
    }
}

void AudioDevice::RestartStreamsAtNewRate(platform::VirtualTime now) {
    // The converters are re-clocked: what the FIFO held at the old rate is dropped, and
    // the host's rate for the old one no longer applies.
    hostRateQ16_ = 0;
    // The list holds copies, so SelectAlternate resetting the members does not disturb the loop.
    // Re-selecting the current setting stops and restarts each converter.
    for (const std::optional<UCHAR>& interfaceNumber : {playbackInterface_, captureInterface_})
        if (interfaceNumber)
            SelectAlternate(*interfaceNumber, AlternateSetting(*interfaceNumber), now);
}

// 0x81 maps to 1 | 0x10 = 17 and 0x02 to 2; bits 4..6 are dropped.
std::size_t AudioDevice::ActiveSlot(UCHAR endpointAddress) {
    return (endpointAddress & 0x0F) | (USB_ENDPOINT_DIRECTION_IN(endpointAddress) ? 0x10 : 0);
}

// Covers all 16 numbers in both directions, the 32 slots of active_.
void AudioDevice::IndexActiveEndpoints() {
    for (UCHAR number = 0; number < 0x10; ++number) {
        for (UCHAR direction : {UCHAR{0}, kDirectionIn}) {
            const UCHAR address = number | direction;
            active_[ActiveSlot(address)] = SearchActive(address);
        }
    }
}

AudioDevice::ActiveEndpoint AudioDevice::FindActive(UCHAR endpointAddress) const {
    const ActiveEndpoint& active = active_[ActiveSlot(endpointAddress)];
    // An address with reserved bits set is no endpoint's, though its slot may be.
    if (active.facts == nullptr || active.facts->address != endpointAddress) return {};
    return active;
}

// The first selected setting holding the address decides. Non-isochronous endpoints, such as the
// HID interrupt endpoint, get no role. A feedback-usage IN endpoint is the feedback source, and an
// OUT one carries the host's rate.
AudioDevice::ActiveEndpoint AudioDevice::SearchActive(UCHAR endpointAddress) const {
    for (const auto& [interfaceNumber, alternateSetting] : alternates_) {
        const AlternateFacts* alternate = index_.Find(interfaceNumber, alternateSetting);
        const EndpointFacts* endpoint =
            alternate ? index_.FindEndpoint(*alternate, endpointAddress) : nullptr;
        if (endpoint == nullptr || !IsIsochronous(*endpoint)) continue;
        const bool in = USB_ENDPOINT_DIRECTION_IN(endpointAddress);
        if (IsFeedbackUsage(*endpoint)) return {in ? Role::kFeedback : Role::kHostRate, endpoint};
        return {in ? Role::kCaptureData : Role::kPlaybackData, endpoint};
    }
    return {};
}

IsoOutcome AudioDevice::IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                               platform::VirtualTime now) {
    if (!IsConnected(now)) return IsoOutcome::kError;
    const ActiveEndpoint active = FindActive(endpointAddress);
    if (active.role != Role::kPlaybackData && active.role != Role::kHostRate) {
        ++inactivePackets_;  // nobody listens; an OUT packet has no handshake to fail
        return IsoOutcome::kOk;
    }
    // A damaged packet is lost, but the DAC still runs on to now, as it would without the data.
    if (faults_.DamageNext(endpointAddress)) {
        dac_.Advance(now);
        return IsoOutcome::kError;
    }
    if (active.role == Role::kPlaybackData) {
        dac_.Receive(packet, now);
    } else {
        TakeHostRate(packet, now);
    }
    return IsoOutcome::kOk;
}

void AudioDevice::TakeHostRate(std::span<const std::uint8_t> packet, platform::VirtualTime now) {
    // The host states its rate in frames per millisecond at both speeds, in the wire
    // format of the speed (see feedback_format.h). Anything else is ignored: the DAC
    // keeps the clock it has.
    if (packet.size() != SyncRateBytes(speed_)) {
        ++hostRatePacketsIgnored_;
        return;
    }
    const std::uint32_t framesPerMillisecondQ16 = DecodeSyncRate(speed_, packet);
    if (!PlausibleHostRate(framesPerMillisecondQ16, controls_.SampleRateHz())) {
        ++hostRatePacketsIgnored_;
        return;
    }
    // Kept so that StartStreams reapplies it after a re-selection, until a rate change or
    // Deconfigure clears it.
    hostRateQ16_ = framesPerMillisecondQ16;
    ++hostRatePackets_;
    dac_.FollowHostRate(framesPerMillisecondQ16, now);
}

IsoInResult AudioDevice::IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                               platform::VirtualTime now) {
    if (!IsConnected(now)) return {IsoOutcome::kError, 0};
    const ActiveEndpoint active = FindActive(endpointAddress);
    if (active.role != Role::kFeedback && active.role != Role::kCaptureData) {
        ++inactivePackets_;  // no answer from the device: the transaction fails
        return {IsoOutcome::kError, 0};
    }
    const bool damaged = faults_.DamageNext(endpointAddress);
    if (active.role == Role::kFeedback) {
        // A damaged or too-short feedback request fails, but the DAC still catches up to now.
        if (damaged || buffer.size() < SyncRateBytes(speed_)) {
            dac_.Advance(now);
            return {IsoOutcome::kError, 0};
        }
        EncodeSyncRate(speed_, dac_.Feedback(now), buffer);
        return {IsoOutcome::kOk, SyncRateBytes(speed_)};
    }
    // Capped at the endpoint's wMaxPacketSize as well as the buffer.
    const std::size_t limit = std::min<std::size_t>(buffer.size(), active.facts->maxPacketBytes);
    // The ADC gives its samples even for a damaged packet, so they are lost as on a real wire.
    const std::size_t bytes = adc_.Take(buffer.first(limit), now);
    if (damaged) return {IsoOutcome::kError, 0};  // sent, but lost on the wire
    return {IsoOutcome::kOk, bytes};
}

// Bits per sample come from the subslot: a 4-byte subslot is written as 32 bits. Nothing is
// written when no frames were kept.
bool AudioDevice::WritePlayedWav(const std::string& path) const {
    const StreamFormat& format = dac_.Format();
    if (dac_.KeptFrames().empty()) return false;
    return WriteWavFile(path,
                        {.channels = static_cast<std::uint16_t>(format.channels),
                         .rateHz = dac_.RateHz(),
                         .bitsPerSample = static_cast<std::uint16_t>(8 * format.subslotBytes)},
                        dac_.KeptFrames());
}

}  // namespace sim
