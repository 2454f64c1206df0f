// Audio files on the user's side of the tool, through libsndfile: any file it reads
// (WAV, FLAC, AIFF, ...) comes in as interleaved integer samples, and what the device
// played or captured goes out as a WAV file. The samples in between are the stream's:
// little-endian, 16, 24 or 32 bits in as many bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kaldrit {

struct AudioFileContents {
    std::uint32_t rateHz = 0;
    unsigned channels = 0;
    // The file's own integer sample width (8, 16, 24 or 32); 0 for floating point and
    // the encodings that have none.
    unsigned bits = 0;
    std::uint64_t frames = 0;
    // Interleaved, each sample left-justified in 32 bits (a 16-bit sample 0x1234 is
    // 0x12340000), as libsndfile delivers integers whatever the file's width.
    std::vector<std::int32_t> samples;
};

// False with `error` saying why when the file cannot be opened or read whole.
[[nodiscard]] bool ReadAudioFile(const std::string& path, AudioFileContents& out,
                                 std::string& error);

// The samples at `bits` (16, 24 or 32), keeping the top bits of each: a wider file is
// cut to the stream's width, a narrower one gets zero bits below its own.
std::vector<std::uint8_t> PackSamples(std::span<const std::int32_t> samples, unsigned bits);

// Writes `samples` (`bits` wide, `channels` to a frame) as a PCM WAV file of that width.
[[nodiscard]] bool WriteWavFile(const std::string& path, std::uint32_t rateHz, unsigned channels,
                                unsigned bits, std::span<const std::uint8_t> samples,
                                std::string& error);

}  // namespace kaldrit
