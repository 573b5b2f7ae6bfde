/*
 * Works out where a recording's subtitles go, renders its row as subtitle text and puts the file
 * in place. The text goes to a neighbouring file that is renamed only after it is written and
 * closed, so the final path never shows a half-written file.
 */
#include "subtitle_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "file_writes.h"

namespace dictra_cli {

namespace fs = std::filesystem;

std::string subtitle_path(const SubtitleTarget& target, const Entry& entry) {
    if (!target.file.empty()) return target.file;
    if (target.dir.empty()) return "";
    const char* ext = target.format == ombrel_dictra::audio::SubtitleFormat::Srt ? ".srt" : ".vtt";
    // Keeps the entry's relative folders: with Srt, "day1/talk.mp3" under "out" becomes
    // "out/day1/talk.srt".
    const std::string relative = entry.relative.empty() ? fs::path(entry.text).filename().string() : entry.relative;
    return (fs::path(target.dir) / fs::path(relative).replace_extension(ext)).string();
}

std::string subtitle_text(const SubtitleTarget& target, const Row& row) {
    ombrel_dictra::audio::SubtitleWriter writer(target.format, target.cues);
    std::string text = writer.header();
    if (row.split) {
        for (const auto& segment : row.segments) text += writer.add(segment);
    } else {
        // A recording sent whole is rendered as one segment that ends at the recording's length.
        ombrel_dictra::audio::Segment whole;
        whole.end_ms = row.audio_ms;
        whole.text = row.text;
        whole.ok = row.ok;
        text += writer.add(whole);
    }
    return text;
}

bool write_subtitle_file(const SubtitleTarget& target, const std::string& path, const std::string& text,
                         std::string& error) {
    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) {
        error = "cannot make the folder " + parent.string() + ": " + ec.message();
        return false;
    }
    // In the target's own folder, so that the rename does not cross file systems. A leftover of
    // that name is truncated; a symbolic link there makes the open fail.
    const std::string aside = path + ".dictra-part";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        error = file_error("cannot create", aside);
        return false;
    }
    bool ok = write_whole(fd, text);
    if (!ok) error = file_error("cannot write", aside);
    // Closing can report a late write error, which also fails the file; an earlier error keeps its
    // message.
    if (::close(fd) != 0 && ok) {
        error = file_error("cannot write", aside);
        ok = false;
    }
    if (ok) {
        // Without --force an existing file stays as it is, even one made
        // meanwhile by someone else: the rename refuses to replace it.
        const int renamed = target.force
                                ? ::rename(aside.c_str(), path.c_str())
                                : ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (renamed != 0) {
            error = errno == EEXIST ? path + " exists: --force replaces it" : file_error("cannot write", path);
            ok = false;
        }
    }
    // Runs after the messages are built, since unlink may change errno.
    if (!ok) ::unlink(aside.c_str());
    return ok;
}

}  // namespace dictra_cli
