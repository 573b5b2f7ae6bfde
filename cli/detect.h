// What a recording is by its first bytes (not its name), and the settings a
// URL is sent with (from its path's extension).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace dictra_cli {

enum class AudioFormat { Unknown, Wav, Mp3, Flac, OggVorbis, OggOpus };

// "wav", "mp3", "flac", "vorbis", "opus"; "unknown".
const char* format_name(AudioFormat format);

struct Sniffed {
    AudioFormat format = AudioFormat::Unknown;
    unsigned sample_rate = 0;  // 0 when the header does not say
};

// From the first bytes of a file. For an MP3 behind an ID3 tag larger than
// `head`, only the format is known; id3_size() says where the frames start.
Sniffed sniff_head(std::string_view head);

// The whole length of an ID3v2 tag at the start of `head` (header, body and
// footer), or 0 when there is none.
std::size_t id3_size(std::string_view head);

// The sample rate of the first valid MPEG audio frame header in `bytes`, 0
// when there is none.
unsigned first_mp3_frame_rate(std::string_view bytes);

// Reads up to count bytes at offset into `into`, again after a signal, and
// fewer only at the end of the file: the number read, or -1 on an error.
long long pread_up_to(int fd, char* into, std::size_t count, off_t offset);

// Opens a recording for reading without ever blocking: anything but a
// regular file (a FIFO, a device, a socket) is refused before and after the
// open ("not a regular file"). Returns the descriptor (close it), or -1 with
// the reason; `opened`, when given, gets the open file's status.
int open_regular_file(const std::string& path, std::string& reason, struct stat* opened = nullptr);

// Reads what sniff_head needs from an open file (from its start, with pread:
// the descriptor's offset is left alone); `head` gets the bytes read from
// the start. On failure returns false with a reason.
bool sniff_fd(int fd, const std::string& path, Sniffed& out, std::string& head, std::string& reason);
// The same for a path, opened with open_regular_file.
bool sniff_file(const std::string& path, Sniffed& out, std::string& reason);

struct SendSettings {
    std::string engine;  // "8k" / "16k"
    std::string source;  // "1" file, "0" URL
    std::string format;  // "wav" / "mp3"
};

// Why an entry cannot be sent: an error kind and a message.
struct Refusal {
    std::string kind;
    std::string message;
};

// The settings for a URL given --engine and --voice-format ("auto" or a
// value). On failure returns false with an error kind and a message.
bool settings_for_url(const std::string& url, const std::string& engine_option, const std::string& format_option,
                      SendSettings& out, Refusal& refusal);

// "8k" at 8000 Hz and below, "16k" above.
const char* engine_for_rate(unsigned sample_rate);

}  // namespace dictra_cli
