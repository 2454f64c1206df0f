// Putting a stream's format on the device: claiming the streaming interface (with
// arbitration between streams that want the same one, and the resume of a stream
// that lost it), selecting the alternate setting, setting the endpoint's sampling
// frequency and sizing the ring and engines.
//
// Everything here runs at PASSIVE_LEVEL. Claims, releases and selections hold the
// streaming interface's mutex, which nests, so a release inside a claim may take it
// again.
#pragma once

#include "platform/core/status.h"
#include "platform/core/types.h"

class StreamingInterface;
class UsbStream;

// The whole sequence the pin layer asks for: claim, sampling frequency, configure.
NTSTATUS SetStreamFormat(UsbStream* stream, UCHAR interfaceNumber, UCHAR alternateSetting,
                         ULONG priority, ULONG rate, ULONG channels, ULONG hostBits, bool rateHint,
                         bool capture, ULONG transferCount);

// Makes `stream` the owner of the interface at `alternateSetting`. A claim with a
// strictly higher priority than the owner's takes the interface from it; the owner
// waits and gets it back when the interface is released.
NTSTATUS ClaimInterface(UsbStream* stream, UCHAR interfaceNumber, UCHAR alternateSetting,
                        ULONG priority, ULONG rateHint, bool force);
// STATUS_INVALID_DEVICE_REQUEST when `stream` does not own the interface.
NTSTATUS ReleaseInterface(StreamingInterface* streamingInterface, UsbStream* stream);
// Gives up the stream's interface before the stream goes away.
void CloseStreamInterface(UsbStream* stream);

// The endpoint sampling-frequency control of the stream's data endpoint. Selector 1 is
// the sampling-frequency control; any other is STATUS_INVALID_PARAMETER.
NTSTATUS QuerySamplingFrequency(UsbStream* stream);
NTSTATUS GetSamplingFrequency(UsbStream* stream, ULONG selector, ULONG* rate);
NTSTATUS SetSamplingFrequency(UsbStream* stream, ULONG selector, ULONG rate);
