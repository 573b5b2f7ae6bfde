/*
 * Serves recognition requests over HTTPS with JSON answers, from checking the request to
 * recognising its audio. LocalService::start loads the decoders, then the certificate, installs
 * the handlers, binds the port and fills in identity; run must come after it, since the handlers
 * use pool and identity without checking that they are set. Routing starts in route_other, which
 * passes POST "/" on to handle_recognition and answers the rest itself, media files included. An
 * Exchange carries a request's id, start time and audio length to log_line, and answer_error pairs
 * an error's JSON with its log line.
 */
#include "server.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "audio_decode.h"
#include "recognizer.h"
#include "request_check.h"

namespace dictra_local {

namespace {

using Clock = std::chrono::steady_clock;

// Builds a UUID-shaped id from 16 bytes, as 8-4-4-4-12 hex digits. If RAND_bytes fails, a counter
// takes their place, so those ids are not random but still differ from one another.
std::string new_request_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        static std::mutex m;
        static unsigned long counter = 0;
        std::lock_guard<std::mutex> lock(m);
        // 15 digits and the terminating NUL fill b exactly: the first such id starts from
        // "000000000000001".
        std::snprintf(reinterpret_cast<char*>(b), sizeof b, "%015lu", ++counter);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += digits[b[i] >> 4];
        id += digits[b[i] & 15];
    }
    return id;
}

std::string to_json(const nlohmann::json& j) {
    // ASCII only; bytes that are not UTF-8 (they can come from a client's
    // values) become U+FFFD instead of failing the answer.
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The per-request record behind the log line.
struct Exchange {
    // The initialisers run when an Exchange is declared, so declare it early in a handler: took=
    // counts from there.
    std::string id = new_request_id();
    Clock::time_point started = Clock::now();
    // Stays negative until the audio is decoded, which log_line prints as "audio=-".
    std::int64_t audio_ms = -1;
};

std::mutex g_log_mutex;

void log_line(const Exchange& ex, int status, const std::string& outcome, const httplib::Request& req) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex.started).count();
    std::ostringstream line;
    line << "dictra-local: " << ex.id << ' ' << status << ' ' << outcome;
    line << " audio=" << (ex.audio_ms < 0 ? std::string("-") : std::to_string(ex.audio_ms) + "ms");
    line << " took=" << took << "ms " << req.method << ' ' << (req.path.size() > 64 ? req.path.substr(0, 64) : req.path)
         << '\n';
    // The text is complete before the lock is taken, so concurrent requests wait just for the
    // write, and their output does not mix.
    const std::string text = line.str();
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Sends and logs one failure. The caller must return afterwards, since a second call would replace
// the answer and log again.
void answer_error(const Exchange& ex, const httplib::Request& req, httplib::Response& res, int status,
                  const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content(to_json({{"request_id", ex.id}, {"error", {{"code", code}, {"message", message}}}}),
                    "application/json");
    log_line(ex, status, code, req);
}

std::vector<std::string> header_values(const httplib::Request& req, const char* name) {
    std::vector<std::string> out;
    const std::size_t n = req.get_header_value_count(name);
    for (std::size_t i = 0; i < n; ++i) out.push_back(req.get_header_value(name, i));
    return out;
}

// Content-Length as sent, when there is exactly one well-formed one.
std::optional<std::uint64_t> content_length(const httplib::Request& req) {
    if (req.get_header_value_count("Content-Length") != 1) return std::nullopt;
    const std::string v = req.get_header_value("Content-Length");
    // At most 19 digits keeps stoull in range: 9999999999999999999 is below 2^64. A value refused
    // here counts as unannounced, and the reader in handle_recognition still enforces the limit.
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(v);
}

const char* media_type_for(const std::filesystem::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".wav" || ext == ".WAV") return "audio/wav";
    if (ext == ".mp3" || ext == ".MP3") return "audio/mpeg";
    return "application/octet-stream";
}

