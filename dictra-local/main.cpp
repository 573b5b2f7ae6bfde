// dictra-local: the recognition service's stand-in on the developer's own
// machine. It accepts the client's signed sentence-recognition request over
// HTTPS, verifies it strictly, recognises the recording offline and answers
// in JSON.
//
// Credentials come from the environment (OMBREL_SECRET_ID and
// OMBREL_SECRET_KEY), never from the command line. It listens first, then
// loads its decoders (answering /healthz and /readyz meanwhile); when ready
// it prints one line, "listening on https://localhost:PORT ca=PATH", to
// standard output, and tells systemd (READY=1). SIGTERM or SIGINT stops it
// cleanly (exit 0 once every request in flight is answered); a second one
// ends it at once. SIGHUP opens --log-file again and resolves --media-dir
// again.
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "hangup_signal.h"
#include "http_head.h"
#include "log_file.h"
#include "notify.h"
#include "options.h"
#include "pocketsphinx_engine.h"
#include "server.h"
#include "tls_state.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool parse_listen(const std::string& text, std::string* host, int* port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(p);
    if (value > 65535) return false;
    // "localhost" may resolve to ::1 first; the service means IPv4 loopback.
    *host = h == "localhost" ? "127.0.0.1" : h;
    *port = value;
    return true;
}

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// One whole line on standard error (the log), written at once so that
// other threads' lines do not cut into it.
void log_line(const std::string& text) {
    const std::string line = "dictra-local: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int fail(const std::string& message) {
    log_line(message);
    return 2;
}

// A number (of seconds, or bytes a second) in [low, high]. CLI::Range lets NaN through (every
// comparison with it is false), so finiteness is checked first.
CLI::Validator finite_between(double low, double high, const std::string& unit) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v))
                return "\"" + text + "\" is not a finite number";
            if (v < low || v > high)
                return "\"" + text + "\" is not between " + std::to_string(low) + " and " + std::to_string(high);
            return {};
        },
        unit + " in [" + CLI::detail::to_string(low) + " - " + CLI::detail::to_string(high) + "]");
}

CLI::Validator seconds_between(double low, double high) { return finite_between(low, high, "SECONDS"); }

