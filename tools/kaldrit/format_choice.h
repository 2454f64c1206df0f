// Which of the device's formats a stream gets, found the way the kernel-streaming pin
// finds it: the filter topology the driver derives from its model, the USB streaming
// pin of the stream's direction, and among that pin's data ranges the PCM one that
// holds the channel count, sample width and rate asked for. Its tail names the
// interface, alternate setting and bit resolution to set.
#pragma once

#include <optional>
#include <string>

#include "platform/core/status.h"
#include "platform/core/types.h"

class AudioFunction;

namespace kaldrit {

struct FormatRequest {
    bool capture = false;
    ULONG rateHz = 0;
    ULONG channels = 0;
    ULONG bits = 0;  // the host's sample width; the alternate setting must have it
};

struct FormatChoice {
    UCHAR interfaceNumber = 0;
    UCHAR alternateSetting = 0;
    ULONG bitResolution = 0;
};

// PASSIVE_LEVEL. nullopt when no range holds the request; `offered` then lists, a line
// for each channel count and width, the rates the device offers in that direction.
// nullopt with `status` failed when the topology could not be built at all.
std::optional<FormatChoice> ChooseFormat(AudioFunction* function, const FormatRequest& request,
                                         std::string& offered, NTSTATUS& status);

}  // namespace kaldrit
