// What to transcribe: the command line's paths, folders walked for
// recordings, lines of standard input, and the share of them one shard takes.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictra_cli {

struct Entry {
    std::string text;     // the path or URL as given, or as the walk found it
    bool is_url = false;  // http:// or https://: sent as a URL, not read here
    std::string problem;  // set when the entry failed before any try (e.g. an unreadable folder)
};

// "K/N" with 0 <= K < N: the entries whose hash is K modulo N.
struct Shard {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

bool looks_like_url(std::string_view text);

// FNV-1a, 64 bits: stable on every machine, so that separate shard jobs
// agree on who takes which entry.
std::uint64_t fnv1a64(std::string_view text);

std::optional<Shard> parse_shard(const std::string& text);
bool in_shard(const Entry& entry, const Shard& shard);

// Expands the PATH arguments in order: "-" reads one path or URL per line
// from `input` (each line then expanded as an argument would be), a folder
// gives its .wav/.mp3 files (any case) in sorted order without following
// symlinked folders, anything else is taken as it is (a missing file fails
// later as its own row). An entry seen twice is kept once, where it first
// appeared.
std::vector<Entry> collect_entries(const std::vector<std::string>& arguments, std::istream& input);

}  // namespace dictra_cli
