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
    // Its place under the folder it was found in ("a/talk.flac" for a walk
    // of "in" that found "in/a/talk.flac"), or its file name when it was
    // named itself: where a file made from it goes under --output-dir.
    std::string relative;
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
// A whole number of at most 9 digits, or nullopt (a shard's K or N).
std::optional<std::uint64_t> small_number(const std::string& digits);
bool in_shard(const Entry& entry, const Shard& shard);

// What a folder walk passed over among names that look like recordings,
// and each one's path and reason for --verbose.
struct WalkReport {
    std::size_t special_files = 0;  // FIFOs, sockets, devices
    std::size_t dangling_links = 0;
    std::size_t link_loops = 0;
    std::size_t linked_folders = 0;      // symlinked folders are not entered
    std::size_t unreadable_formats = 0;  // .mid, .aup3, ...: files beside recordings that hold no audio dictra decodes
    std::vector<std::string> notes;      // "PATH: a FIFO", ...
    std::size_t total() const {
        return special_files + dangling_links + link_loops + linked_folders + unreadable_formats;
    }
    // "2 special files, 1 dangling link"; "" when nothing was passed over.
    std::string summary() const;
};

// .wav .mp3 .flac .ogg .oga .opus, any case.
bool is_recording_name(const std::string& path);

// Expands the PATH arguments in order: "-" reads one path or URL per line
// from `input` (each line then expanded as an argument would be), a folder
// gives its recordings by name (is_recording_name) in sorted order without
// following symlinked folders, anything else is taken as it is (a missing
// file fails later as its own row). An entry seen twice is kept once, where
// it first appeared. What the walks passed over goes into `report`.
std::vector<Entry> collect_entries(const std::vector<std::string>& arguments, std::istream& input,
                                   WalkReport* report = nullptr);

}  // namespace dictra_cli
