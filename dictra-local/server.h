// dictra-local's service: routing, the recognition request from its head to
// its answer (limits, load shedding, verification, decoding, recognition),
// and the media files of URL mode. The HTTPS side is http_server.h; the
// recogniser is behind engine.h.
#pragma once

#include <functional>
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

    // Binds the listening socket (connections queue from then on) and makes
    // all that serving needs but the engines. Returns false with *error set
    // on failure.
    bool start(std::string* error);
    int port() const;
    // After start(), while run() serves on another thread: loads the engines
    // (seconds). Until it returns, probes are answered ("loading") and
    // recognition requests refused with 503 ServiceBusy. False, with *error
    // set, when the service cannot serve with them (it should then stop());
    // true with nothing loaded when stop() came first.
    bool load(std::string* error);
    bool ready() const;     // loaded, and no stop signal came
    bool draining() const;  // stop() was called

    // Before run(): on_readable runs on the event loop whenever fd is
    // readable; it must not block.
    void watch(int fd, std::function<void()> on_readable);
    // Resolves --media-dir again (a link to it may lead elsewhere now).
    // A line for the log saying what it serves; empty without --media-dir.
    std::string reload_media();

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
