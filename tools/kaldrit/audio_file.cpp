#include "tools/kaldrit/audio_file.h"

#include <sndfile.h>

#include <cstdio>
#include <memory>
#include <optional>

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

// A file's header is read through a view of the file that claims to be this long
// (libsndfile trims a header's count to what the file holds, so the view must hold more
// than any header promises), and again through one of kOtherViewBytes.
constexpr sf_count_t kViewBytes = sf_count_t{1} << 50;
constexpr sf_count_t kOtherViewBytes = sf_count_t{1} << 40;

// The frames the header of the file promises, read through a view `viewBytes` long;
// nullopt when it cannot be read.
std::optional<std::uint64_t> FramesInView(const std::string& path, sf_count_t viewBytes) {
    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    struct View {
        std::FILE* file;
        sf_count_t bytes;
    } view{file.get(), viewBytes};
    SF_VIRTUAL_IO endless{
        .get_filelen = [](void* user) -> sf_count_t { return static_cast<View*>(user)->bytes; },
        .seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
            std::FILE* f = static_cast<View*>(user)->file;
            if (fseeko(f, offset, whence) != 0) return -1;
            return ftello(f);
        },
        .read = [](void* to, sf_count_t bytes, void* user) -> sf_count_t {
            return static_cast<sf_count_t>(
                std::fread(to, 1, static_cast<std::size_t>(bytes), static_cast<View*>(user)->file));
        },
        .write = nullptr,
        .tell = [](void* user) -> sf_count_t { return ftello(static_cast<View*>(user)->file); },
    };
    SF_INFO info{};
    const SoundFile header(sf_open_virtual(&endless, SFM_READ, &info, &view));
    if (!header || info.frames < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.frames);
}

// The frames the file's header promises; nullopt when the header states no count of its
// own. Some formats state none: libsndfile then works the count out from the file's
// length (Wave64) or gives the largest count there is (Ogg Vorbis), which no view of
// another length confirms, or which no view holds.
std::optional<std::uint64_t> DeclaredFrames(const std::string& path) {
    const std::optional<std::uint64_t> frames = FramesInView(path, kViewBytes);
    if (!frames || *frames >= static_cast<std::uint64_t>(kOtherViewBytes) ||
        FramesInView(path, kOtherViewBytes) != frames)
        return std::nullopt;
    return frames;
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
    const std::optional<std::uint64_t> declared = DeclaredFrames(path);
    out.framesMissing = declared && *declared > out.frames ? *declared - out.frames : 0;
    return true;
}

std::string CutShortWarning(const std::string& path, const AudioFileContents& file) {
    if (file.framesMissing == 0 || file.rateHz == 0) return {};
    char text[160];
    std::snprintf(text, sizeof text,
                  "its header promises %llu frames, it holds %llu; %llu frames (%.3f s) are "
                  "missing",
                  static_cast<unsigned long long>(file.frames + file.framesMissing),
                  static_cast<unsigned long long>(file.frames),
                  static_cast<unsigned long long>(file.framesMissing),
                  static_cast<double>(file.framesMissing) / file.rateHz);
    return "warning: '" + path + "' is cut short: " + text;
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

void WavWriter::SoundFileCloser::operator()(SNDFILE* file) const {
    sf_close(file);
}

WavWriter::~WavWriter() {
    // Left without Finish (a run that failed): what was played still reaches the file.
    if (file_) Flush();
}

bool WavWriter::Open(const std::string& path, std::uint32_t rateHz, unsigned channels,
                     unsigned bits, std::uint64_t maxDataBytes, std::string& error) {
    path_ = path;
    channels_ = channels;
    bytesPerSample_ = bits / 8;
    rf64_ = maxDataBytes > kWavDataLimit;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rateHz);
    info.channels = static_cast<int>(channels);
    info.format = (rf64_ ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | WavSubformat(bits);
    file_.reset(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file_) {
        error = "cannot write '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    return true;
}

void WavWriter::Write(std::span<const std::uint8_t> samples) {
    if (!file_ || !error_.empty()) return;
    const unsigned bytes = bytesPerSample_;
    const std::size_t held = words_.size();
    words_.resize(held + samples.size() / bytes);
    for (std::size_t i = 0; held + i < words_.size(); ++i) {
        std::uint32_t word = 0;
        for (unsigned b = 0; b < bytes; ++b)
            word |= std::uint32_t{samples[i * bytes + b]} << (32 - 8 * bytes + 8 * b);
        words_[held + i] = static_cast<std::int32_t>(word);
    }
    if (words_.size() >= kHeldSamples) Flush();
}

void WavWriter::Flush() {
    const auto frames = static_cast<sf_count_t>(words_.size() / channels_);
    if (frames != 0 && error_.empty()) {
        if (sf_writef_int(file_.get(), words_.data(), frames) == frames) {
            framesWritten_ += static_cast<std::uint64_t>(frames);
        } else {
            error_ = "cannot write '" + path_ + "': " + sf_strerror(file_.get());
        }
    }
    words_.clear();
}

bool WavWriter::Finish(std::string& error) {
    if (!file_) {
        error = "'" + path_ + "' was not opened";
        return false;
    }
    Flush();
    // Closing writes the header's final sizes; it can fail too.
    const int closed = sf_close(file_.release());
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    if (closed != 0) {
        error = "cannot finish '" + path_ + "'";
        return false;
    }
    // The header must say what was written: a size that wrapped or a short file shows.
    SF_INFO info{};
    const SoundFile check(sf_open(path_.c_str(), SFM_READ, &info));
    const int major = rf64_ ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
    if (!check || (info.format & SF_FORMAT_TYPEMASK) != major ||
        static_cast<std::uint64_t>(info.frames) != framesWritten_) {
        error = "'" + path_ + "' does not read back as the " + std::to_string(framesWritten_) +
                " frames written";
        return false;
    }
    return true;
}

}  // namespace kaldrit
