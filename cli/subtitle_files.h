// --format srt and vtt: a subtitle file per recording, written whole (to a
// file beside it, then renamed into place) once the recording is done, and
// never replacing a file that is there unless --force says so.
#pragma once

#include <string>

#include "entries.h"
#include "ombrel_dictra/subtitles.h"
#include "row_format.h"

namespace dictra_cli {

struct SubtitleTarget {
    ombrel_dictra::audio::SubtitleFormat format = ombrel_dictra::audio::SubtitleFormat::Srt;
    ombrel_dictra::audio::CueSettings cues;
    std::string file;  // -o FILE: the one recording's subtitles
    std::string dir;   // --output-dir DIR: each at DIR/<its place under the folder given>.srt
    bool force = false;
};

// Where the entry's subtitles go; "" for standard output (one recording,
// neither -o nor --output-dir).
std::string subtitle_path(const SubtitleTarget& target, const Entry& entry);

// The whole subtitle file of a row (its segments, or one cue spanning the
// recording when it went whole).
std::string subtitle_text(const SubtitleTarget& target, const Row& row);

// Writes text to path: folders made as needed, the file written beside it
// and renamed into place; an existing file is kept (false, "PATH exists:
// --force replaces it") unless target.force.
bool write_subtitle_file(const SubtitleTarget& target, const std::string& path, const std::string& text,
                         std::string& error);

}  // namespace dictra_cli
