// The pieces of long recordings already answered, kept beside the output
// (FILE.pieces, JSON lines) as each piece ends, so that --resume sends only
// the pieces of an unfinished recording that have no ok answer yet. A piece
// is known by its recording and its times: the same recording cut with the
// same settings gives the same pieces again.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrel_dictra/segment.h"
#include "ombrel_files/unique_fd.h"

namespace dictra_cli {

class PieceLog {
public:
    PieceLog() = default;
    ~PieceLog();
    PieceLog(const PieceLog&) = delete;
    PieceLog& operator=(const PieceLog&) = delete;

    // For OUTPUT.pieces: with `resume`, reads the pieces it holds (a line
    // cut short by a kill is dropped), else removes what an earlier run
    // left. The file is made when the first piece is added. False with the
    // reason when an old one cannot be removed.
    bool open(const std::string& output, bool resume, std::string& error);

    // The ok pieces an earlier run got for this recording, by (start, end).
    std::map<std::pair<long long, long long>, ombrel_dictra::audio::Segment> known(const std::string& path) const;

    // Adds an ok piece, whole, in one write; false when it cannot (the run
    // goes on: a resumed run then sends that piece again).
    bool add(const std::string& path, const ombrel_dictra::audio::Segment& segment);

    // Every recording has its row: the log is no longer needed.
    void remove();

    static std::string path_for(const std::string& output) { return output + ".pieces"; }

private:
    std::string path_;
    ombrel_dictra::files::UniqueFd fd_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<ombrel_dictra::audio::Segment>> known_;
};

}  // namespace dictra_cli
