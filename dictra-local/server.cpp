/*
 * Runs the recognition service behind an HTTPS server: start() opens the port, load() builds the
 * engines and publishes the pool, run() serves and stop() drains. on_head() either answers from
 * the head alone or returns a Recognition, which takes in the body under the memory budget and
 * hands it to recognise() to verify, decode, wait for a decoder and answer. The pool exists only
 * once load() has succeeded, so request code checks loaded before it touches the pool. The
 * identity is replaced whole and never edited in place, so a reload cannot change it under a
 * running request.
 */
#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "answers.h"
#include "audio_decode.h"
#include "decoder_pool.h"
#include "http_server.h"
#include "memory_budget.h"
#include "metrics.h"
#include "ombrel_files/regular_file.h"
#include "probes.h"
#include "request_check.h"
#include "request_log.h"
#include "test_seam.h"

namespace dictra_local {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlack = 64 * 1024;  // per request, beyond its buffers

// Samples of the recording at the engine's rate, in bytes, at most. A 16-bit
// WAV gives at most two bytes of samples per byte (8 kHz doubled to 16 kHz);
// MP3 at its lowest bit rate about 32, and its buffer grows by half again.
std::size_t sample_bytes_bound(bool wav, std::size_t audio_bytes, double max_seconds, unsigned rate) {
    // For 1,000,000 bytes, 60 seconds and rate 16000, cap is (960000 + 2048) * 2 = 1,924,096. A
    // WAV wants 2,004,096 and is held to the cap; an MP3 wants far more, is held to the cap and
    // then gets half again for its growing buffer, 2,886,144.
    const double scale = rate / 16000.0;
    const double cap = (max_seconds * rate + 2048) * 2;
    const double wanted = wav ? 2.0 * scale * static_cast<double>(audio_bytes) + 4096
                              : std::min(cap, 32.0 * scale * static_cast<double>(audio_bytes) + 4096) * 1.5;
    return static_cast<std::size_t>(std::min(wanted, wav ? cap : 1.5 * cap));
}

// While the body is read and verified: the body and its decoded values.
std::size_t body_phase_bytes(std::size_t body_bytes) { return 2 * body_bytes + kSlack; }

// While the recording is decoded: the recording and its samples.
std::size_t audio_phase_bytes(bool wav, std::size_t audio_bytes, double max_seconds, unsigned rate) {
    // The recording counts in full beside its samples, because recognise() frees it only after
    // decoding has returned.
    return audio_bytes + sample_bytes_bound(wav, audio_bytes, max_seconds, rate) + kSlack;
}

// Only all-lower and all-upper extensions are known; "a.Wav" is sent as application/octet-stream.
const char* media_type_for(const std::filesystem::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".wav" || ext == ".WAV") return "audio/wav";
    if (ext == ".mp3" || ext == ".MP3") return "audio/mpeg";
    return "application/octet-stream";
}

// A file that cannot be sized and one over the limit both give nullopt, since the caller has one
// answer for both. A file of exactly limit bytes passes.
std::optional<std::size_t> file_size_within(const std::filesystem::path& p, std::size_t limit) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec || size > limit) return std::nullopt;
    return static_cast<std::size_t>(size);
}

