/*
 * Keeps finished pieces of long recordings as JSON lines in a file and gives them back to a
 * resumed run. open comes first: it sets path_, without which add refuses, and on resume fills
 * known_ from the file. known answers from that memory alone, so pieces added during this run do
 * not show up in it. add appends to the file, and remove closes and deletes it.
 */
#include "piece_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "file_writes.h"

namespace dictra_cli {

PieceLog::~PieceLog() = default;

bool PieceLog::open(const std::string& output, bool resume, std::string& error) {
    path_ = path_for(output);
    if (resume) {
        std::ifstream in(path_, std::ios::binary);
        std::string line;
        while (in && std::getline(in, line)) {
            if (in.eof()) break;  // no line ending: cut short by a kill
            const auto json = nlohmann::json::parse(line, nullptr, false);
            if (json.is_discarded() || !json.is_object() || !json.contains("path") || !json["path"].is_string())
                continue;
            ombrel_dictra::audio::Segment s;
            s.start_ms = json.value("start_ms", -1LL);
            s.end_ms = json.value("end_ms", -1LL);
            s.text = json.value("text", std::string());
            s.attempts = json.value("attempts", 0);
            s.forced = json.value("forced", false);
            // A missing time reads as -1 and is dropped here, as is a piece from 5000 to 5000,
            // which has no length.
            if (s.start_ms < 0 || s.end_ms <= s.start_ms) continue;
            known_[json["path"].get<std::string>()].push_back(std::move(s));
        }
    }
    // A run that starts anew drops what an earlier one left; the file itself
    // is made only when a first piece ends.
    if (!resume && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        error = file_error("cannot remove", path_);
        return false;
    }
    return true;
}

std::map<std::pair<long long, long long>, ombrel_dictra::audio::Segment> PieceLog::known(
    const std::string& path) const {
    std::map<std::pair<long long, long long>, ombrel_dictra::audio::Segment> out;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = known_.find(path);
    if (it == known_.end()) return out;
    // Pieces are kept in file order, so when two have the same times the later one wins.
    for (const auto& s : it->second) out[{s.start_ms, s.end_ms}] = s;
    return out;
}

bool PieceLog::add(const std::string& path, const ombrel_dictra::audio::Segment& segment) {
    if (path_.empty() || !segment.ok) return false;
    nlohmann::ordered_json json;
    json["path"] = path;
    json["start_ms"] = segment.start_ms;
    json["end_ms"] = segment.end_ms;
    json["text"] = segment.text;
    json["attempts"] = segment.attempts;
    json["forced"] = segment.forced;
    // JSON escapes a line break inside text, so one piece stays one line for getline in open. With
    // replace, invalid UTF-8 becomes a replacement character; the default handler would throw.
    const std::string line = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_.get() < 0) fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (fd_.get() < 0) return false;
    return write_whole(fd_.get(), line);
}

void PieceLog::remove() {
    std::lock_guard<std::mutex> lock(mutex_);
    // path_ stays set, so an add after this would make the file again: call it when no piece is
    // still to come.
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace dictra_cli
