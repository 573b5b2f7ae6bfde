#include "entries.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_set>

namespace dictra_cli {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string lower_extension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Files people keep beside their recordings that hold no audio dictra can
// decode (sequencer notes, editors' projects), reported by the walk
// instead of passed over in silence.
bool is_unreadable_audio_name(const std::string& path) {
    static const char* const kNames[] = {".mid", ".midi", ".aup", ".aup3", ".sesx", ".band"};
    const std::string ext = lower_extension(path);
    for (const char* name : kNames) {
        if (ext == name) return true;
    }
    return false;
}

const char* special_kind(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        default:
            return "not a regular file";
    }
}

// The type of an entry that is not a link, from the listing where it says
// (the is_* calls use it; only a file system that does not say costs a stat).
fs::file_type listed_type(const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_regular_file(ec)) return fs::file_type::regular;
    if (entry.is_fifo(ec)) return fs::file_type::fifo;
    if (entry.is_socket(ec)) return fs::file_type::socket;
    if (entry.is_block_file(ec)) return fs::file_type::block;
    if (entry.is_character_file(ec)) return fs::file_type::character;
    return ec ? fs::file_type::not_found : fs::file_type::unknown;
}

// Collects the recordings under a folder, and one failed entry for each
// folder inside it that cannot be read, so that nothing vanishes silently.
// Symlinked folders are not entered (they may loop or leave the tree);
// symlinked files are taken. Anything else with a recording's name is
// counted in the report.
void walk_into(const fs::path& folder, std::vector<Entry>& out, WalkReport& report) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    const fs::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        // The listing's own file type first: no stat for an entry that is
        // neither a link nor named like audio.
        std::error_code type_ec;
        const bool link = it->is_symlink(type_ec);
        if (!link && it->is_directory(type_ec)) {
            walk_into(it->path(), out, report);
            continue;
        }
        const std::string path = it->path().string();
        const bool recording = is_recording_name(path);
        if (!link && !recording && !is_unreadable_audio_name(path)) continue;
        std::error_code target_ec;
        const fs::file_type target = link ? fs::status(it->path(), target_ec).type() : listed_type(*it);
        if (link && target == fs::file_type::directory) {
            ++report.linked_folders;
            report.notes.push_back(path + ": a symlinked folder, not entered");
            continue;
        }
        if (!recording) {
            // Said, not skipped silently: a folder of phone memos would
            // otherwise give "0 entries" without a reason.
            if (is_unreadable_audio_name(path) && target == fs::file_type::regular) {
                ++report.unreadable_formats;
                report.notes.push_back(path + ": holds no recording dictra can read (notes or a project)");
            }
            continue;
        }
        if (target == fs::file_type::regular) {
            out.push_back(Entry{path, false, {}, {}});
        } else if (link && target_ec.value() == ELOOP) {
            ++report.link_loops;
            report.notes.push_back(path + ": a symlink loop");
        } else if (link && (target_ec || target == fs::file_type::not_found)) {
            ++report.dangling_links;
            report.notes.push_back(path + ": a dangling symlink");
        } else if (target != fs::file_type::not_found && target != fs::file_type::none) {
            ++report.special_files;
            report.notes.push_back(path + ": " + special_kind(target));
        }
    }
    if (ec) out.push_back(Entry{folder.string(), false, "cannot read the folder: " + ec.message(), {}});
}

void walk_folder(const std::string& root, std::vector<Entry>& out, WalkReport& report) {
    std::vector<Entry> found;
    walk_into(fs::path(root), found, report);
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.text < b.text; });
    for (auto& entry : found) {
        // The walk names what it found under root, so the name's tail is
        // what lies below it.
        std::error_code ec;
        entry.relative = fs::path(entry.text).lexically_relative(fs::path(root)).string();
        if (entry.relative.empty() || entry.relative.rfind("..", 0) == 0)
            entry.relative = fs::path(entry.text).filename().string();
        out.push_back(std::move(entry));
    }
}

void expand(const std::string& argument, std::vector<Entry>& out, WalkReport& report) {
    if (looks_like_url(argument)) {
        out.push_back(Entry{argument, true, {}, {}});
        return;
    }
    std::error_code ec;
    if (fs::is_directory(argument, ec)) {
        walk_folder(argument, out, report);
        return;
    }
    out.push_back(Entry{argument, false, {}, fs::path(argument).filename().string()});
}

}  // namespace

std::string WalkReport::summary() const {
    std::string text;
    auto add = [&](std::size_t n, const char* one, const char* many) {
        if (n == 0) return;
        if (!text.empty()) text += ", ";
        text += std::to_string(n) + " " + (n == 1 ? one : many);
    };
    add(special_files, "special file", "special files");
    add(dangling_links, "dangling link", "dangling links");
    add(link_loops, "symlink loop", "symlink loops");
    add(linked_folders, "symlinked folder", "symlinked folders");
    add(unreadable_formats, "file of a kind dictra does not read (e.g. .mid)",
        "files of kinds dictra does not read (e.g. .mid)");
    return text;
}

bool is_recording_name(const std::string& path) {
    // What FFmpeg's libraries decode: plain audio, phone
    // memos, and videos (their first audio track).
    static const char* const kNames[] = {".wav", ".mp3", ".flac", ".ogg", ".oga", ".opus", ".m4a", ".m4b",
                                         ".aac", ".wma", ".amr",  ".3gp", ".aif", ".aiff", ".caf", ".wv",
                                         ".mp4", ".m4v", ".mov",  ".mkv", ".mka", ".webm", ".wmv", ".avi"};
    const std::string ext = lower_extension(path);
    for (const char* name : kNames) {
        if (ext == name) return true;
    }
    return false;
}

bool looks_like_url(std::string_view text) { return starts_with(text, "http://") || starts_with(text, "https://"); }

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::optional<std::uint64_t> small_number(const std::string& digits) {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<Shard> parse_shard(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
    const auto index = small_number(text.substr(0, slash));
    const auto count = small_number(text.substr(slash + 1));
    if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
    return Shard{*index, *count};
}

bool in_shard(const Entry& entry, const Shard& shard) { return fnv1a64(entry.text) % shard.count == shard.index; }

std::vector<Entry> collect_entries(const std::vector<std::string>& arguments, std::istream& input, WalkReport* report) {
    WalkReport ignored;
    WalkReport& walked = report ? *report : ignored;
    std::vector<Entry> all;
    bool input_read = false;
    for (const auto& argument : arguments) {
        if (argument != "-") {
            expand(argument, all, walked);
            continue;
        }
        if (input_read) continue;  // standard input has only one content
        input_read = true;
        std::string line;
        while (std::getline(input, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line != "-") expand(line, all, walked);
        }
    }
    std::vector<Entry> unique;
    std::unordered_set<std::string> seen;
    for (auto& entry : all) {
        if (seen.insert(entry.text).second) unique.push_back(std::move(entry));
    }
    return unique;
}

}  // namespace dictra_cli
