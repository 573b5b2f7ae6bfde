// Every setting of dictra-local with its default, written once: main() binds
// its command-line options to these fields (so --help shows these values),
// the service and its HTTPS server read them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace dictra_local {

// What each media answer counts against max_memory: its piece of the file
// and its TLS records.
constexpr std::size_t kMediaAnswerHold = 128 * 1024;

// One pocketsphinx decoder's own resident memory, rounded up (measured: 90
// MiB once loaded, 97 MiB after its first recordings).
constexpr std::size_t kDecoderBytes = std::size_t{100} << 20;

// The decoders made when --workers is not given: one per core the process
// may run on, but only as many as fit, at kDecoderBytes each, in half of
// max_memory (the decoders' memory is not in the budget, which is the
// requests'); at least one, at most 64.
inline int default_workers(unsigned cores, std::size_t max_memory) {
    const std::size_t fit = max_memory / 2 / kDecoderBytes;
    return static_cast<int>(std::clamp<std::size_t>(std::min<std::size_t>(cores, fit), 1, 64));
}

struct Options {
    // Where and how to listen.
    std::string listen_host = "127.0.0.1";
    int listen_port = 8443;  // 0: any free port
    std::string state_dir = ".dictra-local";
    std::optional<std::filesystem::path> media_dir;        // canonical
    std::optional<std::filesystem::path> media_dir_named;  // as given, made absolute: resolved again on SIGHUP

    // Requests.
    std::size_t max_body = std::size_t{64} << 20;  // bytes
    double max_audio_seconds = 600;
    int workers = 0;                                // recognition decoders; 0: default_workers()
    std::optional<std::size_t> queue;               // requests that may wait for one; unset: 4 x workers
    double max_wait_seconds = 60;                   // longer waits are answered ServiceBusy
    double grace_seconds = 30;                      // after a stop signal
    std::size_t max_memory = std::size_t{1} << 30;  // all requests in progress together

    // Connections.
    std::size_t max_connections = 256;
    double head_timeout_seconds = 10;  // a complete head within this of opening or of the last answer
    double io_timeout_seconds = 30;    // no byte of a body, or of an answer taken, for this long: closed
    // A body must arrive, and an answer be taken, at this many bytes a
    // second at least, averaged over each rate window; 0: no minimum.
    double min_body_rate = 1024;
    double min_send_rate = 1024;
    double rate_window_seconds = 10;
    // After a refusal sent before the whole body was read, what the client
    // still sends is read and dropped for this long at most (and at most
    // --max-body bytes), so that it reads the answer instead of a reset.
    double linger_seconds = 5;

    // The test seam (test_seam.h), for the service's own tests; unset in use.
    std::optional<std::filesystem::path> test_hold_dir;

    std::size_t queue_limit() const { return queue ? *queue : 4 * static_cast<std::size_t>(std::max(workers, 1)); }
};

}  // namespace dictra_local
