// dictra-local's service: routing, the recognition request from its head to
// its answer (limits, load shedding, verification, decoding, recognition),
// and the media files of URL mode. The HTTPS side is http_server.h; the
// recogniser is behind engine.h.
#pragma once

#include <memory>
#include <string>

#include "engine.h"
#include "options.h"
#include "tls_state.h"

namespace dictra_local {

// What the service is given besides its settings.
struct ServiceSetup {
    TlsFiles tls;
    EngineFactory make_engine;
    std::string secret_id;
    std::string secret_key;  // never logged
};

class LocalService {
public:
    LocalService(Options options, ServiceSetup setup);
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    // Makes the engines and binds the listening socket (connections queue
    // from then on). Returns false with *error set on failure.
    bool start(std::string* error);
    int port() const;

    // Serves until stop() has been called and every request whose head had
    // arrived is answered. False, with *error set, when it cannot serve.
    bool run(std::string* error);
    // Stops accepting; waiting requests get engines until the grace time
    // ends. Safe from any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dictra_local