// True only if the file still holds exactly size bytes: the read must deliver them all and the
// next peek must meet the end. A file that shrank or grew after it was measured fails, which keeps
// the buffer within the memory reserved for it. After a failure *out may hold part of the file.
bool read_file(const std::filesystem::path& p, std::size_t size, std::string* out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out->resize(size);
    in.read(out->data(), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size && in.peek() == std::char_traits<char>::eof();
}

std::string seconds_text(double s) {
    // %g drops trailing zeros, so 30.0 reads "30" and 0.5 reads "0.5" in the messages.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// The memory one request may take at most. File mode peaks while its body
// is verified; URL mode reads a file of up to the same size, whose samples
// come on top.
std::size_t request_memory_bound(std::size_t body_bytes, double max_audio_seconds, unsigned engine_rate) {
    // The phases follow each other, so the larger one counts, not their sum. The MP3 formula is
    // used because it never gives less than the WAV one. With a body of 1,048,576 bytes, 60
    // seconds and rate 16000 the phases need 2,162,688 and 4,000,256 bytes, so the bound is
    // 4,000,256.
    return std::max(body_phase_bytes(body_bytes), audio_phase_bytes(false, body_bytes, max_audio_seconds, engine_rate));
}

// What the HTTPS server is told of the service's settings.
HttpServerOptions http_options(const Options& o) {
    // With 4 workers and a queue limit of 8 there are 14 handler threads. The sum is capped at 62
    // before the two are added, so there are never more than 64.
    HttpServerOptions h;
    h.listen_host = o.listen_host;
    h.listen_port = o.listen_port;
    h.max_connections = o.max_connections;
    // Enough threads for every request that may hold or wait for a decoder,
    // and two for the ones being turned away meanwhile; more requests whose
    // body is in wait their turn.
    h.handler_threads = std::min<std::size_t>(static_cast<std::size_t>(o.workers) + o.queue_limit(), 62) + 2;
    h.head_timeout_seconds = o.head_timeout_seconds;
    h.io_timeout_seconds = o.io_timeout_seconds;
    h.min_body_rate = o.min_body_rate;
    h.min_send_rate = o.min_send_rate;
    h.rate_window_seconds = o.rate_window_seconds;
    h.linger_seconds = o.linger_seconds;
    h.linger_bytes = o.max_body;
    return h;
}

// The engines, loaded side by side: one takes about half a second, and
// there is one per core. False with the first failure's message.
bool make_engines(const EngineFactory& make, std::size_t count, std::vector<std::unique_ptr<RecognitionEngine>>* out,
                  std::string* error) {
    // Both vectors get their full size before any thread starts, and each load writes only its own
    // slot, so the loaders need no lock. *out is left alone unless every engine loaded.
    std::vector<std::unique_ptr<RecognitionEngine>> engines(count);
    std::vector<std::string> errors(count);
    const auto load = [&](std::size_t i) {
        // An exception that left a thread's function would end the process, so it is turned into
        // this slot's message and the slot stays empty.
        try {
            engines[i] = make(&errors[i]);
        } catch (const std::exception&) {
            errors[i] = "cannot load a recognition engine: out of memory";
        }
    };
    std::vector<std::thread> loaders;
    try {
        // Slot 0 is kept for the calling thread: four engines need three extra threads.
        for (std::size_t i = 1; i < count; ++i) loaders.emplace_back(load, i);
    } catch (const std::system_error&) {
        // No more threads: the rest load on this one.
    }
    // The number of threads started tells where to go on. If only two of three could be started
    // for four engines, they have slots 1 and 2 and this loop loads slot 3; if all were started,
    // it does nothing.
    for (std::size_t i = loaders.size() + 1; i < count; ++i) load(i);
    load(0);
    // The slots may be read only after the joins, and destroying a thread that was not joined
    // would end the process.
    for (auto& t : loaders) t.join();
    for (std::size_t i = 0; i < count; ++i) {
        if (!engines[i]) {
            *error = errors[i].empty() ? "cannot load a recognition engine" : errors[i];
            return false;
        }
        // A recording is converted to the pool's one sample rate before it is known which engine
        // will take it, so all engines must share that rate.
        if (engines[i]->sample_rate() != engines[0]->sample_rate()) {
            *error = "the recognition engines disagree on their sample rate";
            return false;
        }
    }
    *out = std::move(engines);
    return true;
}

}  // namespace

// The state that all request handlers share, and the handlers themselves. The order of the members
// matters: they are destroyed from last to first, so the HTTP server goes before the budget, the
// pool and the seam that its handlers use. The seam comes before pool and budget because their
// observers keep a reference to it.
struct LocalService::Impl final : RequestHandler {
    Options options;
    ServiceSetup setup;
    // Swapped whole when SIGHUP resolves --media-dir again (std::atomic_load/store).
    std::shared_ptr<const ServiceIdentity> identity;
    std::unique_ptr<TestSeam> seam;  // only with --test-hold-dir; told of the pool's and budget's changes
    // Set once by load(), before loaded is; read only after loaded is seen.
    std::unique_ptr<DecoderPool> pool;
    std::size_t largest_request = 0;  // what one request at --max-body may need of the budget
    std::atomic<bool> loaded{false};
    std::atomic<bool> draining{false};
    std::mutex stop_mutex;  // pool's publication against stop()
    // This flag and grace_end are guarded by stop_mutex. They keep a stop that came before there
    // was a pool, so that load() can pass the deadline on.
    bool stop_called = false;
    Clock::time_point grace_end;
    std::unique_ptr<MemoryBudget> budget;
    ServiceMetrics metrics;
    std::unique_ptr<HttpServer> http;

    // The returned pointer keeps this identity alive even if a reload replaces it meanwhile. Code
    // that reads several fields should take one copy and use it throughout, so that they belong
    // together.
    std::shared_ptr<const ServiceIdentity> current_identity() const { return std::atomic_load(&identity); }

    // A recognition request while its body arrives and is handled; it holds
    // the request's share of the memory budget.
    struct Recognition;

    std::unique_ptr<HttpExchange> on_head(const Request& req, Response& res) override;
    void on_bad_request(const Request& req, int status, const std::string& why, Response& res) override;
    void on_handler_failed(Response& res) override;
    void on_answered(const Request& req, const Response& res, Clock::duration took) override;
    void answer_probe(Probe probe, Response& res);
    ServiceState state() const;
    std::unique_ptr<HttpExchange> start_recognition(const Request& req, Response& res);
    void recognise(const Request& req, std::string body, MemoryBudget::Reservation& memory, Response& res);
    void serve_media(const Request& req, Response& res);

    void refuse_busy(Response& res, const std::string& why) {
        // Before loading is done there is no pool to take figures from. A media request can get
        // here that early, because it needs memory but no decoder.
        if (!loaded.load(std::memory_order_acquire)) {
            set_error_answer(res, 503, "ServiceBusy", "the service is busy: " + why + "; retry later");
            res.headers.emplace_back("Retry-After", "1");
            return;
        }
        set_error_answer(res, 503, "ServiceBusy",
                         "the service is busy: " + why + "; " + std::to_string(pool->waiting()) +
                             " requests are waiting for a decoder (at most " + std::to_string(pool->queue_limit()) +
                             ", --queue) and " + std::to_string(pool->busy()) + " of " + std::to_string(pool->size()) +
                             " decoders are at work; retry later");
        res.headers.emplace_back("Retry-After", "1");
    }
    void refuse_memory(Response& res) {
        refuse_busy(res, "the requests in progress hold its memory budget (" + std::to_string(budget->limit()) +
                             " bytes, --max-memory)");
    }
    // For the log line only: the client will not read it.
    static void abandon(Response& res) {
        res.status = 499;
        note_of(res).outcome = "Abandoned";
        res.client_gone = true;
    }
    void refuse_stopping(Response& res) {
        set_error_answer(res, 503, "ServiceStopping",
                         "the service is shutting down and no decoder took this request within its grace time (" +
                             seconds_text(options.grace_seconds) + " s, --grace)");
    }
    void refuse_slow(Response& res) {
        set_error_answer(res, 408, "RequestTimeout",
                         "the body arrived slower than " + seconds_text(options.min_body_rate) +
                             " bytes a second over " + seconds_text(options.rate_window_seconds) +
                             " s (--min-body-rate, --rate-window); the connection is closed");
    }
    std::string payload_too_large_message() const {
        return "the body is larger than the " + std::to_string(options.max_body) +
               " bytes this service accepts (--max-body)";
    }
};

// Carries one recognition request from its head to its answer. The reservation lives as long as
// this object and is resized from phase to phase, so the request has one share of the budget
// throughout.
struct LocalService::Impl::Recognition final : HttpExchange {
    explicit Recognition(Impl& service) : s(service), memory(*service.budget) {}

    std::size_t body_limit() const override { return s.options.max_body; }
    // Reserves for the body and its decoded values together: 1,000,000 bytes of body ask for
    // 2,065,536. False means the budget has no room.
    bool may_hold(std::size_t bytes) override { return memory.resize(body_phase_bytes(bytes)); }
    void refuse(BodyStatus why, Response& res) override {
        // There is no default case: a new BodyStatus needs its own case here, or its answer would
        // stay unset.
        switch (why) {
            case BodyStatus::TooLarge:
                return set_error_answer(res, 413, "PayloadTooLarge", s.payload_too_large_message());
            case BodyStatus::Refused:
                return s.refuse_memory(res);
            case BodyStatus::Stopping:
                return s.refuse_stopping(res);
            case BodyStatus::TooSlow:
                return s.refuse_slow(res);
            case BodyStatus::Broken:
                return set_error_answer(res, 400, "InvalidBody", "the body could not be read completely");
        }
    }
    void finish(const Request& req, std::string body, Response& res) override {
        // The reservation goes along by reference, so recognise() changes this share instead of
        // taking a second one on top.
        s.recognise(req, std::move(body), memory, res);
    }

    Impl& s;
    MemoryBudget::Reservation memory;
};

// A null return means that res already holds the whole answer; a returned object means that the
// body is wanted. The probe paths are tried first, whatever the method.
std::unique_ptr<HttpExchange> LocalService::Impl::on_head(const Request& req, Response& res) {
    note_of(res);  // every request has its id from its head on
    const std::string& method = req.head.method;
    Probe probe;
    // The path may be absent, so each test checks it before reading it; a request without one
    // falls through to the 404.
    if (req.path && probe_at(*req.path, &probe)) {
        if (method == "GET" || method == "HEAD") {
            answer_probe(probe, res);
        } else {
            res.headers.emplace_back("Allow", "GET, HEAD");
            set_error_answer(res, 405, "MethodNotAllowed", "the method " + method + " is not allowed on " + *req.path);
        }
        return nullptr;
    }
    if (req.path && *req.path == "/") {
        if (method == "POST") return start_recognition(req, res);
        res.headers.emplace_back("Allow", "POST");
        set_error_answer(res, 405, "MethodNotAllowed",
                         "the method " + method + " is not allowed on \"/\"; recognition requests are POST");
        return nullptr;
    }
    // rfind with position 0 is a plain prefix test. Other methods on a media path are not matched
    // here and get the 404 below, not a 405.
    if (req.path && (method == "GET" || method == "HEAD") && req.path->rfind("/media/", 0) == 0) {
        serve_media(req, res);
        return nullptr;
    }
    set_error_answer(res, 404, "NotFound", "there is nothing at this path; recognition requests are POST to \"/\"");
    return nullptr;
}

// What the probes and the metrics read: figures kept anyway, each taken
// under its own short lock (or none), never waiting for a decoder.
ServiceState LocalService::Impl::state() const {
    ServiceState st;
    st.draining = draining.load();
    st.loaded = loaded.load(std::memory_order_acquire);
    st.memory_used = budget->in_use();
    st.memory_limit = budget->limit();
    // The pool may be read only after loaded was seen as true. Until then the decoder and queue
    // figures keep their defaults, while draining and memory are already real.
    if (st.loaded) {
        st.queue_full = pool->queue_full();
        st.decoders = pool->size();
        st.busy = pool->busy();
        st.waiting = pool->waiting();
        st.queue_limit = pool->queue_limit();
        st.largest_request = largest_request;
    }
    return st;
}

void LocalService::Impl::answer_probe(Probe probe, Response& res) {
    // Health looks at no state, so it stays "ok" while the engines load and while the service
    // drains; only readiness turns to 503.
    if (probe == Probe::Health) return set_text_answer(res, 200, "ok");
    const ServiceState now = state();
    const Readiness r = readiness(now);
    if (probe == Probe::Ready) return set_text_answer(res, r.ready ? 200 : 503, r.reason);
    const ServerStats& net = http->stats();
    ServiceMetrics::Figures f;
    // Relaxed loads are enough: each counter stands for itself and nothing else is read on the
    // strength of its value. The figures may therefore come from slightly different moments.
    f.bytes_in = net.traffic.in.load(std::memory_order_relaxed);
    f.bytes_out = net.traffic.out.load(std::memory_order_relaxed);
    f.connections = net.connections.load(std::memory_order_relaxed);
    f.displaced = net.displaced.load(std::memory_order_relaxed);
    f.decoders = now.decoders;
    f.decoders_busy = now.busy;
    f.queue = now.waiting;
    f.queue_limit = now.queue_limit;
    f.memory_used = now.memory_used;
    f.memory_limit = now.memory_limit;
    f.ready = r.ready;
    res.status = 200;
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = metrics.text(f);
}

void LocalService::Impl::on_bad_request(const Request&, int status, const std::string& why, Response& res) {
    set_error_answer(res, status, "InvalidRequest", why);
}

void LocalService::Impl::on_handler_failed(Response& res) {
    set_error_answer(res, 500, "InternalError", "the service failed while handling this request");
}

// Every answer is logged; probes and scrapes are left out of the metrics.
void LocalService::Impl::on_answered(const Request& req, const Response& res, Clock::duration took) {
    if (const AnswerNote* note = find_note(res)) {
        log_answer(req.head.method, req.head.target, res.status, *note, took);
    } else {
        // An answer without a note still gets its log line. This id is made for the log alone, as
        // res can no longer be changed here.
        AnswerNote unnamed;
        unnamed.request_id = new_request_id();
        log_answer(req.head.method, req.head.target, res.status, unnamed, took);
    }
    Probe probe;
    if (req.path && probe_at(*req.path, &probe)) return;
    metrics.answered(res.status, took);
}

void LocalService::Impl::serve_media(const Request& req, Response& res) {
    const std::string name = req.path->substr(std::string("/media/").size());
    std::filesystem::path file;
    ombrel_dictra::files::RegularFile media;
    // One copy of the identity serves both the test and the lookup, so a reload in between cannot
    // take the directory away.
    const auto id = current_identity();
    // The order counts: the directory must be set before it is searched, and the name must resolve
    // before the file is opened. The size is taken from the opened file, so it belongs to the
    // descriptor that is sent even if the name is given to another file meanwhile. Every failure
    // gives the same 404, which does not tell the cases apart.
    if (!id->media_dir || find_media_file(*id->media_dir, name, &file) != MediaLookup::Found ||
        !(media = ombrel_dictra::files::open_regular_file(file.string())).ok() ||
        static_cast<std::uint64_t>(media.status.st_size) > options.max_body) {
        set_error_answer(res, 404, "NotFound", "no media file of this name");
        return;
    }
    // The file is sent from disk a piece at a time; that piece and its TLS
    // records are what the answer holds, for as long as it is being sent.
    auto memory = std::make_shared<MemoryBudget::Reservation>(*budget);
    if (!memory->resize(kMediaAnswerHold)) {
        refuse_memory(res);
        return;
    }
    res.status = 200;
    res.content_type = media_type_for(file);
    res.file = std::move(media.fd);
    res.file_size = static_cast<std::uint64_t>(media.status.st_size);
    // Handing the reservation to the response keeps it past the end of this function. As a local
    // it would be released before the file had been sent.
    res.held = std::move(memory);
}

// Turns away early what the head and the present load already rule out. A chunked request states
// no length, so its size is held only to body_limit() while it arrives. The test of loaded has to
// come before the first use of the pool.
std::unique_ptr<HttpExchange> LocalService::Impl::start_recognition(const Request& req, Response& res) {
    // Refusals that come before the body is read leave it unread, which ends
    // the connection after the answer (a lingering close).
    if (!req.framing.chunked && req.framing.length > options.max_body) {
        set_error_answer(res, 413, "PayloadTooLarge", payload_too_large_message());
        return nullptr;
    }
    if (!loaded.load(std::memory_order_acquire)) {
        set_error_answer(res, 503, "ServiceBusy", "the service is still loading its decoders; retry later");
        res.headers.emplace_back("Retry-After", "1");
        return nullptr;
    }
    // This only saves reading a body in vain. No place is reserved, so the queue can fill up while
    // the body arrives, and recognise() has to deal with a full queue again.
    if (pool->queue_full()) {
        refuse_busy(res, "every decoder is taken and the queue is full");
        return nullptr;
    }
    return std::make_unique<Recognition>(*this);
}

void LocalService::Impl::recognise(const Request& req, std::string body, MemoryBudget::Reservation& memory,
                                   Response& res) {
    RequestView view;
    view.host_headers = req.head.values("Host");
    view.content_types = req.head.values("Content-Type");
    view.target = req.head.target;
    // Moved here and again into check_request, so that there is one body in memory and parsing can
    // free it; a copy kept here would break the count of the body phase.
    view.body = std::move(body);
    // Wall-clock time, because the check needs seconds since the epoch. Waits and durations use
    // the steady clock, which clock changes do not move.
    view.now = static_cast<std::int64_t>(std::time(nullptr));
    // The temporary pointer lasts until the call has returned, so the identity stays valid during
    // the check even if a reload swaps it.
    CheckResult checked = check_request(std::move(view), *current_identity());
    if (const auto* error = std::get_if<ServiceError>(&checked)) {
        set_error_answer(res, error->status, error->code, error->message);
        return;
    }
    auto& request = std::get<CheckedRequest>(checked);
    const bool wav = request.voice_format == "wav";
    // The pool is there without another test, since start_recognition() makes a Recognition only
    // after it has seen loaded.
    const unsigned rate = pool->sample_rate();

    std::string media;
    if (request.url_mode) {
        const auto size = file_size_within(request.media_file, options.max_body);
        // The share is moved from the body's size to the recording's before the file is read, so
        // no buffer is filled that the budget has not granted. If the file could not be sized,
        // this is skipped and the next test answers.
        if (size && !memory.resize(audio_phase_bytes(wav, *size, options.max_audio_seconds, rate))) {
            refuse_memory(res);
            return;
        }
        if (!size || !read_file(request.media_file, *size, &media)) {
            set_error_answer(res, 400, "UnsupportedAudio",
                             "the media file the Url names cannot be read or is larger than --max-body");
            return;
        }
    } else if (!memory.resize(audio_phase_bytes(wav, request.audio.size(), options.max_audio_seconds, rate))) {
        refuse_memory(res);
        return;
    }
    std::string& audio = request.url_mode ? media : request.audio;
    const unsigned recording_rate = request.engine == "16k" ? 16000 : 8000;
    DecodedAudio decoded =
        decode_recording(audio, request.voice_format, recording_rate, options.max_audio_seconds, rate);
    // Swapping with an empty string gives the buffer back at once; clear() would keep its
    // capacity, and the smaller reservation below would then be too low.
    std::string().swap(audio);
    if (!decoded.error.empty()) {
        set_error_answer(res, 400, "UnsupportedAudio",
                         decoded.error + " (VoiceFormat \"" + request.voice_format + "\", EngSerViceType \"" +
                             request.engine + "\")");
        return;
    }
    // Noted before the wait for a decoder, so that later refusals and failures are logged with the
    // recording's length too.
    note_of(res).audio_ms = decoded.duration_ms;
    // Only the samples are left to hold while the request waits.
    const std::size_t samples_bytes = decoded.samples.capacity() * sizeof(std::int16_t) + kSlack;
    // The capacity is counted, as that is what the vector really occupies: 160,000 samples need
    // 320,000 + 65,536 = 385,536 bytes. The share is only ever made smaller here, so the result of
    // resize needs no check.
    if (samples_bytes < memory.size()) memory.resize(samples_bytes);

    DecoderPool::Lease lease;
    // The limit runs from the request's arrival, not from this point, so the time already spent on
    // it counts. With a limit of 30 seconds and an arrival 10 seconds ago, 20 are left.
    const auto give_up_at = req.arrived + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.max_wait_seconds));
    // Every outcome but Granted returns at once, so the code below can rely on holding a decoder.
    // The lease is local and gives the decoder back on each way out.
    switch (pool->acquire(give_up_at, &lease)) {
        case DecoderPool::Outcome::Granted:
            break;
        case DecoderPool::Outcome::QueueFull:
            refuse_busy(res, "every decoder is taken and the queue is full");
            return;
        case DecoderPool::Outcome::WaitedTooLong:
            refuse_busy(res, "this request waited longer than " + seconds_text(options.max_wait_seconds) +
                                 " s (--max-wait) for a decoder");
            return;
        case DecoderPool::Outcome::Stopping:
            refuse_stopping(res);
            return;
    }
    // A client that has gone reads no answer: its decoder goes to the next one.
    const auto client_waits = [&req] { return !req.client.gone(); };
    if (seam && seam->holding()) {
        // The hold comes after the lease was granted, so a held request keeps its decoder busy.
        // Held is tied to this block and ends on the early return as well.
        const TestSeam::Held held(*seam);
        while (seam->holding()) {
            if (!client_waits()) return abandon(res);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string words;
    const Clock::time_point decode_start = Clock::now();
    // The engine is given client_waits so that it can break off for a client that has left.
    // Stopped is therefore treated as abandoned, not as a failure.
    switch (lease.engine()->recognise(decoded.samples, client_waits, &words)) {
        case RecognitionOutcome::Done:
            // Only finished recognitions are counted. The clock was started after the lease and
            // any hold, so the time is the engine's alone and leaves out the queue.
            metrics.decoded(static_cast<double>(decoded.duration_ms) / 1000, Clock::now() - decode_start);
            break;
        case RecognitionOutcome::Stopped:
            return abandon(res);
        case RecognitionOutcome::Failed:
            set_error_answer(res, 500, "RecognitionFailed", "the recogniser failed on this recording");
            return;
    }
    AnswerNote& note = note_of(res);
    res.status = 200;
    note.outcome = "ok";
    res.content_type = "application/json";
    // The output is compact and pure ASCII, with other characters escaped. The replace handler
    // puts U+FFFD for invalid UTF-8 in the words, where the default handler would throw and lose
    // the answer.
    res.body =
        nlohmann::json({{"request_id", note.request_id}, {"result", words}, {"audio_duration_ms", decoded.duration_ms}})
            .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Only stores the settings; whatever can fail is left to start() and load(), which can report an
// error.
LocalService::LocalService(Options options, ServiceSetup setup) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->setup = std::move(setup);
}

// Defined here because Impl is a complete type only in this file.
LocalService::~LocalService() = default;

// Gives -1 until start() has created the server.
int LocalService::port() const { return impl_->http ? impl_->http->port() : -1; }

bool LocalService::start(std::string* error) {
    Impl& s = *impl_;
    if (!init_audio_decoding()) {
        *error = "cannot initialise libsox for audio decoding";
        return false;
    }
    if (s.options.workers < 1 || !s.setup.make_engine) {
        *error = "the service needs at least one worker and a recognition engine";
        return false;
    }
    // The budget, and the seam if there is one, must exist before the server is made, because the
    // handlers use them without a test for the budget.
    s.budget = std::make_unique<MemoryBudget>(s.options.max_memory);
    if (s.options.test_hold_dir) {
        s.seam = std::make_unique<TestSeam>(*s.options.test_hold_dir);
        TestSeam& seam = *s.seam;
        s.budget->set_observer([&seam](std::size_t bytes, std::size_t shares) { seam.memory_changed(bytes, shares); });
    }

    s.http = std::make_unique<HttpServer>(http_options(s.options), s);
    if (!s.http->listen(s.setup.tls.cert, s.setup.tls.key, error)) return false;

    if (s.seam) s.seam->listening(s.http->port());
    // The port is asked of the listening server, not taken from the options, so the accepted Host
    // values name the port really in use. That is why listen() has to come first.
    const std::string p = std::to_string(s.http->port());
    auto identity = std::make_shared<ServiceIdentity>();
    identity->secret_id = s.setup.secret_id;
    identity->secret_key = s.setup.secret_key;
    identity->media_dir = s.options.media_dir;
    identity->own_hosts = {"localhost:" + p, "127.0.0.1:" + p};
    std::string host = s.options.listen_host;
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A colon inside the host means an IPv6 address, which a Host header writes in brackets: "::1"
    // with port 8443 becomes "[::1]:8443".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // The two loopback names are already in the list, and the wildcard addresses only say where to
    // listen; they are not added as Host values.
    if (host != "127.0.0.1" && host != "localhost" && host != "0.0.0.0" && host != "[::]")
        identity->own_hosts.push_back(host + ":" + p);
    // A plain assignment is enough here, since run() has not begun to serve requests. Later
    // changes must go through atomic_store.
    s.identity = std::move(identity);
    return true;
}

bool LocalService::load(std::string* error) {
    Impl& s = *impl_;
    if (!s.http) {
        *error = "the service was not started";
        return false;
    }
    while (s.seam && s.seam->loading_held() && !s.draining.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s.draining.load()) return true;  // stopped before it loaded: nothing to serve
    std::vector<std::unique_ptr<RecognitionEngine>> engines;
    if (!make_engines(s.setup.make_engine, static_cast<std::size_t>(s.options.workers), &engines, error)) return false;
    auto pool = std::make_unique<DecoderPool>(std::move(engines), s.options.queue_limit());
    const std::size_t one_request =
        request_memory_bound(s.options.max_body, s.options.max_audio_seconds, pool->sample_rate());
    // With a smaller budget the largest permitted request could be refused even on an idle
    // service, so loading fails at the start instead.
    if (s.options.max_memory < one_request) {
        *error = "--max-memory " + std::to_string(s.options.max_memory) + " is less than one request at --max-body " +
                 std::to_string(s.options.max_body) + " may need (" + std::to_string(one_request) + " bytes)";
        return false;
    }
    // The observer is set while this thread alone knows the pool, so no change in it goes
    // unreported.
    if (s.seam) {
        s.seam->decoders(pool->size());
        TestSeam& seam = *s.seam;
        pool->set_observer([&seam](std::size_t busy, std::size_t waiting) { seam.pool_changed(busy, waiting); });
    }
    {
        // The lock settles a race with stop(). Either stop() finds the pool and sets the deadline
        // itself, or it came first and left stop_called and grace_end for this block. Without it a
        // pool could be published that never learns of the stop.
        std::lock_guard<std::mutex> lock(s.stop_mutex);
        s.pool = std::move(pool);
        s.largest_request = one_request;
        if (s.stop_called) s.pool->stop_waiting_at(s.grace_end);
    }
    // Must stay after the writes above: the release pairs with the acquire loads in the handlers,
    // so whoever sees true also sees the pool and largest_request.
    s.loaded.store(true, std::memory_order_release);
    return true;
}

bool LocalService::ready() const { return impl_->loaded.load() && !impl_->draining.load(); }

bool LocalService::draining() const { return impl_->draining.load(); }

// Does nothing before start() has created the server; the callback is then dropped.
void LocalService::watch(int fd, std::function<void()> on_readable) {
    if (impl_->http) impl_->http->watch(fd, std::move(on_readable));
}

std::string LocalService::reload_media() {
    Impl& s = *impl_;
    // Without a named directory there is nothing to resolve again, and the empty text says that
    // nothing was done.
    if (!s.options.media_dir_named || !s.identity) return {};
    const auto now = s.current_identity();
    const std::string was = now->media_dir ? now->media_dir->string() : std::string("nothing");
    std::error_code ec;
    // The path is resolved from the name as it was given, so a symbolic link that now points
    // elsewhere takes effect. A failure leaves the current identity in place.
    const std::filesystem::path found = std::filesystem::canonical(*s.options.media_dir_named, ec);
    if (ec || !std::filesystem::is_directory(found, ec))
        return "cannot use --media-dir " + s.options.media_dir_named->string() + " (" +
               (ec ? ec.message() : std::string("not a directory")) + "); still serving " + was;
    if (now->media_dir && *now->media_dir == found) return "media files from " + was + " (unchanged)";
    // The current identity may be in use by other threads, so a copy is changed and then published
    // whole. Requests that hold the old one finish with it.
    auto next = std::make_shared<ServiceIdentity>(*now);
    next->media_dir = found;
    std::atomic_store(&s.identity, std::shared_ptr<const ServiceIdentity>(std::move(next)));
    return "media files from " + found.string() + " (was " + was + ")";
}

bool LocalService::run(std::string* error) {
    if (!impl_->http) {
        *error = "the service was not started";
        return false;
    }
    return impl_->http->run(error);
}

void LocalService::stop() {
    Impl& s = *impl_;
    if (!s.http) return;
    // Set before anything else, so that readiness turns false and a load() that has not yet begun
    // on the engines gives up.
    s.draining.store(true);
    while (s.seam && s.seam->stop_held()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The grace time starts only here, after any hold by the seam, and one deadline serves both
    // the pool and the server.
    const auto grace_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(s.options.grace_seconds));
    {
        std::lock_guard<std::mutex> lock(s.stop_mutex);
        // A second call returns here, so it can neither move the deadline nor stop the server
        // twice.
        if (s.stop_called) return;
        s.stop_called = true;
        s.grace_end = grace_end;
        // Before load() has published the pool this is null, and load() passes the deadline on
        // from grace_end.
        if (s.pool) s.pool->stop_waiting_at(grace_end);
    }
    s.http->stop(grace_end);
}

}  // namespace dictra_local
