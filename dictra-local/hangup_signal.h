// SIGHUP taken as an event of the event loop: a signalfd, readable while a
// SIGHUP is pending. The signal must be blocked in every thread (in main,
// before any thread starts), so that no handler runs and the signalfd
// receives it instead.
#pragma once

#include <string>

#include "ombrel_files/unique_fd.h"

namespace dictra_local {

class HangupSignal {
public:
    // False, with *error set, when the signalfd cannot be made.
    bool open(std::string* error);
    int fd() const { return fd_.get(); }
    // Reads the pending SIGHUPs (several in a row count as one); true if there was one.
    bool take();

private:
    ombrel_dictra::files::UniqueFd fd_;
};

}  // namespace dictra_local
