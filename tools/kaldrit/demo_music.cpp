#include "tools/kaldrit/demo_music.h"

#include <cmath>
#include <numbers>

namespace kaldrit {
namespace {

// Equal-tempered pitches, in Hz.
constexpr double kC3 = 130.81, kG2 = 98.00;
constexpr double kC4 = 261.63, kD4 = 293.66, kE4 = 329.63, kF4 = 349.23, kG4 = 392.00;

struct Note {
    double hz;
    double beats;
};

// The melody: four bars of four beats.
constexpr Note kMelody[] = {
    {kE4, 1}, {kE4, 1}, {kF4, 1}, {kG4, 1}, {kG4, 1},   {kF4, 1},   {kE4, 1}, {kD4, 1},
    {kC4, 1}, {kC4, 1}, {kD4, 1}, {kE4, 1}, {kE4, 1.5}, {kD4, 0.5}, {kD4, 2},
};
// The bass: one note a bar (tonic, dominant, tonic, dominant).
constexpr Note kBass[] = {{kC3, 4}, {kG2, 4}, {kC3, 4}, {kG2, 4}};
constexpr double kSecondsPerBeat = 0.3;
constexpr int kHarmonics = 6;

// One plucked note at time `t` into it: harmonics falling as 1/k, a 5 ms attack and
// an exponential decay, brighter harmonics decaying faster.
double Pluck(double hz, double t, double decayPerSecond) {
    const double attack = std::min(1.0, t / 0.005);
    double value = 0;
    for (int k = 1; k <= kHarmonics; ++k) {
        value += std::sin(2 * std::numbers::pi * hz * k * t) / k *
                 std::exp(-decayPerSecond * (1 + 0.3 * (k - 1)) * t);
    }
    return attack * value;
}

// Adds `notes` into one voice of `mix` (frames of two channels) with the gains given.
template <std::size_t N>
void Voice(const Note (&notes)[N], std::uint32_t rateHz, double decay, double left, double right,
           std::vector<double>& mix) {
    double start = 0;
    for (const Note& note : notes) {
        const double length = note.beats * kSecondsPerBeat;
        const auto first = static_cast<std::size_t>(start * rateHz);
        // A note rings a little into the next one.
        const auto frames = static_cast<std::size_t>((length + 0.15) * rateHz);
        for (std::size_t i = 0; i < frames && (first + i) * 2 + 1 < mix.size(); ++i) {
            const double v = Pluck(note.hz, static_cast<double>(i) / rateHz, decay);
            mix[(first + i) * 2] += left * v;
            mix[(first + i) * 2 + 1] += right * v;
        }
        start += length;
    }
}

}  // namespace

std::vector<std::int32_t> DemoPiece(std::uint32_t rateHz) {
    double beats = 0;
    for (const Note& note : kMelody) beats += note.beats;
    // The last note rings out for half a second.
    const auto frames = static_cast<std::size_t>((beats * kSecondsPerBeat + 0.5) * rateHz);
    std::vector<double> mix(frames * 2, 0.0);
    Voice(kMelody, rateHz, 3.0, 0.6, 0.4, mix);
    Voice(kBass, rateHz, 1.2, 0.35, 0.5, mix);
    double peak = 0;
    for (double v : mix) peak = std::max(peak, std::abs(v));
    // Half of full scale at the loudest point.
    const double scale = peak > 0 ? 0.5 * 2147483647.0 / peak : 0;
    std::vector<std::int32_t> samples(mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) {
        samples[i] = static_cast<std::int32_t>(std::lround(mix[i] * scale));
    }
    return samples;
}

}  // namespace kaldrit
