// The simulated device as the host controller sees it: one USB audio device on the far
// end of the wire, answering control transfers on endpoint 0 and exchanging
// isochronous packets frame by frame.
//
// It is made from a bus speed, its crystal's error in ppm and its descriptors (the
// default device's, or a variant a test builds). From the descriptors it learns its
// interfaces, alternate settings, endpoints, sample formats and AudioControl entities,
// so a variant changes its behaviour with it. Its firmware:
//   - answers the standard requests (descriptors, configuration, interfaces, status,
//     endpoint halt) through one dispatch whose default is a stall;
//   - answers the audio class requests of its entities (AudioControls) and the
//     sampling-frequency control of its data endpoints, which is where it takes its
//     streaming rate from;
//   - runs a DAC behind the playback data endpoint with explicit feedback, and an ADC
//     behind the capture data endpoint, both on one clock: the rate * (1 + ppm / 1e6);
//   - in the rate-endpoint variant, lets the host pace the DAC instead: a valid rate
//     packet on the OUT synchronisation endpoint sets the rate the DAC drains its FIFO
//     at (see TakeHostRate), until the sampling frequency changes or the device is
//     configured again; before the first one the DAC runs on its crystal;
//   - runs the vendor HID firmware behind its HID interface (hid_firmware.h): output
//     reports by SET_REPORT, answers on the interrupt IN endpoint, the report
//     descriptor on request; the firmware's DSD and DoP modes switch what the DAC plays,
//     and its speed command makes the device leave the bus kSpeedChangeLeaveDelay later
//     and attach again kSpeedChangeAbsence after that, to enumerate at the other speed
//     once the hub resets its port (PortReset), with that speed's descriptors and rates;
//   - obeys the faults a test arms in Faults().
//
// Single-threaded and deterministic: time is only what the caller passes as `now`, and
// the converters catch up to it at each call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/bus_device.h"
#include "sim/device/audio_controls.h"
#include "sim/device/capture_adc.h"
#include "sim/device/configuration_index.h"
#include "sim/device/default_device.h"
#include "sim/device/descriptor_builder.h"
#include "sim/device/fault_plan.h"
#include "sim/device/front_panel.h"
#include "sim/device/hid_firmware.h"
#include "sim/device/playback_dac.h"
#include "sim/device/signal_source.h"

namespace sim {

struct AudioDeviceOptions {
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    std::int32_t driftPpm = 0;  // the device clock against the bus's
    USHORT productId = default_device::kProductId;
    default_device::PlaybackSync sync = default_device::PlaybackSync::kFeedbackIn;
    // Replaces the default device's descriptors (productId and sync then do nothing).
    std::optional<DeviceDescriptors> descriptors;
    // The rates the clock offers; the default device's list for the speed when empty.
    std::vector<ULONG> ratesHz;
    SignalSpec captureSignal;
    // How many played frames are kept as bytes (for a WAV file or a byte comparison);
    // the digest covers all of them. 0 for long runs.
    std::size_t keptPlayedFrames = std::size_t{1} << 20;
    // The load on the headphone jack, in ohms; nullopt when nothing is plugged in.
    std::optional<std::uint32_t> headphoneOhms = 32;
    // Given every played frame as it is played, in runs of whole frames (a file written
    // as the run goes); none when empty.
    PlayedFramesSink playedFrames;
    // The front-panel variant: the default descriptors gain the AudioControl status
    // interrupt endpoint, and the knob and button act as planned.
    std::optional<FrontPanelPlan> frontPanel;
};

class AudioDevice : public platform::UsbBusDevice {
  public:
    // The firmware acknowledges the speed command before it drops off the bus; the bus
    // then sees no device for a while before the new one attaches.
    static constexpr platform::VirtualTime kSpeedChangeLeaveDelay = 5 * platform::kMillisecond;
    static constexpr platform::VirtualTime kSpeedChangeAbsence = 200 * platform::kMillisecond;

    AudioDevice(platform::UsbSpeed speed, std::int32_t driftPpm,
                USHORT productId = default_device::kProductId);
    explicit AudioDevice(AudioDeviceOptions options);
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // platform::UsbBusDevice
    platform::UsbSpeed Speed() const override { return speed_; }
    bool IsConnected(platform::VirtualTime now) const override;
    platform::ControlReply Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::span<const std::uint8_t> outData,
                                   platform::VirtualTime now) override;
    platform::IsoOutcome IsoOut(std::uint8_t endpointAddress, std::span<const std::uint8_t> packet,
                                platform::VirtualTime now) override;
    platform::IsoInResult IsoIn(std::uint8_t endpointAddress, std::span<std::uint8_t> buffer,
                                platform::VirtualTime now) override;
    platform::InterruptInResult InterruptIn(std::uint8_t endpointAddress,
                                            std::span<std::uint8_t> buffer,
                                            platform::VirtualTime now) override;
    platform::VirtualTime InterruptReadyAt(std::uint8_t endpointAddress,
                                           platform::VirtualTime now) const override;
    platform::VirtualTime NextConnectionChange(platform::VirtualTime now) const override;
    void PortReset(platform::VirtualTime now) override;

    // Fault injection.
    FaultPlan& Faults() { return faults_; }
    void Disconnect(platform::VirtualTime now) { faults_.DisconnectAt(now); }

