/*
 * Answers terminal questions from the raw descriptor, reading the type little-endian from bytes 4
 * and 5. The digital-interface flag depends on that type and decides whether a digital value
 * exists at all. A status change leaves kStatusPending in pendingStatus. ReevaluateIfPending
 * clears that bit atomically, derives the flag again and resets the value. At full power a power
 * transition derives the flag again, and at other states it catches up with a pending change.
 */
#include "driver/usb/terminal.h"

#include "driver/usb/audio_control_interface.h"

USHORT Terminal::TerminalType() {
    UCHAR* d = Descriptor();
    const USHORT type = static_cast<USHORT>(d[4] | d[5] << 8);
    if (type != usb_audio::LINE_CONNECTOR) return type;
    // Written low byte first, the same order the read above uses.
    d[4] = static_cast<UCHAR>(usb_audio::MICROPHONE & 0xFF);
    d[5] = static_cast<UCHAR>(usb_audio::MICROPHONE >> 8);
    return usb_audio::MICROPHONE;
}

void Terminal::NoteDigitalInterface() {
    const UCHAR* d = Descriptor();
    const USHORT type = static_cast<USHORT>(d[4] | d[5] << 8);
    digitalInterface_ =
        type == usb_audio::DIGITAL_AUDIO_INTERFACE || type == usb_audio::SPDIF_INTERFACE;
}

void Terminal::ReevaluateIfPending() {
    // The plain read skips the interlocked write when nothing is pending. The exchange then clears
    // the bit and decides in one step, so of two callers racing here only one re-evaluates.
    if ((pendingStatus & kStatusPending) == 0) return;
    if ((InterlockedExchange(&pendingStatus, 0) & kStatusPending) == 0) return;
    NoteDigitalInterface();
    if (digitalInterface_) digitalValue_ = 0;
}

NTSTATUS Terminal::GetDigitalValue(ULONG* value) {
    ReevaluateIfPending();
    if (!digitalInterface_) return STATUS_NOT_SUPPORTED;
    *value = digitalValue_;
    return STATUS_SUCCESS;
}

NTSTATUS Terminal::SetDigitalValue(ULONG value) {
    // Unlike GetDigitalValue, this does not catch up with a pending status change first.
    if (!digitalInterface_) return STATUS_NOT_SUPPORTED;
    digitalValue_ = value;
    return STATUS_SUCCESS;
}

void Terminal::PowerTransition(ULONG state) {
    if (state == powerState) return;
    if (state == kFullPower) {
        NoteDigitalInterface();
    } else {
        ReevaluateIfPending();
    }
    powerState = state;
}

InputTerminal::InputTerminal(UsbDevice* device, AudioControlInterface* owner,
                             UCHAR controlInterface, UCHAR* descriptor)
    : Terminal(device, owner, controlInterface, descriptor) {
    NoteDigitalInterface();
}

OutputTerminal::OutputTerminal(UsbDevice* device, AudioControlInterface* owner,
                               UCHAR controlInterface, UCHAR* descriptor)
    : Terminal(device, owner, controlInterface, descriptor) {
    NoteDigitalInterface();
}

bool InputTerminal::Cluster(ChannelCluster* cluster) {
    *cluster = {
        .channels = ChannelCount(), .config = ChannelConfig(), .namesIndex = ChannelNames()};
    return true;
}

bool OutputTerminal::SourceId(ULONG index, UCHAR* id) const {
    // An output terminal has exactly one source, bSourceID at byte 7.
    if (index != 0) return false;
    *id = Descriptor()[7];
    return true;
}