// The cores this process may run on: its affinity mask, as taskset, cgroups'
// cpusets or a container runtime set it.
unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    dictra_local::Options o;
    CLI::App app{
        "dictra-local: a local stand-in for the sentence-recognition service. It verifies every request "
        "strictly and recognises English speech offline.\n"
        "Credentials come from the environment: OMBREL_SECRET_ID and OMBREL_SECRET_KEY.\n"
        "A connection must send a complete request head within " +
            number_text(o.head_timeout_seconds) +
            " s of opening (or of its last answer), else it is closed; request lines over " +
            std::to_string(dictra_local::kMaxRequestLine / 1024) + " KiB are refused with 414, header fields over " +
            std::to_string(dictra_local::kMaxHeaderBytes / 1024) +
            " KiB with 431. A refusal sent before the body was read ends in a lingering close (what the client "
            "still sends is read and dropped for up to " +
            number_text(o.linger_seconds) +
            " s) so that it reads the answer. SIGTERM or SIGINT: stop accepting, answer every request already "
            "sent, exit 0; a second signal exits at once.",
        "dictra-local"};
    std::string listen = o.listen_host + ":" + std::to_string(o.listen_port);
    std::string cert, key, ca;
    std::string media_dir;
    std::string model_dir = DICTRA_LOCAL_MODEL_DIR;
    std::size_t queue = 0;
    app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free port")->capture_default_str();
    auto* cert_opt =
        app.add_option("--cert", cert, "server certificate (PEM); default: a throwaway one in --state-dir");
    auto* key_opt = app.add_option("--key", key, "private key of --cert (PEM)");
    cert_opt->needs(key_opt);
    key_opt->needs(cert_opt);
    app.add_option("--ca", ca, "with --cert: the CA file clients must trust, for the ready line (default: --cert)")
        ->needs(cert_opt);
    app.add_option("--state-dir", o.state_dir, "where the throwaway CA and certificate are kept")
        ->capture_default_str();
    app.add_option("--media-dir", media_dir,
                   "serve this directory's files at https://localhost:PORT/media/NAME (sent from disk in pieces; "
                   "each answer counts " +
                       std::to_string(dictra_local::kMediaAnswerHold / 1024) + " KiB against --max-memory)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--max-body", o.max_body, "largest request body accepted, in bytes")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    const unsigned cores = available_cores();
    auto* workers_opt =
        app.add_option("--workers", o.workers,
                       "number of recognition decoders, about " + std::to_string(dictra_local::kDecoderBytes >> 20) +
                           " MiB each (default: one per core this process may run on, but no more than fit "
                           "in half of --max-memory; here " +
                           std::to_string(cores) + " cores and, at the default --max-memory, " +
                           std::to_string(dictra_local::default_workers(cores, o.max_memory)) + " decoders)")
            ->check(CLI::Range(1, 64));
    auto* queue_opt = app.add_option("--queue", queue,
                                     "requests that may wait for a decoder; more are answered 503 ServiceBusy at "
                                     "once (default: 4 x --workers)")
                          ->check(CLI::Range(std::size_t{0}, std::size_t{100000}));
    app.add_option("--max-wait", o.max_wait_seconds,
                   "seconds a request may wait for a decoder, counted from the arrival of its head; after that "
                   "it is answered 503 ServiceBusy")
        ->capture_default_str()
        ->check(seconds_between(0.001, 86400));
    app.add_option("--grace", o.grace_seconds,
                   "seconds after SIGTERM/SIGINT during which requests in flight still get a decoder; the rest "
                   "are answered 503 ServiceStopping")
        ->capture_default_str()
        ->check(seconds_between(0, 86400));
    app.add_option("--max-memory", o.max_memory,
                   "bytes all requests in progress may hold together (bodies as they arrive, recordings, samples, "
                   "media answers); a request that would pass it is answered 503 ServiceBusy")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections", o.max_connections,
                   "open connections at most; a new one past it takes the place of the open one that has made the "
                   "least progress (idle, a head still coming, a body below --min-body-rate; a lingering close only "
                   "when none is left), and is "
                   "closed at once only when every open one is busy with a request")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}));
    app.add_option("--min-body-rate", o.min_body_rate,
                   "bytes a second a body must arrive at, averaged over each --rate-window; slower ones are "
                   "answered 408 RequestTimeout and the connection is closed (0: no minimum)")
        ->capture_default_str()
        ->check(finite_between(0, 1e12, "BYTES/S"));
    app.add_option("--min-send-rate", o.min_send_rate,
                   "bytes a second a client must take an answer at, averaged over each --rate-window, else the "
                   "connection is closed (0: no minimum)")
        ->capture_default_str()
        ->check(finite_between(0, 1e12, "BYTES/S"));
    app.add_option("--rate-window", o.rate_window_seconds, "seconds over which the minimum rates are averaged")
        ->capture_default_str()
        ->check(seconds_between(0.5, 3600));
    app.add_option("--max-audio-seconds", o.max_audio_seconds, "longest recording accepted, in seconds")
        ->capture_default_str()
        ->check(seconds_between(1.0, 36000.0));
    app.add_option("--model-dir", model_dir, "US English model directory")->capture_default_str();
    std::string log_path;
    app.add_option("--log-file", log_path,
                   "append the log (one line per answer, and the service's own lines) to this file instead of "
                   "standard error; SIGHUP opens it again, for logrotate");
    // The seam the service's own tests hold it by (test_seam.h); no group, so not in --help.
    std::string test_hold_dir;
    app.add_option("--test-hold-dir", test_hold_dir)->group("")->check(CLI::ExistingDirectory);
    app.set_version_flag("--version", std::string("dictra-local ") + DICTRA_LOCAL_VERSION);
    CLI11_PARSE(app, argc, argv);

    if (!parse_listen(listen, &o.listen_host, &o.listen_port))
        return fail("--listen must be HOST:PORT (e.g. 127.0.0.1:8443, [::1]:0), not \"" + listen + "\"");
    dictra_local::ServiceSetup setup;
    setup.secret_id = env("OMBREL_SECRET_ID");
    setup.secret_key = env("OMBREL_SECRET_KEY");
    if (setup.secret_id.empty() || setup.secret_key.empty())
        return fail(
            "set OMBREL_SECRET_ID and OMBREL_SECRET_KEY in the environment: the service accepts only "
            "requests signed with this credential pair");
    if (queue_opt->count() > 0) o.queue = queue;
    if (workers_opt->count() == 0) o.workers = dictra_local::default_workers(cores, o.max_memory);
    if (!test_hold_dir.empty()) o.test_hold_dir = test_hold_dir;
    setup.make_engine = [model_dir](std::string* error) {
        return dictra_local::make_pocketsphinx_engine(model_dir, error);
    };
    std::error_code ec;
    if (!media_dir.empty()) {
        o.media_dir = std::filesystem::canonical(media_dir, ec);
        if (ec) return fail("cannot use --media-dir " + media_dir + ": " + ec.message());
        o.media_dir_named = std::filesystem::absolute(media_dir, ec);
        if (ec) return fail("cannot use --media-dir " + media_dir + ": " + ec.message());
    }
    if (!cert.empty()) {
        setup.tls.cert = cert;
        setup.tls.key = key;
        setup.tls.ca = ca.empty() ? cert : ca;
    } else {
        std::string error;
        if (!dictra_local::ensure_local_certificates(o.state_dir, &setup.tls, &error)) return fail(error);
    }
    const std::string ca_path = std::filesystem::absolute(setup.tls.ca, ec).string();
    std::optional<dictra_local::LogFile> log;
    if (!log_path.empty()) {
        log.emplace(std::filesystem::absolute(log_path, ec));
        std::string error;
        if (ec) return fail("cannot use --log-file " + log_path + ": " + ec.message());
        if (!log->reopen(&error)) return fail(error);
    }

    // Large buffers (bodies, recordings, samples) get pages of their own
    // that go back to the system when freed, so the service's memory follows
    // the requests in progress instead of its worst moment.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // Signals are taken by one thread; every other thread, the server's
    // included, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t blocked = stop_signals;
    sigaddset(&blocked, SIGHUP);  // read from a signalfd on the event loop
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int decoders = o.workers;
    dictra_local::LocalService service(std::move(o), std::move(setup));
    std::string error;
    dictra_local::HangupSignal hangup;
    if (!hangup.open(&error) || !service.start(&error)) return fail(error);
    service.watch(hangup.fd(), [&hangup, &log, &service] {
        if (!hangup.take()) return;
        std::string said = "SIGHUP:";
        if (log) {
            std::string why;
            said += log->reopen(&why) ? " log file opened again;" : " " + why + ";";
        }
        const std::string media = service.reload_media();
        said += media.empty() ? std::string(" no media directory") : " " + media;
        log_line(said);
    });
    const std::string where = "https://localhost:" + std::to_string(service.port());
    const std::string decoders_text = std::to_string(decoders) + (decoders == 1 ? " decoder" : " decoders");
    dictra_local::notify_service_manager("STATUS=loading " + decoders_text);

    std::atomic<bool> finished{false};
    std::thread waiter([&service, &finished, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (finished.load()) return;
        dictra_local::notify_service_manager("STOPPING=1\nSTATUS=draining: answering the requests already sent");
        service.stop();
        sigwait(&stop_signals, &sig);
        if (finished.load()) return;
        static const char text[] = "dictra-local: second signal, exiting at once\n";
        if (::write(STDERR_FILENO, text, sizeof text - 1) < 0) {
            // Nothing more can be said.
        }
        _exit(128 + sig);
    });

    // The decoders load while the loop answers probes; the ready line, as
    // before, means that recognition requests are taken.
    std::string load_error;
    bool loaded = false;
    std::thread loader([&] {
        loaded = service.load(&load_error);
        if (!loaded) return service.stop();
        if (service.draining()) return;
        std::cout << "listening on " << where << " ca=" << ca_path << std::endl;
        dictra_local::notify_service_manager("READY=1\nSTATUS=ready: " + decoders_text + ", listening on " + where);
    });
    const bool served = service.run(&error);
    loader.join();
    // Every request is answered (or none could be); wake the waiter so that it ends.
    finished.store(true);
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    if (!loaded && !load_error.empty()) return fail(load_error);
    return served ? 0 : fail(error);
}
