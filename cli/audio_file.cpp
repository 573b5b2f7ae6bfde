#include "audio_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace dictra_cli {

namespace {

// The sample format's words, "" for codecs that have no bit depth.
const char* sample_format_text(int sf_format) {
    switch (sf_format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return "8-bit";
        case SF_FORMAT_PCM_16:
            return "16-bit";
        case SF_FORMAT_PCM_24:
            return "24-bit";
        case SF_FORMAT_PCM_32:
            return "32-bit";
        case SF_FORMAT_FLOAT:
            return "32-bit float";
        case SF_FORMAT_DOUBLE:
            return "64-bit float";
        case SF_FORMAT_ULAW:
            return "u-law";
        case SF_FORMAT_ALAW:
            return "A-law";
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
            return "ADPCM";
        default:
            return "";
    }
}

bool is_service_rate(unsigned rate, const std::string& engine_option) {
    if (engine_option == "8k") return rate == 8000;
    if (engine_option == "16k") return rate == 16000;
    return rate == 8000 || rate == 16000;
}

// "mp3", or "mp2" / "mp1" for the other MPEG layers.
std::string name_of(const AudioHeader& header) {
    if (header.format == AudioFormat::Mp3) {
        if ((header.sf_format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_II) return "mp2";
        if ((header.sf_format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_I) return "mp1";
    }
    return format_name(header.format);
}

}  // namespace

std::string AudioHeader::describe() const {
    std::string text = name_of(*this) + " " + std::to_string(rate) + " Hz " + std::to_string(channels) + " ch";
    const std::string depth = sample_format_text(sf_format);
    if (!depth.empty()) text += " " + depth;
    return text;
}

std::string AudioHeader::describe_for_refusal() const {
    std::string text = name_of(*this) + " " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                       (channels == 1 ? " channel" : " channels");
    const std::string depth = sample_format_text(sf_format);
    if (!depth.empty()) text += ", " + depth;
    if ((sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX) text += ", WAVE_FORMAT_EXTENSIBLE";
    return text;
}

long long AudioHeader::duration_ms() const {
    if (rate == 0 || frames <= 0) return 0;
    return static_cast<long long>(frames * 1000 / rate);
}

bool service_takes_as_is(const AudioHeader& header, const std::string& engine_option) {
    if (!is_service_rate(header.rate, engine_option)) return false;
    if (header.format == AudioFormat::Mp3) return (header.sf_format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III;
    return header.format == AudioFormat::Wav && (header.sf_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
           (header.sf_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && header.channels == 1;
}

FdCloser& FdCloser::operator=(FdCloser&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

FdCloser::~FdCloser() {
    if (fd >= 0) ::close(fd);
}

bool open_recording(const std::string& path, OpenRecording& out, Refusal& refusal) {
    std::string reason;
    struct stat st {};
    FdCloser fd(open_regular_file(path, reason, &st));
    if (fd.fd < 0) {
        refusal = {"FileError", reason};
        return false;
    }
    if (st.st_size == 0) {
        refusal = {"EmptyAudio", "the file is empty"};
        return false;
    }
    Sniffed sniffed;
    std::string head;
    if (!sniff_fd(fd.fd, path, sniffed, head, reason)) {
        refusal = {"FileError", reason};
        return false;
    }
    if (sniffed.format == AudioFormat::Unknown) {
        refusal = {"NotAudio", "not a recording dictra can read"};
        return false;
    }
    auto reader = std::make_unique<RecordingReader>(fd.fd, std::move(head), static_cast<sf_count_t>(st.st_size));
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(
        sf_open_virtual(&RecordingReader::callbacks(), SFM_READ, &info, reader.get()));
    if (!file) {
        refusal = {"DecodeError", std::string("cannot read the ") + format_name(sniffed.format) +
                                      " recording: " + sf_strerror(nullptr)};
        return false;
    }
    if (info.samplerate <= 0 || info.channels <= 0) {
        refusal = {"DecodeError", "the recording's header has no sample rate or no channels"};
        return false;
    }
    out.header.format = sniffed.format;
    out.header.sf_format = info.format;
    out.header.rate = static_cast<unsigned>(info.samplerate);
    out.header.channels = static_cast<unsigned>(info.channels);
    // SF_COUNT_MAX: the stream does not say (a FLAC written without its total).
    out.header.frames = info.frames == SF_COUNT_MAX || info.frames < 0 ? -1 : info.frames;
    out.file = std::move(file);
    out.reader = std::move(reader);
    out.fd = std::move(fd);
    return true;
}

}  // namespace dictra_cli
