// What the HTTPS server is told of its limits and deadlines. The service
// fills every field from its own settings (its defaults are written there,
// once); nothing here knows what the requests are for.
#pragma once

#include <cstddef>
#include <string>

namespace dictra_local {

struct HttpServerOptions {
    std::string listen_host;
    int listen_port = 0;  // 0: any free port
    std::size_t max_connections = 0;
    // Threads that run HttpExchange::finish; bodies complete beyond them
    // wait their turn.
    std::size_t handler_threads = 1;

    double head_timeout_seconds = 0;  // a complete head within this of opening or of the last answer
    double io_timeout_seconds = 0;    // no byte of a body, or of an answer taken, for this long: closed
    // A body must arrive, and an answer be taken, at this many bytes a
    // second at least, averaged over each rate window; 0: no minimum.
    double min_body_rate = 0;
    double min_send_rate = 0;
    double rate_window_seconds = 0;
    // After a refusal sent before the whole body was read, what the client
    // still sends is read and dropped for this long at most, and at most
    // linger_bytes of it.
    double linger_seconds = 0;
    std::size_t linger_bytes = 0;
};

}  // namespace dictra_local
