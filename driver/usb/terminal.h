// Input and output terminals: where audio enters or leaves the function. A terminal on
// a digital audio or S/PDIF interface also carries a digital value.
#pragma once

#include "driver/usb/audio_entity.h"

class Terminal : public AudioEntity {
  public:
    // wTerminalType, except that a line connector reads as a microphone; the first such
    // read rewrites the descriptor, so every later reader sees a microphone too.
    USHORT TerminalType();
    // The clock source the terminal's samples are timed by.
    virtual UCHAR ClockSourceId() const = 0;

    bool IsDigitalInterface() const { return digitalInterface_; }
    // The value a digital audio or S/PDIF interface terminal carries; a status change
    // resets it to 0. STATUS_NOT_SUPPORTED on any other terminal.
    NTSTATUS GetDigitalValue(ULONG* value);
    NTSTATUS SetDigitalValue(ULONG value);

    // Terminals have no cache: back at full power they only look at their type again.
    void PowerTransition(ULONG state) override;

  protected:
    using AudioEntity::AudioEntity;
    void NoteDigitalInterface();

  private:
    // Catches up with a pending status change: the flag from the type again, the value
    // back to 0.
    void ReevaluateIfPending();

    bool digitalInterface_ = false;
    ULONG digitalValue_ = 0;
};

class InputTerminal final : public Terminal {
  public:
    static constexpr UCHAR kMinimumLength = 17;
    InputTerminal(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                  UCHAR* descriptor);

    UCHAR ClockSourceId() const override { return Descriptor()[7]; }
    UCHAR NameStringIndex() const override { return Descriptor()[16]; }
    bool SourceId(ULONG, UCHAR*) const override { return false; }

    UCHAR ChannelCount() const { return Descriptor()[8]; }
    USHORT ChannelConfig() const {
        return static_cast<USHORT>(Descriptor()[9] | Descriptor()[10] << 8);
    }
    UCHAR ChannelNames() const { return Descriptor()[13]; }
    // Where a cluster starts: the terminal describes it itself.
    bool Cluster(ChannelCluster* cluster) override;
};

class OutputTerminal final : public Terminal {
  public:
    static constexpr UCHAR kMinimumLength = 12;
    OutputTerminal(UsbDevice* device, AudioControlInterface* owner, UCHAR controlInterface,
                   UCHAR* descriptor);

    UCHAR ClockSourceId() const override { return Descriptor()[8]; }
    UCHAR NameStringIndex() const override { return Descriptor()[11]; }
    bool SourceId(ULONG index, UCHAR* id) const override;

  protected:
    bool ClusterSource(UCHAR* id) override { return SourceId(0, id); }
};