bool read_file(const std::filesystem::path& p, std::size_t limit, std::string* out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    // Checked before the buffer is allocated, so an oversize file costs no memory; a size equal to
    // limit passes.
    if (ec || size > limit) return false;
    out->resize(static_cast<std::size_t>(size));
    in.read(out->data(), static_cast<std::streamsize>(size));
    // A file that shrank after file_size gives a short read and counts as a failure; out may then
    // hold partial data.
    return static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

// State shared by the handlers, which httplib runs on several threads. options and identity are
// settled before run, and pool does its own locking.
struct LocalService::Impl {
    ServiceOptions options;
    ServiceIdentity identity;
    std::unique_ptr<httplib::SSLServer> server;
    std::unique_ptr<RecognizerPool> pool;
    int port = -1;

    std::string payload_too_large_message() const {
        return "the body is larger than the " + std::to_string(options.max_body) +
               " bytes this service accepts (--max-body)";
    }

    void handle_recognition(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    httplib::Server::HandlerResponse route_other(const httplib::Request& req, httplib::Response& res);
    void serve_media(const Exchange& ex, const httplib::Request& req, httplib::Response& res);
};

// The cheap checks come first, so decoding and recognition run only for requests that passed them.
// Each failure answers once and returns.
void LocalService::Impl::handle_recognition(const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    Exchange ex;
    // Refuse an announced oversize body before reading any of it. The body
    // stays unread, so the connection cannot carry another request.
    if (const auto announced = content_length(req); announced && *announced > options.max_body) {
        res.set_header("Connection", "close");
        answer_error(ex, req, res, 413, "PayloadTooLarge", payload_too_large_message());
        return;
    }
    std::string body;
    bool too_large = false;
    const bool complete = reader([&](const char* data, std::size_t n) {
        // Counts what really arrives, since the length may be missing. With max_body 100 and 90
        // bytes held, a chunk of 10 fits and one of 11 stops the reading.
        if (body.size() + n > options.max_body) {
            too_large = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    // Test this before complete: stopping the reader makes it return false too, and an oversize
    // body would be reported as InvalidBody.
    if (too_large) {
        res.set_header("Connection", "close");
        answer_error(ex, req, res, 413, "PayloadTooLarge", payload_too_large_message());
        return;
    }
    if (!complete) {
        res.set_header("Connection", "close");
        answer_error(ex, req, res, 400, "InvalidBody", "the body could not be read completely");
        return;
    }

    RequestView view;
    view.host_headers = header_values(req, "Host");
    view.content_types = header_values(req, "Content-Type");
    view.target = req.target;
    view.body = body;
    view.now = static_cast<std::int64_t>(std::time(nullptr));
    CheckResult checked = check_request(view, identity);
    if (const auto* error = std::get_if<ServiceError>(&checked)) {
        answer_error(ex, req, res, error->status, error->code, error->message);
        return;
    }
    // request refers into checked, so checked must stay alive and unchanged until the answer is
    // built.
    auto& request = std::get<CheckedRequest>(checked);
    // The raw body is not needed after the check; clear alone would keep its capacity through
    // decoding and recognition.
    body.clear();
    body.shrink_to_fit();

    std::string media;
    if (request.url_mode && !read_file(request.media_file, options.max_body, &media)) {
        answer_error(ex, req, res, 400, "UnsupportedAudio",
                     "the media file the Url names cannot be read or is larger than --max-body");
        return;
    }
    const std::string& audio = request.url_mode ? media : request.audio;
    // Any engine value other than "16k" gets 8000, so another rate would need its own case here.
    const unsigned rate = request.engine == "16k" ? 16000 : 8000;
    DecodedAudio decoded = decode_recording(audio, request.voice_format, rate, options.max_audio_seconds);
    if (!decoded.error.empty()) {
        answer_error(ex, req, res, 400, "UnsupportedAudio",
                     decoded.error + " (VoiceFormat \"" + request.voice_format + "\", EngSerViceType \"" +
                         request.engine + "\")");
        return;
    }
    ex.audio_ms = decoded.duration_ms;
    std::string words;
    // Blocks while all decoders are busy, so that wait is part of took=. Silence gives empty words
    // and still a 200.
    if (!pool->recognise(decoded.samples, &words)) {
        answer_error(ex, req, res, 500, "RecognitionFailed", "the recogniser failed on this recording");
        return;
    }
    res.status = 200;
    res.set_content(to_json({{"request_id", ex.id}, {"result", words}, {"audio_duration_ms", decoded.duration_ms}}),
                    "application/json");
    log_line(ex, 200, "ok", req);
}

void LocalService::Impl::serve_media(const Exchange& ex, const httplib::Request& req, httplib::Response& res) {
    // Relies on route_other having matched the prefix: "/media/a.wav" gives "a.wav".
    const std::string name = req.path.substr(std::string("/media/").size());
    std::filesystem::path file;
    std::string content;
    // The order matters: media_dir is tested before it is dereferenced, and file is set before it
    // is read. The three failures share one 404, so the client is not told which occurred.
    if (!options.media_dir || find_media_file(*options.media_dir, name, &file) != MediaLookup::Found ||
        !read_file(file, options.max_body, &content)) {
        answer_error(ex, req, res, 404, "NotFound", "no media file of this name");
        return;
    }
    res.status = 200;
    res.set_content(std::move(content), media_type_for(file));
    log_line(ex, 200, "ok", req);
}

httplib::Server::HandlerResponse LocalService::Impl::route_other(const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets httplib go on to the Post handler, which makes its own Exchange; returning
    // before ex exists avoids a second id.
    if (req.path == "/" && req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    Exchange ex;
    // Requests answered here never have their body read.
    res.set_header("Connection", "close");
    if (req.path == "/") {
        res.set_header("Allow", "POST");
        answer_error(ex, req, res, 405, "MethodNotAllowed",
                     "the method " + req.method + " is not allowed on \"/\"; recognition requests are POST");
        return httplib::Server::HandlerResponse::Handled;
    }
    if ((req.method == "GET" || req.method == "HEAD") && req.path.rfind("/media/", 0) == 0) {
        serve_media(ex, req, res);
        return httplib::Server::HandlerResponse::Handled;
    }
    answer_error(ex, req, res, 404, "NotFound", "there is nothing at this path; recognition requests are POST to \"/\"");
    return httplib::Server::HandlerResponse::Handled;
}

LocalService::LocalService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

LocalService::~LocalService() = default;

int LocalService::port() const { return impl_->port; }

bool LocalService::start(std::string* error) {
    // The handlers below capture what this refers to, not a local variable; *impl_ lives as long
    // as the service.
    Impl& s = *impl_;
    if (!init_audio_decoding()) {
        *error = "cannot initialise libsox for audio decoding";
        return false;
    }
    s.pool = std::make_unique<RecognizerPool>(s.options.model_dir, s.options.workers);
    if (!s.pool->ok()) {
        *error = s.pool->error();
        return false;
    }
    s.server = std::make_unique<httplib::SSLServer>(s.options.tls.cert.c_str(), s.options.tls.key.c_str());
    if (!s.server->is_valid()) {
        *error = "cannot load the certificate " + s.options.tls.cert + " and its key " + s.options.tls.key;
        return false;
    }
    httplib::SSLServer& svr = *s.server;
    svr.set_tcp_nodelay(true);
    svr.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) { return s.route_other(req, res); });
    svr.Post("/", [&s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        s.handle_recognition(req, res, reader);
    });
    // "Expect: 100-continue": an announced oversize body is refused before
    // the client sends it.
    svr.set_expect_100_continue_handler([&s](const httplib::Request& req, httplib::Response& res) {
        const auto announced = content_length(req);
        if (req.method == "POST" && req.path == "/" && announced && *announced > s.options.max_body) {
            Exchange ex;
            res.set_header("Connection", "close");
            answer_error(ex, req, res, 413, "PayloadTooLarge", s.payload_too_large_message());
            return 413;
        }
        return 100;
    });
    // Answers httplib makes itself (a request it cannot parse, a body over
    // its limit) get the same JSON form and a log line.
    svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // httplib also calls this for errors the handlers have answered. Their body is already
        // set, so leave it: otherwise the code would be overwritten and the request logged twice.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Exchange ex;
        const std::string code = res.status == 413 ? "PayloadTooLarge" : "InvalidRequest";
        answer_error(ex, req, res, res.status, code,
                     res.status == 413 ? "the body is larger than this service accepts (--max-body)"
                                       : "the HTTP request could not be processed (status " +
                                             std::to_string(res.status) + ")");
        return httplib::Server::HandlerResponse::Handled;
    }));
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        // The failed handler's own Exchange is gone by now, so this answer has a fresh id and its
        // took= starts here.
        Exchange ex;
        answer_error(ex, req, res, 500, "InternalError", "the service failed while handling this request");
    });

    if (s.options.listen_port == 0) {
        s.port = svr.bind_to_any_port(s.options.listen_host);
        if (s.port <= 0) {
            *error = "cannot listen on " + s.options.listen_host + " (any port)";
            return false;
        }
    } else {
        if (!svr.bind_to_port(s.options.listen_host, s.options.listen_port)) {
            *error = "cannot listen on " + s.options.listen_host + ":" + std::to_string(s.options.listen_port);
            return false;
        }
        s.port = s.options.listen_port;
    }

    // The own host names need the final port, so identity is filled after binding. Connections
    // queue until run, so no handler sees it half filled.
    const std::string p = std::to_string(s.port);
    s.identity.secret_id = s.options.secret_id;
    s.identity.secret_key = s.options.secret_key;
    s.identity.media_dir = s.options.media_dir;
    s.identity.own_hosts = {"localhost:" + p, "127.0.0.1:" + p};
    std::string host = s.options.listen_host;
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An IPv6 address needs brackets before a port: "::1" with port 8443 becomes "[::1]:8443".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // The first two are in the list already, and the wildcard addresses are for listening, not
    // names of a host.
    if (host != "127.0.0.1" && host != "localhost" && host != "0.0.0.0" && host != "[::]")
        s.identity.own_hosts.push_back(host + ":" + p);
    return true;
}

// Without a server, as when start failed early, this returns false at once. Otherwise it blocks
// while serving, so stop has to be called from elsewhere, such as another thread.
bool LocalService::run() { return impl_->server && impl_->server->listen_after_bind(); }

void LocalService::stop() {
    if (impl_->server) impl_->server->stop();
}

}  // namespace dictra_local
