#include "hangup_signal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dictra_local {

bool HangupSignal::open(std::string* error) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    fd_ = ombrel_dictra::files::UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (fd_.get() < 0) {
        *error = std::string("cannot take SIGHUP through a signalfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool HangupSignal::take() {
    bool any = false;
    signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    return any;
}

}  // namespace dictra_local
