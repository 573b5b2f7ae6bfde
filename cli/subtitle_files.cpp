#include "subtitle_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace dictra_cli {

namespace fs = std::filesystem;

namespace {

std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool write_whole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string subtitle_path(const SubtitleTarget& target, const Entry& entry) {
    if (!target.file.empty()) return target.file;
    if (target.dir.empty()) return "";
    const char* ext = target.format == ombrel_dictra::audio::SubtitleFormat::Srt ? ".srt" : ".vtt";
    const std::string relative = entry.relative.empty() ? fs::path(entry.text).filename().string() : entry.relative;
    return (fs::path(target.dir) / fs::path(relative).replace_extension(ext)).string();
}

std::string subtitle_text(const SubtitleTarget& target, const Row& row) {
    ombrel_dictra::audio::SubtitleWriter writer(target.format, target.cues);
    std::string text = writer.header();
    if (row.split) {
        for (const auto& segment : row.segments) text += writer.add(segment);
    } else {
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
    const std::string aside = path + ".dictra-part";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        error = reason("cannot create", aside);
        return false;
    }
    bool ok = write_whole(fd, text);
    if (!ok) error = reason("cannot write", aside);
    if (::close(fd) != 0 && ok) {
        error = reason("cannot write", aside);
        ok = false;
    }
    if (ok) {
        // Without --force an existing file stays as it is, even one made
        // meanwhile by someone else: the rename refuses to replace it.
        const int renamed = target.force
                                ? ::rename(aside.c_str(), path.c_str())
                                : ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (renamed != 0) {
            error = errno == EEXIST ? path + " exists: --force replaces it" : reason("cannot write", path);
            ok = false;
        }
    }
    if (!ok) ::unlink(aside.c_str());
    return ok;
}

}  // namespace dictra_cli
