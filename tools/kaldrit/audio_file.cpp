#include "tools/kaldrit/audio_file.h"

#include <sndfile.h>

#include <memory>

namespace kaldrit {
namespace {

struct CloseSoundFile {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, CloseSoundFile>;

unsigned IntegerBits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return 8;
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
            return 32;
        default:
            return 0;
    }
}

int WavSubformat(unsigned bits) {
    switch (bits) {
        case 16:
            return SF_FORMAT_PCM_16;
        case 24:
            return SF_FORMAT_PCM_24;
        default:
            return SF_FORMAT_PCM_32;
    }
}

}  // namespace

bool ReadAudioFile(const std::string& path, AudioFileContents& out, std::string& error) {
    SF_INFO info{};
    const SoundFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        error = "cannot read '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
        error = "'" + path + "' gives no usable format";
        return false;
    }
    // Floating-point files are scaled to the integer range, not cast.
    sf_command(file.get(), SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    out.rateHz = static_cast<std::uint32_t>(info.samplerate);
    out.channels = static_cast<unsigned>(info.channels);
    out.bits = IntegerBits(info.format);
    out.samples.resize(static_cast<std::size_t>(info.frames) * out.channels);
    const sf_count_t got = sf_readf_int(file.get(), out.samples.data(), info.frames);
    if (got != info.frames) {
        error = "'" + path + "' ends after " + std::to_string(got) + " of its " +
                std::to_string(info.frames) + " frames";
        return false;
    }
    out.frames = static_cast<std::uint64_t>(info.frames);
    return true;
}

std::vector<std::uint8_t> PackSamples(std::span<const std::int32_t> samples, unsigned bits) {
    const unsigned bytes = bits / 8;
    std::vector<std::uint8_t> packed(samples.size() * bytes);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto word = static_cast<std::uint32_t>(samples[i]);
        for (unsigned b = 0; b < bytes; ++b)
            packed[i * bytes + b] = static_cast<std::uint8_t>(word >> (32 - 8 * bytes + 8 * b));
    }
    return packed;
}

bool WriteWavFile(const std::string& path, std::uint32_t rateHz, unsigned channels, unsigned bits,
                  std::span<const std::uint8_t> samples, std::string& error) {
    const unsigned bytes = bits / 8;
    std::vector<std::int32_t> words(samples.size() / bytes);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint32_t word = 0;
        for (unsigned b = 0; b < bytes; ++b)
            word |= std::uint32_t{samples[i * bytes + b]} << (32 - 8 * bytes + 8 * b);
        words[i] = static_cast<std::int32_t>(word);
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rateHz);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | WavSubformat(bits);
    SoundFile file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        error = "cannot write '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    const auto frames = static_cast<sf_count_t>(words.size() / channels);
    if (sf_writef_int(file.get(), words.data(), frames) != frames) {
        error = "cannot write '" + path + "': " + sf_strerror(file.get());
        return false;
    }
    // Closing writes the header's final lengths; it can fail too.
    if (sf_close(file.release()) != 0) {
        error = "cannot finish '" + path + "'";
        return false;
    }
    return true;
}

}  // namespace kaldrit
