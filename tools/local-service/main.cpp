// dictra-local: the recognition service's stand-in on the developer's own
// machine. It accepts the client's signed sentence-recognition request over
// HTTPS, verifies it strictly, recognises the recording offline and answers
// in JSON.
//
// Credentials come from the environment (OMBREL_SECRET_ID and
// OMBREL_SECRET_KEY), never from the command line. When ready it prints one
// line, "listening on https://localhost:PORT ca=PATH", to standard output.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "server.h"
#include "tls_state.h"

namespace {

// An unset variable and one set to nothing both come back as "", so main's empty() test on the
// credentials covers both cases.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Splits at the last colon, so the colons inside a bracketed IPv6 address stay with the host:
// "[::1]:0" gives "::1" and 0. The outputs are written only on success; a false return leaves them
// untouched.
bool parse_listen(const std::string& text, std::string* host, int* port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    const std::string p = text.substr(colon + 1);
    // "[]" passes this test and becomes an empty host, which the next check refuses.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // Digits only, and five at most, keep std::stoi from throwing or overflowing: the largest
    // value it can see is 99999, and the range check below cuts that to 65535. Signs and spaces
    // are refused here too.
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(p);
    if (value > 65535) return false;
    // "localhost" may resolve to ::1 first; the service means IPv4 loopback.
    *host = h == "localhost" ? "127.0.0.1" : h;
    *port = value;
    return true;
}

// Errors go to standard error, which leaves standard output to the ready line. The 2 it returns
// becomes the exit status through main's "return fail(...)".
int fail(const std::string& message) {
    std::cerr << "dictra-local: " << message << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"dictra-local: a local stand-in for the sentence-recognition service. It verifies every request "
                 "strictly and recognises English speech offline.\n"
                 "Credentials come from the environment: OMBREL_SECRET_ID and OMBREL_SECRET_KEY.",
                 "dictra-local"};
    std::string listen = "127.0.0.1:8443";
    std::string cert, key, ca;
    std::string state_dir = ".dictra-local";
    std::string media_dir;
    std::string model_dir = DICTRA_LOCAL_MODEL_DIR;
    // 64 * 1048576 = 67108864 bytes, that is 64 MiB.
    std::size_t max_body = 64u << 20;
    int workers = 2;
    double max_audio_seconds = 600;
    app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free port")->capture_default_str();
    auto* cert_opt = app.add_option("--cert", cert, "server certificate (PEM); default: a throwaway one in --state-dir");
    auto* key_opt = app.add_option("--key", key, "private key of --cert (PEM)");
    // Each option needs the other, so giving just one is a parse error and the code below can
    // choose its branch by looking at cert alone.
    cert_opt->needs(key_opt);
    key_opt->needs(cert_opt);
    app.add_option("--ca", ca, "with --cert: the CA file clients must trust, for the ready line (default: --cert)")
        ->needs(cert_opt);
    app.add_option("--state-dir", state_dir, "where the throwaway CA and certificate are kept")->capture_default_str();
    app.add_option("--media-dir", media_dir, "serve this directory's files at https://localhost:PORT/media/NAME")
        ->check(CLI::ExistingDirectory);
    app.add_option("--max-body", max_body, "largest request body accepted, in bytes")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--workers", workers, "number of recognition decoders (about 100 MB each)")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    app.add_option("--max-audio-seconds", max_audio_seconds, "longest recording accepted, in seconds")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 36000.0));
    app.add_option("--model-dir", model_dir, "US English model directory")->capture_default_str();
    app.set_version_flag("--version", std::string("dictra-local ") + DICTRA_LOCAL_VERSION);
    // The macro returns from main itself on a parse error, and also after --help or --version, so
    // nothing below runs then.
    CLI11_PARSE(app, argc, argv);

    dictra_local::ServiceOptions options;
    if (!parse_listen(listen, &options.listen_host, &options.listen_port))
        return fail("--listen must be HOST:PORT (e.g. 127.0.0.1:8443, [::1]:0), not \"" + listen + "\"");
    options.secret_id = env("OMBREL_SECRET_ID");
    options.secret_key = env("OMBREL_SECRET_KEY");
    if (options.secret_id.empty() || options.secret_key.empty())
        return fail("set OMBREL_SECRET_ID and OMBREL_SECRET_KEY in the environment: the service accepts only "
                    "requests signed with this credential pair");
    options.max_body = max_body;
    options.workers = workers;
    options.max_audio_seconds = max_audio_seconds;
    options.model_dir = model_dir;
    std::error_code ec;
    if (!media_dir.empty()) {
        // Makes the path absolute with symbolic links resolved. The directory can still vanish
        // after the option check, and the error_code overload reports that instead of throwing.
        options.media_dir = std::filesystem::canonical(media_dir, ec);
        if (ec) return fail("cannot use --media-dir " + media_dir + ": " + ec.message());
    }
    if (!cert.empty()) {
        options.tls.cert = cert;
        options.tls.key = key;
        options.tls.ca = ca.empty() ? cert : ca;
    } else {
        std::string error;
        if (!dictra_local::ensure_local_certificates(state_dir, &options.tls, &error)) return fail(error);
    }
    // Taken now because options is moved into the service below. An absolute path also serves a
    // client started in another directory.
    const std::string ca_path = std::filesystem::absolute(options.tls.ca, ec).string();

    // Signals are taken by one thread that stops the server; every other
    // thread, the server's included, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the service is built and started, since a thread takes its mask from its
    // creator. sigwait needs the signals blocked as well; in an unblocked thread SIGTERM's default
    // action would end the process without stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    dictra_local::LocalService service(std::move(options));
    std::string error;
    // This early return has to stay ahead of the waiter: destroying a std::thread that is still
    // joinable calls std::terminate.
    if (!service.start(&error)) return fail(error);

    std::thread waiter([&service, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        service.stop();
    });

    // The port is asked of the service because --listen may have said 0. std::endl flushes, so a
    // parent reading through a pipe sees the line at once.
    std::cout << "listening on https://localhost:" << service.port() << " ca=" << ca_path << std::endl;
    const bool served = service.run();
    // Wake the waiter if the server ended on its own.
    kill(getpid(), SIGTERM);
    // If a signal ended the run, the waiter has already taken it and the extra SIGTERM just stays
    // pending, blocked, so the exit status is still the one chosen below. Joining before any
    // return also keeps service alive while the waiter uses its reference.
    waiter.join();
    if (!served) return fail("the server stopped with an error");
    return 0;
}
