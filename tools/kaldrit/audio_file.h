// Audio files on the user's side of the tool, through libsndfile: any file it reads
// (WAV, FLAC, AIFF, ...) comes in as interleaved integer samples, and what the device
// played or captured goes out as a WAV file. The samples in between are the stream's:
// little-endian, 16, 24 or 32 bits in as many bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct sf_private_tag;  // libsndfile's SNDFILE

namespace kaldrit {

struct AudioFileContents {
    std::uint32_t rateHz = 0;
    unsigned channels = 0;
    // The file's own integer sample width (8, 16, 24 or 32); 0 for floating point and
    // the encodings that have none.
    unsigned bits = 0;
    std::uint64_t frames = 0;
    // Frames the file's header promises beyond those it holds: a file cut short.
    std::uint64_t framesMissing = 0;
    // Interleaved, each sample left-justified in 32 bits (a 16-bit sample 0x1234 is
    // 0x12340000), as libsndfile delivers integers whatever the file's width.
    std::vector<std::int32_t> samples;
};

// False with `error` saying why when the file cannot be opened or read whole. A file
// cut short (its header promises more than it holds) gives what it holds, and says how
// much is missing.
[[nodiscard]] bool ReadAudioFile(const std::string& path, AudioFileContents& out,
                                 std::string& error);

// The warning for a file cut short ("warning: 'x.wav' is cut short: its header promises
// ..."), saying how much is missing; "" for a whole file.
std::string CutShortWarning(const std::string& path, const AudioFileContents& file);

// The samples at `bits` (16, 24 or 32), keeping the top bits of each: a wider file is
// cut to the stream's width, a narrower one gets zero bits below its own.
std::vector<std::uint8_t> PackSamples(std::span<const std::int32_t> samples, unsigned bits);

// The most sample bytes a plain WAV file holds: its sizes are 32-bit, and the RIFF size
// counts the header after it too. Past this a file is written as RF64.
inline constexpr std::uint64_t kWavDataLimit = 0xFFFFFFFFull - 4096;

// A PCM file written as the samples come (`bits` wide, `channels` to a frame), so that
// memory stays flat however long the run: plain WAV when the data can not pass
// kWavDataLimit, RF64 (64-bit sizes) when it can.
class WavWriter {
  public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // `maxDataBytes`: the most sample bytes the file will get.
    [[nodiscard]] bool Open(const std::string& path, std::uint32_t rateHz, unsigned channels,
                            unsigned bits, std::uint64_t maxDataBytes, std::string& error);
    // Appends whole frames. After a failure it writes nothing more, and Finish fails.
    // Frames are held back until kHeldSamples have come: a run hands them over a
    // packet at a time, and a write to the file for each would cost a system call.
    void Write(std::span<const std::uint8_t> samples);
    // Writes what is held back and the final sizes, and reads the file's header back: false with
    // `error` when anything failed or the file does not say the frames written.
    [[nodiscard]] bool Finish(std::string& error);

    bool IsRf64() const { return rf64_; }
    std::uint64_t FramesWritten() const { return framesWritten_; }

    // Samples held back before they go to the file (256 KiB of them).
    static constexpr std::size_t kHeldSamples = 64 * 1024;

  private:
    // Writes what is held back.
    void Flush();
    struct SoundFileCloser {
        void operator()(::sf_private_tag* file) const;
    };
    std::unique_ptr<::sf_private_tag, SoundFileCloser> file_;
    std::string path_;
    unsigned channels_ = 0;
    unsigned bytesPerSample_ = 0;
    bool rf64_ = false;
    std::uint64_t framesWritten_ = 0;
    std::string error_;                // the first failure
    std::vector<std::int32_t> words_;  // the samples held back, not yet in the file
};

}  // namespace kaldrit
