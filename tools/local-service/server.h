// The HTTPS side of dictra-local: routing, reading the body within its limit,
// verification, decoding, recognition, JSON answers and one log line per
// request on standard error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tls_state.h"

namespace dictra_local {

struct ServiceOptions {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8443;  // 0: any free port
    TlsFiles tls;
    std::optional<std::filesystem::path> media_dir;  // canonical
    std::size_t max_body = 64u << 20;
    int workers = 2;
    double max_audio_seconds = 600;
    std::string model_dir;
    std::string secret_id;
    std::string secret_key;  // never logged
};

class LocalService {
public:
    explicit LocalService(ServiceOptions options);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Loads the decoders and binds the listening socket (connections queue
    // from then on). Returns false with *error set on failure.
    bool start(std::string* error);
    int port() const;

    // Serves until stop() is called; returns false when serving failed.
    bool run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dictra_local
