#include <poll.h>

#include "http_message.h"

namespace dictra_local {

// A look at the socket without reading it: what the client sent meanwhile
// (a pipelined request) stays for the loop.
bool ClientLink::gone() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace dictra_local
