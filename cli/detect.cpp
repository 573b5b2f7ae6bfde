#include "detect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace dictra_cli {

namespace {

// Most headers fit in the first read; a few need up to kHeadBytes.
constexpr std::size_t kFirstRead = 4 * 1024;
constexpr std::size_t kHeadBytes = 64 * 1024;

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// The codec of an Ogg stream, from the first packet of its first page.
AudioFormat ogg_codec(std::string_view head) {
    if (head.size() < 27) return AudioFormat::Unknown;
    const std::size_t packet = 27 + static_cast<unsigned char>(head[26]);
    const std::string_view first = head.substr(std::min(packet, head.size()));
    if (first.substr(0, 7) == std::string_view("\x01vorbis", 7)) return AudioFormat::OggVorbis;
    if (first.substr(0, 8) == "OpusHead") return AudioFormat::OggOpus;
    return AudioFormat::Unknown;
}

// Appends up to `count` bytes from `offset` (fewer at the end of the file)
// to `out`. pread: the descriptor's offset is left where it was.
bool read_some(int fd, off_t offset, std::size_t count, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + count);
    const long long got = pread_up_to(fd, &out[start], count, offset);
    if (got < 0) return false;
    out.resize(start + static_cast<std::size_t>(got));
    return true;
}

std::uint32_t le32(std::string_view s, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

unsigned char byte_at(std::string_view s, std::size_t at) { return static_cast<unsigned char>(s[at]); }

// The sample rate in the WAV's "fmt " chunk, walking the chunks that the
// head holds; 0 when the chunk is not there.
unsigned wav_rate(std::string_view head) {
    std::size_t at = 12;
    while (at + 8 <= head.size()) {
        const std::string_view id = head.substr(at, 4);
        const std::uint32_t size = le32(head, at + 4);
        if (id == "fmt ") return at + 16 <= head.size() && size >= 8 ? le32(head, at + 12) : 0;
        at += 8 + std::size_t(size) + (size & 1);  // chunks are padded to even sizes
    }
    return 0;
}

// An MPEG-1/2/2.5 audio frame header at the start of `b`: the sample rate, 0
// when the bytes are not one.
unsigned mp3_frame_rate(std::string_view b) {
    if (b.size() < 4) return 0;
    const unsigned h1 = byte_at(b, 1), h2 = byte_at(b, 2);
    if (byte_at(b, 0) != 0xFF || (h1 & 0xE0) != 0xE0) return 0;
    const unsigned version = (h1 >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const unsigned layer = (h1 >> 1) & 3;    // 0: reserved
    const unsigned bitrate = h2 >> 4;        // 15: invalid
    const unsigned rate_index = (h2 >> 2) & 3;
    if (version == 1 || layer == 0 || bitrate == 15 || rate_index == 3) return 0;
    static const unsigned mpeg1[3] = {44100, 48000, 32000};
    const unsigned base = mpeg1[rate_index];
    return version == 3 ? base : version == 2 ? base / 2 : base / 4;
}

}  // namespace

long long pread_up_to(int fd, char* into, std::size_t count, off_t offset) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, into + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

std::size_t id3_size(std::string_view head) {
    if (head.size() < 10 || head.substr(0, 3) != "ID3") return 0;
    std::size_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (byte_at(head, i) & 0x80) return 0;  // not a synchsafe integer
        size = size << 7 | byte_at(head, i);
    }
    const bool footer = byte_at(head, 5) & 0x10;
    return 10 + size + (footer ? 10 : 0);
}

unsigned first_mp3_frame_rate(std::string_view bytes) {
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
        if (const unsigned rate = mp3_frame_rate(bytes.substr(at))) return rate;
    }
    return 0;
}

const char* format_name(AudioFormat format) {
    switch (format) {
        case AudioFormat::Wav:
            return "wav";
        case AudioFormat::Mp3:
            return "mp3";
        case AudioFormat::Flac:
            return "flac";
        case AudioFormat::OggVorbis:
            return "vorbis";
        case AudioFormat::OggOpus:
            return "opus";
        default:
            return "unknown";
    }
}