    // State, for tests.
    UCHAR Address() const { return address_; }
    UCHAR Configuration() const { return configuration_; }
    // The alternate setting of `interfaceNumber` (0 also when unconfigured).
    UCHAR AlternateSetting(UCHAR interfaceNumber) const;
    ULONG SampleRateHz() const { return controls_.SampleRateHz(); }
    const AudioControls& Controls() const { return controls_; }
    const PlaybackDac& Dac() const { return dac_; }
    const CaptureAdc& Adc() const { return adc_; }
    // The analogue stage after the DAC: the level of output `channel` (1 or 2) in dB
    // below full scale, as the playback feature unit's volume and the firmware's DAC
    // level set it; nullopt while it is silent (muted, volume at silence, or the
    // firmware's silence). The samples the DAC records are the digital stream as
    // received: this stage does not touch them.
    std::optional<double> OutputLevelDb(UCHAR channel) const;
    // The front panel, or null for a device without one.
    const FrontPanel* Panel() const { return panel_ ? &*panel_ : nullptr; }
    HidFirmware& Firmware() { return hid_; }
    const HidFirmware& Firmware() const { return hid_; }
    // What the DAC plays the stream as, and the DSD bit rate per channel that makes (0
    // for PCM): a native DSD 32-bit sample carries 32 bits, a DoP one 16.
    DacMode PlaybackMode() const { return hid_.Mode(); }
    ULONG DsdBitRateHz() const;
    // When the device, having taken a speed command, leaves the bus and is back;
    // kNever when it is not changing speed.
    platform::VirtualTime SpeedChangeLeavesAt() const { return leaveAt_; }
    platform::VirtualTime SpeedChangeBackAt() const { return backAt_; }
    std::uint64_t PortResets() const { return portResets_; }
    // Interrupt IN transactions the host has made, answered or not.
    std::uint64_t InterruptPolls() const { return interruptPolls_; }
    // Catches the DAC up to `now` (what it would have played by then).
    void AdvanceTo(platform::VirtualTime now) { dac_.Advance(now); }
    // The host's rate the DAC follows, Q16.16 frames per millisecond (0: none yet), how
    // many rate packets were taken, and how many were ignored as malformed or implausible.
    std::uint32_t HostRateQ16() const { return hostRateQ16_; }
    std::uint64_t HostRatePackets() const { return hostRatePackets_; }
    std::uint64_t HostRatePacketsIgnored() const { return hostRatePacketsIgnored_; }
    // Packets sent to or asked from an endpoint no selected alternate setting has.
    std::uint64_t PacketsToInactiveEndpoints() const { return inactivePackets_; }

    // The kept played frames as a WAV file; false when nothing was played or the file
    // cannot be written.
    [[nodiscard]] bool WritePlayedWav(const std::string& path) const;

  private:
    // Builds from options whose defaults are already filled in; the flags say which of
    // them were defaults.
    AudioDevice(AudioDeviceOptions options, bool defaultDescriptors, bool defaultRates);

    // What an endpoint of a selected alternate setting does.
    enum class Role { kNone, kPlaybackData, kFeedback, kHostRate, kCaptureData };
    struct ActiveEndpoint {
        Role role = Role::kNone;
        const EndpointFacts* facts = nullptr;
    };

    platform::ControlReply Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                    std::span<const std::uint8_t> outData,
                                    platform::VirtualTime now);
    platform::ControlReply GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;
    platform::ControlReply GetHidDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;
    bool IsHidRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) const;
    // Plans leaving the bus after a speed command that asks for another speed.
    void FollowSpeedMode(platform::VirtualTime now);
    platform::ControlReply Endpoint(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                    std::span<const std::uint8_t> outData,
                                    platform::VirtualTime now);
    void SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting, platform::VirtualTime now);
    void StartStreams(const AlternateFacts& alternate, platform::VirtualTime now);
    void RestartStreamsAtNewRate(platform::VirtualTime now);
    // One packet of the OUT synchronisation endpoint.
    void TakeHostRate(std::span<const std::uint8_t> packet, platform::VirtualTime now);
    void Deconfigure();
    // The role `endpointAddress` plays in the selected settings, from active_.
    ActiveEndpoint FindActive(UCHAR endpointAddress) const;
    // The same, searched for through the selected settings.
    ActiveEndpoint SearchActive(UCHAR endpointAddress) const;
    // Rebuilds active_; called whenever a selection or the configuration changes.
    void IndexActiveEndpoints();
    static std::size_t ActiveSlot(UCHAR endpointAddress);  // number, plus 16 for IN

    platform::UsbSpeed speed_;
    std::int32_t driftPpm_;
    // What the descriptors and rates were made from, to make them again at a new speed;
    // a test's own descriptors or rates stay as given.
    USHORT productId_;
    default_device::PlaybackSync sync_;
    bool defaultDescriptors_;
    bool defaultRates_;
    DeviceDescriptors descriptors_;
    ConfigurationIndex index_;
    AudioControls controls_;
    SignalSpec captureSignal_;
    FaultPlan faults_;
    HidFirmware hid_;
    std::optional<FrontPanel> panel_;
    platform::VirtualTime leaveAt_ = platform::kNever;
    platform::VirtualTime backAt_ = platform::kNever;
    std::uint64_t portResets_ = 0;
    std::uint64_t interruptPolls_ = 0;

    UCHAR address_ = 0;
    UCHAR configuration_ = 0;
    std::map<UCHAR, UCHAR> alternates_;  // interface -> selected alternate setting
    // Each endpoint's role in the selected settings, by ActiveSlot: every packet asks,
    // and the settings change only by request.
    std::array<ActiveEndpoint, 32> active_{};
    std::optional<UCHAR> playbackInterface_;  // the interface the DAC streams on
    std::optional<UCHAR> captureInterface_;
    PlaybackDac dac_;
    CaptureAdc adc_;
    std::uint32_t hostRateQ16_ = 0;
    std::uint64_t hostRatePackets_ = 0;
    std::uint64_t hostRatePacketsIgnored_ = 0;
    std::uint64_t inactivePackets_ = 0;
};

}  // namespace sim
