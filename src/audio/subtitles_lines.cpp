/*
 * Turns a text into cues in three passes: it is split into words, the words are packed into lines,
 * and the lines are grouped a few at a time. Both inner steps count code points, so a limit never
 * cuts through a UTF-8 sequence.
 */
#include "subtitles_lines.h"

#include <algorithm>

#include "utf8_text.h"

namespace ombrel_dictra {
namespace audio {

namespace {

std::vector<std::u32string> words_of(const std::u32string& text) {
    std::vector<std::u32string> words;
    std::u32string word;
    for (char32_t c : text) {
        if (!is_word_separator(c)) {
            word += c;
        } else if (!word.empty()) {
            // A word is stored only when it has characters, so runs of separators and those at
            // either end give no empty words. The clear gives the moved-from string a known state
            // again.
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Greedy: each line takes words until the next would not fit.
std::vector<std::u32string> break_lines(const std::vector<std::u32string>& words, std::size_t max_chars) {
    std::vector<std::u32string> lines;
    std::u32string line;
    for (const std::u32string& word : words) {
        // The 1 is the joining space: with a limit of 10, "hello" and "world" need 11 and go on
        // two lines.
        if (!line.empty() && line.size() + 1 + word.size() <= max_chars) {
            line += U' ';
            line += word;
            continue;
        }
        if (!line.empty()) lines.push_back(std::move(line));
        std::size_t at = 0;
        // Stops while something is left, so the rest is never empty: with a limit of 4, a word of
        // 10 gives lines of 4 and 4 and leaves 2, which the next words may join.
        for (; word.size() - at > max_chars; at += max_chars) lines.push_back(word.substr(at, max_chars));
        line = word.substr(at);
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace

std::vector<CueLines> layout_cues(const std::u32string& text, std::size_t max_line_chars, std::size_t max_lines) {
    // A limit of 0 is raised to 1 here and below, since a step of 0 would keep either cutting loop
    // from ending.
    const std::vector<std::u32string> lines = break_lines(words_of(text), std::max<std::size_t>(max_line_chars, 1));
    const std::size_t per_cue = std::max<std::size_t>(max_lines, 1);
    std::vector<CueLines> cues;
    for (std::size_t at = 0; at < lines.size(); at += per_cue) {
        const auto first = lines.begin() + static_cast<std::ptrdiff_t>(at);
        // The last cue takes what is left: 5 lines at 2 a cue give 2, 2 and 1.
        cues.emplace_back(first, first + static_cast<std::ptrdiff_t>(std::min(per_cue, lines.size() - at)));
    }
    return cues;
}

}  // namespace audio
}  // namespace ombrel_dictra
