#include "ombrel_dictra/subtitles.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "subtitles_lines.h"
#include "utf8_text.h"

namespace ombrel_dictra {
namespace audio {

namespace {

// H+:MM:SS<separator>mmm, hours of two digits or more.
std::string timestamp(long long ms, char separator) {
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  separator, ms % 1000);
    return text;
}

// value * part / whole without overflowing (part <= whole, whole > 0).
long long scaled(long long value, long long part, long long whole) {
    return value / whole * part + value % whole * part / whole;
}

// The times between a segment's cues: chars.size() + 1 of them from start,
// each cue's share of `length` in proportion to its characters and at least
// 1 ms. With less than 1 ms a cue, each gets 1 ms.
std::vector<long long> cue_times(long long start, long long length, const std::vector<long long>& chars) {
    const long long cues = static_cast<long long>(chars.size());
    long long total = 0;
    for (long long c : chars) total += c;
    std::vector<long long> times(chars.size() + 1, start);
    if (length < cues || total == 0) {
        for (long long k = 1; k <= cues; ++k) times[k] = start + k;
        return times;
    }
    long long sum = 0;
    for (long long k = 1; k <= cues; ++k) {
        sum += chars[k - 1];
        times[k] = start + scaled(length, sum, total);
    }
    // Rounding down can leave a short cue with nothing: push it 1 ms past the
    // one before, then pull back any that got too close to the end.
    for (long long k = 1; k < cues; ++k) times[k] = std::max(times[k], times[k - 1] + 1);
    for (long long k = cues - 1; k >= 1; --k) times[k] = std::min(times[k], times[k + 1] - 1);
    return times;
}

// Each "-->" as "->", so that no line of an SRT cue reads as a time line.
std::u32string without_arrows(std::u32string text) {
    for (auto at = text.find(U"-->"); at != std::u32string::npos; at = text.find(U"-->", at > 0 ? at - 1 : 0)) {
        text.erase(at, 1);
    }
    return text;
}

std::string encode_line(const std::u32string& line, SubtitleFormat format) {
    std::string out;
    for (char32_t c : line) {
        if (format == SubtitleFormat::WebVtt && c == U'&') {
            out += "&amp;";
        } else if (format == SubtitleFormat::WebVtt && c == U'<') {
            out += "&lt;";
        } else if (format == SubtitleFormat::WebVtt && c == U'>') {
            out += "&gt;";
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

}  // namespace

SubtitleWriter::SubtitleWriter(SubtitleFormat format, CueSettings settings) : format_(format), settings_(settings) {}

std::string SubtitleWriter::header() const { return format_ == SubtitleFormat::WebVtt ? "WEBVTT\n\n" : ""; }

std::string SubtitleWriter::add(const Segment& segment) {
    if (!segment.ok) return "";
    std::u32string text = decode_utf8(segment.text);
    if (format_ == SubtitleFormat::Srt) text = without_arrows(std::move(text));
    const std::vector<CueLines> cues = layout_cues(text, settings_.max_line_chars, settings_.max_lines);
    if (cues.empty()) return "";

    std::vector<long long> chars;
    for (const CueLines& cue : cues) {
        long long count = 0;
        for (const std::u32string& line : cue) count += static_cast<long long>(line.size());
        chars.push_back(count);
    }
    const long long start = std::max(segment.start_ms, last_end_ms_);
    const long long length = segment.end_ms > start ? segment.end_ms - start : 0;
    const std::vector<long long> times = cue_times(start, length, chars);
    last_end_ms_ = times.back();

    const char separator = format_ == SubtitleFormat::Srt ? ',' : '.';
    std::string out;
    for (std::size_t k = 0; k < cues.size(); ++k) {
        if (format_ == SubtitleFormat::Srt) out += std::to_string(next_number_++) + '\n';
        out += timestamp(times[k], separator) + " --> " + timestamp(times[k + 1], separator) + '\n';
        for (const std::u32string& line : cues[k]) out += encode_line(line, format_) + '\n';
        out += '\n';
    }
    return out;
}

}  // namespace audio
}  // namespace ombrel_dictra
