// The DAC's volume across stops and restarts: the two channels' levels in KS units
// (1/65536 dB) as "DacVol_0" and "DacVol_1" in the driver key's "Settings", saved at
// stop, teardown and shutdown, restored and sent to the device at start.
#include "driver/ks/audio_device.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/feature_cache.h"
#include "driver/usb/usb_device.h"
#include "platform/registry/registry_types.h"

namespace {

constexpr WCHAR kSettings[] = u"Settings";
constexpr const WCHAR* kVolumeValues[2] = {u"DacVol_0", u"DacVol_1"};

constexpr UCHAR kSetCur = 0x01;
// Volume control of channel n: (control selector 2 << 8) + n.
constexpr USHORT kVolumeControl = 0x0200;
// wIndex of the DAC's feature unit on the AudioControl interface (1).
constexpr USHORT kDacFeatureUnit = (kDacFeatureUnitId << 8) | 1;

// The lowest and highest whole decibels the device's word holds; its lowest word,
// -128 dB, is silence.
constexpr LONG kLowestWordLevel = -128 * 65536;
constexpr LONG kHighestWordLevel = 127 * 65536;
constexpr USHORT kSilenceWord = 0x8000;

// A KS level (1/65536 dB) as the device's 1/256 dB word, rounded down to whole
// decibels: -10.5 dB (0xFFF58000) is sent as -11 dB (0xF500). Silence, and any level
// the word cannot hold below it, is the silence word, never a level the shift would
// wrap to (silence itself would come out as 0 dB); a level above the word's range is
// held to its highest whole decibel.
USHORT DeviceVolumeWord(LONG level) {
    if (level == feature_wire::kSilence || level < kLowestWordLevel) return kSilenceWord;
    if (level > kHighestWordLevel) level = kHighestWordLevel;
    return static_cast<USHORT>((static_cast<ULONG>(level) >> 8) & 0xFF00);
}

}  // namespace

// Also from the shutdown handler, while Plug and Play may stop or remove the device: the
// function is read through a reference of its own.
NTSTATUS AudioDevice::SaveHardwareVolume() {
    AudioFunction* function = ReferenceFunction();
    if (function == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG channel = 0; channel < 2 && NT_SUCCESS(status); ++channel) {
        const LONG level = function->volume[channel];
        status =
            WriteSettingsValue(kSettings, kVolumeValues[channel], &level, sizeof level, REG_DWORD);
    }
    function->Release();
    return status;
}

NTSTATUS AudioDevice::RestoreHardwareVolume() {
    if (function_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG channel = 0; channel < 2; ++channel) {
        LONG level = 0;
        ULONG bytes = 0;
        ULONG type = 0;
        status = ReadSettingsValue(kSettings, kVolumeValues[channel], &level, sizeof level, &bytes,
                                   &type);
        // Without a stored level the channel keeps what it has: nothing is sent.
        if (!NT_SUCCESS(status)) continue;
        const USHORT word = DeviceVolumeWord(level);
        // The pair holds what the device is given, so a mixer shows what plays; saved at
        // the next stop, whole decibels restore to themselves.
        // The silence word is silence, not -128 dB.
        function_->volume[channel] = feature_wire::VolumeFromWire(static_cast<SHORT>(word));
        UCHAR data[2] = {static_cast<UCHAR>(word & 0xFF), static_cast<UCHAR>(word >> 8)};
        ULONG transferred = 0;
        status = usbDevice_->ClassInterfaceRequest(
            kSetCur, static_cast<USHORT>(kVolumeControl + channel + 1), kDacFeatureUnit, data,
            sizeof data, &transferred, RequestDirection::kHostToDevice);
    }
    return status;
}