Sniffed sniff_head(std::string_view head) {
    Sniffed out;
    if (head.substr(0, 4) == "fLaC") {
        out.format = AudioFormat::Flac;
        // STREAMINFO is the first metadata block: 20 bits of rate at byte 18.
        if (head.size() >= 21 && (byte_at(head, 4) & 0x7F) == 0) {
            out.sample_rate =
                unsigned(byte_at(head, 18)) << 12 | unsigned(byte_at(head, 19)) << 4 | unsigned(byte_at(head, 20)) >> 4;
        }
    } else if (head.substr(0, 4) == "OggS") {
        out.format = ogg_codec(head);
    } else if (head.size() >= 12 && (head.substr(0, 4) == "RIFF" || head.substr(0, 4) == "RF64") &&
               head.substr(8, 4) == "WAVE") {  // RF64: the 64-bit WAV of long recordings
        out.format = AudioFormat::Wav;
        out.sample_rate = wav_rate(head);
    } else if (const std::size_t tag = id3_size(head)) {
        out.format = AudioFormat::Mp3;
        if (tag < head.size()) out.sample_rate = first_mp3_frame_rate(head.substr(tag));
    } else if (const unsigned rate = mp3_frame_rate(head)) {
        out.format = AudioFormat::Mp3;
        out.sample_rate = rate;
    }
    return out;
}

int open_regular_file(const std::string& path, std::string& reason, struct stat* opened) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        reason = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = path + " is not a regular file";
        return -1;
    }
    // O_NONBLOCK: should a FIFO take the file's place after the stat, the
    // open still returns at once, and the fstat below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = path + " is not a regular file";
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (opened != nullptr) *opened = st;
    return fd;
}

bool sniff_fd(int fd, const std::string& path, Sniffed& out, std::string& head, std::string& reason) {
    head.clear();
    if (!read_some(fd, 0, kFirstRead, head)) {
        reason = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    out = sniff_head(head);
    // A header that did not fit (chunks before "fmt ", a tag before the
    // first frame): look further, still only at the start of the file.
    if (out.format != AudioFormat::Unknown && out.sample_rate == 0 && head.size() == kFirstRead) {
        if (!read_some(fd, kFirstRead, kHeadBytes - kFirstRead, head)) {
            reason = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        out = sniff_head(head);
    }
    const std::size_t tag = id3_size(head);
    if (out.format == AudioFormat::Mp3 && out.sample_rate == 0 && tag >= head.size()) {
        // A large tag (cover art): the frames begin after it.
        std::string frames;
        if (!read_some(fd, static_cast<off_t>(tag), kHeadBytes, frames)) {
            reason = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        out.sample_rate = first_mp3_frame_rate(frames);
    }
    return true;
}

bool sniff_file(const std::string& path, Sniffed& out, std::string& reason) {
    const int fd = open_regular_file(path, reason);
    if (fd < 0) return false;
    const FileCloser closer{fd};
    std::string head;
    return sniff_fd(fd, path, out, head, reason);
}

const char* engine_for_rate(unsigned sample_rate) { return sample_rate <= 8000 ? "8k" : "16k"; }

bool settings_for_url(const std::string& url, const std::string& engine_option, const std::string& format_option,
                      SendSettings& out, Refusal& refusal) {
    out = SendSettings{engine_option == "auto" ? "16k" : engine_option, "0", format_option};
    if (format_option != "auto") return true;
    // The path's extension: after the authority, before any query or fragment.
    const std::size_t scheme_end = url.find("://");
    const std::size_t path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    std::string path = path_start == std::string::npos ? "" : url.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".wav" || ext == ".mp3") {
        out.format = ext.substr(1);
        return true;
    }
    refusal = {"UnknownFormat", "the URL's path does not end in .wav or .mp3 (give --voice-format)"};
    return false;
}

}  // namespace dictra_cli
