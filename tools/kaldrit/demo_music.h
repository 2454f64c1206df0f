// The piece `kaldrit demo` plays: the opening phrase of a melody long in the public
// domain (the "Ode to Joy" theme, 1824), synthesised here note by note, so the
// project ships no audio file and owes no licence: a plucked voice rich in harmonics
// over a bass line, in stereo, about five seconds long.
#pragma once

#include <cstdint>
#include <vector>

namespace kaldrit {

// Interleaved stereo samples, each left-justified in 32 bits (full scale at 2^31), as
// PackSamples takes them.
std::vector<std::int32_t> DemoPiece(std::uint32_t rateHz);

}  // namespace kaldrit
