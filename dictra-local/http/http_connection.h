// One client connection of the HTTPS server, from the TLS handshake to the
// close: reads request heads and bodies within their limits and deadlines,
// hands each request to the handler, writes its answer and logs it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>

#include "http_message.h"

namespace dictra_local {

struct ConnectionContext {
    SSL_CTX* ctx = nullptr;
    const RequestHandler* handler = nullptr;
    std::chrono::milliseconds head_timeout{10000};
    std::chrono::milliseconds io_timeout{30000};
    int stop_fd = -1;  // readable once the server stops
    const std::atomic<bool>* stopping = nullptr;
    // While stopping, bodies must have arrived by then (steady clock ticks).
    const std::atomic<std::chrono::steady_clock::rep>* body_deadline = nullptr;
};

// Serves the accepted socket fd (taken over) until the connection ends.
void serve_connection(const ConnectionContext& context, int fd);

}  // namespace dictra_local
