// dictra-local's service: routing, the recognition request from its head to
// its answer (limits, load shedding, verification, decoding, recognition),
// and the media files of URL mode. The HTTPS side is http_server.h; the
// recogniser is behind engine.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine.h"
#include "tls_state.h"

namespace dictra_local {

struct ServiceOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8443;  // 0: any free port
    TlsFiles tls;
    std::optional<std::filesystem::path> media_dir;  // canonical
    std::size_t max_body = 64u << 20;
    int workers = 2;
    std::size_t queue = 8;              // requests that may wait for an engine
    double max_wait_seconds = 60;       // longer waits are answered ServiceBusy
    double grace_seconds = 30;          // after a stop signal
    std::size_t max_memory = 1u << 30;  // all requests in progress together
    std::size_t max_connections = 256;
    double max_audio_seconds = 600;
    EngineFactory make_engine;
    std::string secret_id;
    std::string secret_key;  // never logged
};

class LocalService {
public:
    explicit LocalService(ServiceOptions options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Makes the engines and binds the listening socket (connections queue
    // from then on). Returns false with *error set on failure.
    bool start(std::string* error);
    int port() const;

    // Serves until stop() has been called and every request whose head had
    // arrived is answered.
    void run();
    // Stops accepting; waiting requests get engines until the grace time
    // ends. Safe from any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dictra_local
