// A text laid out as cues: lines of a bounded number of characters, a
// bounded number of lines a cue.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ombrel_dictra {
namespace audio {

using CueLines = std::vector<std::u32string>;

// The cues text needs, in order. Words are what is between separators
// (is_word_separator); a line holds as many words as fit in max_line_chars
// code points with one space between them, and a word longer than a line is
// cut into line-long pieces. max_lines lines make a cue. No words, no cues.
// Both limits are at least 1.
std::vector<CueLines> layout_cues(const std::u32string& text, std::size_t max_line_chars, std::size_t max_lines);

}  // namespace audio
}  // namespace ombrel_dictra
