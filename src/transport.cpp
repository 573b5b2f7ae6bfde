// The network exchange of a submission: an HTTPS POST through libcurl, with
// verification always on, TLS 1.2 at least and no proxy unless asked for. A
// client keeps its handles (and so its connection, TLS session and CA store)
// between exchanges.
//
// The easy handle runs inside a multi handle of its own, on the calling
// thread: the wait on the sockets is then curl_multi_poll, which Cancel can
// end at once from another thread (curl_multi_wakeup) in every phase, name
// resolution included, where an easy handle's own loop would only notice
// between its internal waits.
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "internal/cancel.h"
#include "internal/connection.h"
#include "internal/streamed_body.h"

namespace ombrel_dictra {
namespace internal {

namespace {

// libcurl's global state is set up once per process, before the first
// handle, and never released: a handle may live in any client until exit,
// and releasing it beneath one would break that client's next exchange.
CURLcode global_init_once() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_ALL); });
    return code;
}

// The kind of a failed exchange, from libcurl's code alone.
OmbrelDictraStatus status_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return OmbrelDictraStatus::Timeout;
        case CURLE_OUT_OF_MEMORY:
            return OmbrelDictraStatus::InternalError;
        default:
            return OmbrelDictraStatus::TransportError;
    }
}

Failure curl_failure(CURLcode code, const std::string& host, const char* error_buffer) {
    std::string detail = "https://" + host + ": ";
    detail += (error_buffer != nullptr && error_buffer[0] != '\0') ? error_buffer : curl_easy_strerror(code);
    return make_failure(status_of(code), std::string("curl_easy_perform() failed:") + curl_easy_strerror(code),
                        std::move(detail));
}

Failure cancelled_failure(const std::string& host) {
    return make_failure(OmbrelDictraStatus::Cancelled, kCancelledText,
                        "https://" + host + ": Cancel was called while the exchange ran");
}

Failure too_large_failure(const std::string& host, std::string why) {
    return make_failure(OmbrelDictraStatus::AnswerTooLarge, "the answer is larger than the limit!",
                        "https://" + host + ": " + std::move(why));
}

// What libcurl keeps of an answer's head: lines of at most 100 KiB, and at
// most 300 KiB in all (Debian's 7.88, and curl since 8.3). A longer line
// ends the exchange with libcurl's out-of-memory code, a longer head with a
// receive error; either is an answer too large, not a fault of this side.
constexpr std::size_t kCurlHeadLineMax = 100u * 1024;
constexpr std::size_t kCurlHeadMax = 300u * 1024;

// One send's answer head as libcurl hands it over, a line at a time.
struct HeadSeen {
    std::size_t bytes = 0;  // of every head line, interim (100 Continue) heads too
    bool ended = false;     // the blank line after the last head came
};

std::size_t watch_head(char* line, std::size_t size, std::size_t count, void* userdata) {
    auto* head = static_cast<HeadSeen*>(userdata);
    const std::size_t n = size * count;
    head->bytes += n;
    head->ended = (n == 2 && line[0] == '\r' && line[1] == '\n') || (n == 1 && line[0] == '\n');
    return n;
}

// Whether a send failed because its answer's head passed libcurl's bound:
// the answer had begun (its first byte is what libcurl times), its head had
// not ended and no body byte had come. An allocation that fails elsewhere
// stays an InternalError.
bool head_too_large(CURLcode code, const HeadSeen& head, bool answer_began, bool body_came) {
    if (!answer_began || head.ended || body_came) return false;
    if (code == CURLE_OUT_OF_MEMORY) return true;
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE) return true;
#endif
    // The line that passed the bound is not handed over: the lines that were
    // come within one line of it.
    return code == CURLE_RECV_ERROR && head.bytes > kCurlHeadMax - kCurlHeadLineMax;
}

// A request sent over a kept connection that the service had closed fails
// with one of these before any answer; it is sent again on a new one.
bool stale_connection_error(CURLcode code) {
    return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

// libcurl reads uploads in blocks of this size, into a buffer each handle
// keeps for its life; the pages a body has touched stay resident. Its
// default, 64 KiB, sends a 64 MiB body as fast as its largest, 2 MiB (the
// socket is corked, so the segments are full either way), and a pool of 8
// connections keeps 0.5 MiB instead of up to 16.
constexpr long kUploadBufferSize = 64L * 1024;
constexpr int kConnectLimit = 10;
// The longest wait on the sockets between two looks at the transfer; a
// Cancel ends it early.
constexpr int kPollMs = 1000;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A streamed upload's socket is corked while the body goes out: OpenSSL
// writes one 16 KB record per send, and uncorked each would leave as a
// segment of its own, waking the receiver and taking its socket's lock each
// time, which costs the sender's kernel more than the encoding of the text.
// Corked, the records leave in full segments; the socket is uncorked as soon
// as the body's last bytes have been handed to libcurl (they went out in that
// same perform call) and whenever the exchange ends, so nothing waits for the
// kernel's 200 ms limit. Only the body is corked, never the request head:
// libcurl has sent it by the body's first read, and a head waiting for
// "100 Continue" must not be held back.
constexpr std::uint64_t kCorkedBodyMin = 32u * 1024;

bool set_cork(curl_socket_t socket, int on) { return ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0; }

// The sockets libcurl has open for a handle (it says which when it opens
// and closes them; mid-transfer it does not tell which one the transfer
// uses), and the one corked by the current upload. Only a socket of this
// list is ever corked, and libcurl's close forgets it at once, since its
// number may be reused by the next socket anyone opens.
struct CorkedSocket {
    std::vector<curl_socket_t> open;
    curl_socket_t socket = CURL_SOCKET_BAD;

    // The transfer's socket is known when it is the only one open (a
    // connection race's loser is closed by the time the body goes out).
    void cork() {
        if (open.size() == 1 && set_cork(open.front(), 1)) socket = open.front();
    }
    void uncork() {
        if (socket == CURL_SOCKET_BAD) return;
        (void)set_cork(socket, 0);
        socket = CURL_SOCKET_BAD;
    }
};

int socket_opened(void* userdata, curl_socket_t socket, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    try {
        static_cast<CorkedSocket*>(userdata)->open.push_back(socket);
    } catch (const std::bad_alloc&) {
        // Not known, so never corked: the exchange is only slower.
    }
    return CURL_SOCKOPT_OK;
}

int close_socket(void* userdata, curl_socket_t socket) {
    auto* corked = static_cast<CorkedSocket*>(userdata);
    if (corked->socket == socket) corked->socket = CURL_SOCKET_BAD;
    corked->open.erase(std::remove(corked->open.begin(), corked->open.end(), socket), corked->open.end());
    return ::close(socket);
}

// One send's pull of a streamed body.
struct StreamedUpload {
    StreamedBody* body = nullptr;
    CorkedSocket* corked = nullptr;
    std::uint64_t handed = 0;  // body bytes given to libcurl in this send
    bool cork_tried = false;

    bool all_handed() const { return handed == body->size(); }
};

std::size_t read_streamed(char* buffer, std::size_t size, std::size_t count, void* userdata) {
    auto* upload = static_cast<StreamedUpload*>(userdata);
    if (!upload->cork_tried) {
        upload->cork_tried = true;
        if (upload->body->size() >= kCorkedBodyMin) upload->corked->cork();
    }
    const std::size_t n = upload->body->read(buffer, size * count);
    upload->handed += n;
    if (n == 0 && upload->body->failure()) return CURL_READFUNC_ABORT;
    return n;
}

int seek_streamed(void* userdata, curl_off_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    auto* upload = static_cast<StreamedUpload*>(userdata);
    const MaybeFailure rewind_failed = upload->body->rewind();
    if (rewind_failed) return CURL_SEEKFUNC_FAIL;
    upload->corked->uncork();
    upload->handed = 0;
    upload->cork_tried = false;
    return CURL_SEEKFUNC_OK;
}

// Up to this much of the answer limit is reserved at the answer's first
// bytes. Untouched pages of the reservation cost no memory, and the answer
// never moves while it grows, so the peak stays near the bytes received
// instead of the 1.5 to 2 times that doubling copies reach.
constexpr std::size_t kReservedAnswer = 64u * 1024 * 1024;

// Where an exchange's answer goes: appended to out, at most limit bytes of
// it; one byte more ends the transfer (libcurl's write error).
struct BoundedAnswer {
    std::string* out = nullptr;
    std::size_t start = 0;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t write_bounded(void* buffer, std::size_t size, std::size_t count, void* stream) {
    auto* sink = static_cast<BoundedAnswer*>(stream);
    const std::size_t bytes = size * count;
    const std::size_t kept = sink->out->size() - sink->start;
    if (kept + bytes > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    try {
        if (sink->out->capacity() < sink->out->size() + bytes) {
            const std::size_t grown = std::max(kept + bytes, std::min(kept * 2, sink->limit));
            sink->out->reserve(sink->start + std::max(grown, std::min(sink->limit, kReservedAnswer)));
        }
        sink->out->append(static_cast<const char*>(buffer), bytes);
    } catch (...) {
        return 0;  // no memory: libcurl ends the transfer with its write error
    }
    return bytes;
}

// Counts the requests sent: libcurl calls this once before each request it
// makes on a connection, new or kept. libcurl itself sends a request again
// on a fresh connection when a kept one turns out dead before any answer;
// only this count shows it. (Verbose mode's debug function would see each
// head too, at the price of formatting a line of text for every TLS record.)
int count_request(void* userdata, char*, char*, int, int) {
    ++*static_cast<int*>(userdata);
    return CURL_PREREQFUNC_OK;
}

void wake_multi(void* multi) { (void)curl_multi_wakeup(static_cast<CURLM*>(multi)); }

std::int64_t info_off(CURL* easy, CURLINFO what) {
    curl_off_t value = 0;
    const CURLcode got = curl_easy_getinfo(easy, what, &value);
    return got == CURLE_OK ? static_cast<std::int64_t>(value) : 0;
}

}  // namespace

// The handles with everything that stays the same from one exchange to the
// next under one set of settings. The multi handle holds the connection
// cache, so the connection outlives each exchange.
struct Connection::Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::unique_ptr<curl_slist, SlistFree> headers;
    TransportSettings settings;
    std::string url;
    char error_buffer[CURL_ERROR_SIZE] = {};
    int request_heads = 0;
    HeadSeen head;
    CorkedSocket corked;

    ~Handle() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    // 0 or the failure's code.
    CURLcode open(const TransportSettings& s) {
        settings = s;
        url = "https://" + s.host;
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (multi == nullptr || easy == nullptr) return CURLE_FAILED_INIT;
        for (const std::string& line :
             {"Host:" + s.host, std::string("Content-Type:application/x-www-form-urlencoded")}) {
            curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
            if (extended == nullptr) return CURLE_OUT_OF_MEMORY;
            headers.release();
            headers.reset(extended);
        }
        CURLcode rc = CURLE_OK;
        auto set = [&rc](CURLcode result) {
            if (rc == CURLE_OK) rc = result;
        };
        set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
        set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
        // TLS 1.2 at least, whatever the system's OpenSSL configuration allows.
        set(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
        set(curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
        set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
        set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
        set(curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(s.timeout)));
        set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                             static_cast<long>(s.timeout < kConnectLimit ? s.timeout : kConnectLimit)));
        set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_bounded));
        set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &watch_head));
        set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head));
        set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
        set(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &count_request));
        set(curl_easy_setopt(easy, CURLOPT_PREREQDATA, &request_heads));
        // Safe use from threads: no signals for time-outs.
        set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
        // The body goes to the configured host and nowhere else: no
        // redirects, HTTPS only, and no proxy from the environment.
        set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
        set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
        set(curl_easy_setopt(easy, CURLOPT_PROXY, s.proxy.c_str()));
        if (!s.ca_bundle.empty()) {
            // Only the named bundle: no fallback to the system's directory.
            set(curl_easy_setopt(easy, CURLOPT_CAINFO, s.ca_bundle.c_str()));
            set(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
        }
        // A Cancel during name resolution leaves the resolver's thread to
        // finish on its own instead of waiting for it.
        set(curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L));
        set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket));
        set(curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &corked));
        set(curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &socket_opened));
        set(curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &corked));
        // A libcurl that refuses it still works with its default.
        (void)curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        return rc;
    }
};

// Where one exchange's body comes from: a string in memory, or a stream.
struct Connection::BodyPlan {
    const std::string* text = nullptr;
    StreamedBody* stream = nullptr;

    std::int64_t size() const { return static_cast<std::int64_t>(text != nullptr ? text->size() : stream->size()); }
};

namespace {

// One send of the prepared easy handle, start to end, on this thread.
// cancelled: a Cancel ended it; the handle is then out of the multi handle
// mid-transfer, which closes its connection.
struct SendResult {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    bool started = false;  // the transfer began (a cancel may have come first)
};

// upload: the streamed body's pull, or null for a body in memory.
SendResult send_once(CURLM* multi, CURL* easy, StreamedUpload* upload, CancelSignal* cancel, ProgressPace& progress,
                     std::int64_t total) {
    SendResult result;
    if (upload != nullptr) {
        upload->handed = 0;
        upload->cork_tried = false;
    }
    if (cancel != nullptr && cancel->requested()) {
        result.cancelled = true;
        return result;
    }
    const CURLMcode added = curl_multi_add_handle(multi, easy);
    if (added != CURLM_OK) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    result.started = true;
    for (;;) {
        int running = 0;
        const CURLMcode performed = curl_multi_perform(multi, &running);
        if (performed != CURLM_OK) {
            result.code = performed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
        if (upload != nullptr && upload->all_handed()) upload->corked->uncork();
        progress.upload_at(info_off(easy, CURLINFO_SIZE_UPLOAD_T), total);
        bool done = false;
        int queued = 0;
        for (CURLMsg* message = curl_multi_info_read(multi, &queued); message != nullptr;
             message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result.code = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (cancel != nullptr && cancel->requested()) {
            result.cancelled = true;
            break;
        }
        const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        if (polled != CURLM_OK) {
            result.code = CURLE_FAILED_INIT;
            break;
        }
    }
    if (upload != nullptr) upload->corked->uncork();
    (void)curl_multi_remove_handle(multi, easy);
    progress.upload_end(info_off(easy, CURLINFO_SIZE_UPLOAD_T), total);
    return result;
}

// request_heads: requests sent in this exchange; a connection was reused
// when one went out and none was opened for it.
OmbrelDictraTimings timings_of(CURL* easy, int request_heads) {
    OmbrelDictraTimings t;
    t.resolve_us = info_off(easy, CURLINFO_NAMELOOKUP_TIME_T);
    t.connect_us = info_off(easy, CURLINFO_CONNECT_TIME_T);
    t.tls_us = info_off(easy, CURLINFO_APPCONNECT_TIME_T);
    t.first_byte_us = info_off(easy, CURLINFO_STARTTRANSFER_TIME_T);
    t.bytes_sent = info_off(easy, CURLINFO_SIZE_UPLOAD_T);
    t.bytes_received = info_off(easy, CURLINFO_SIZE_DOWNLOAD_T);
    long connects = 0;
    (void)curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    t.reused_connection = connects == 0 && request_heads > 0;
    return t;
}

// Keeps the cancel signal pointed at the multi handle while an exchange
// waits on it, and no longer.
class WatchScope {
public:
    WatchScope(CancelSignal* signal, CURLM* multi) : signal_(signal) {
        if (signal_ != nullptr) signal_->watch(&wake_multi, multi);
    }
    ~WatchScope() {
        if (signal_ != nullptr) signal_->unwatch();
    }
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

private:
    CancelSignal* signal_;
};

}  // namespace

Connection::Connection() = default;
Connection::~Connection() = default;

Exchange Connection::post(const std::string& body, std::string& answer, const TransportSettings& settings,
                          const ExchangeControls& controls) {
    BodyPlan plan;
    plan.text = &body;
    return perform(plan, answer, settings, controls);
}

Exchange Connection::post(StreamedBody& body, std::string& answer, const TransportSettings& settings,
                          const ExchangeControls& controls) {
    BodyPlan plan;
    plan.stream = &body;
    return perform(plan, answer, settings, controls);
}

Exchange Connection::perform(const BodyPlan& plan, std::string& answer, const TransportSettings& settings,
                             const ExchangeControls& controls) {
    Exchange result;
    const CURLcode global = global_init_once();
    if (global != CURLE_OK) {
        result.failure = curl_failure(global, settings.host, nullptr);
        return result;
    }
    if (handle_ && !(handle_->settings == settings)) handle_.reset();
    if (!handle_) {
        try {
            handle_ = std::make_unique<Handle>();
        } catch (const std::bad_alloc&) {
            result.failure = curl_failure(CURLE_OUT_OF_MEMORY, settings.host, nullptr);
            return result;
        }
        const CURLcode rc = handle_->open(settings);
        if (rc != CURLE_OK) {
            result.failure = curl_failure(rc, settings.host, nullptr);
            handle_.reset();
            return result;
        }
    }

    CURL* h = handle_->easy;
    BoundedAnswer sink;
    sink.out = &answer;
    sink.start = answer.size();
    sink.limit = static_cast<std::size_t>(controls.max_answer_bytes);
    StreamedUpload upload;
    upload.body = plan.stream;
    upload.corked = &handle_->corked;
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    if (plan.text != nullptr) {
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, plan.text->c_str()));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.text->size())));
    } else {
        // No POSTFIELDS: libcurl pulls the body from the read function.
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr)));
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.stream->size())));
        set(curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_streamed));
        set(curl_easy_setopt(h, CURLOPT_READDATA, &upload));
        set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_streamed));
        set(curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload));
    }
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink));
    // An announced length over the limit ends the exchange before its body.
    set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(controls.max_answer_bytes)));
    if (rc != CURLE_OK) {
        result.failure = curl_failure(rc, settings.host, nullptr);
        handle_.reset();
        return result;
    }

    // Without a submission's own pace (a bare exchange), one for this exchange.
    ProgressPace own_pace(nullptr);
    ProgressPace& progress = controls.progress != nullptr ? *controls.progress : own_pace;
    const std::int64_t total = static_cast<std::int64_t>(plan.size());
    handle_->request_heads = 0;
    SendResult sent;
    bool started = false;
    bool head_over = false;
    {
        const WatchScope watching(controls.cancel, handle_->multi);
        for (int send = 0;; ++send) {
            handle_->error_buffer[0] = '\0';
            handle_->head = HeadSeen{};
            sent = send_once(handle_->multi, h, plan.stream != nullptr ? &upload : nullptr, controls.cancel, progress,
                             total);
            started = started || sent.started;
            if (sent.cancelled || sent.code == CURLE_OK) break;
            head_over = head_too_large(sent.code, handle_->head, info_off(h, CURLINFO_STARTTRANSFER_TIME_T) > 0,
                                       answer.size() != sink.start);
            const bool reused = timings_of(h, handle_->request_heads).reused_connection;
            // A connection that brought an answer was not one the service had closed.
            const bool may_resend = send == 0 && reused && stale_connection_error(sent.code) &&
                                    handle_->head.bytes == 0 && answer.size() == sink.start;
            if (!may_resend) break;
            if (plan.stream != nullptr) {
                const MaybeFailure rewind_failed = plan.stream->rewind();
                if (rewind_failed) break;
            }
            (void)curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        }
    }
    (void)curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    // One attempt, whether or not its request got out, plus every request
    // sent again on a fresh connection; nothing when a cancel came first.
    if (started) {
        result.sends = std::max(1, handle_->request_heads);
        result.timings = timings_of(h, handle_->request_heads);
    }

    if (sent.cancelled) {
        answer.resize(sink.start);
        result.failure = cancelled_failure(settings.host);
        return result;
    }
    if (sink.too_large || sent.code == CURLE_FILESIZE_EXCEEDED || head_over) {
        answer.resize(sink.start);
        answer.shrink_to_fit();
        result.failure = too_large_failure(
            settings.host, head_over ? "the answer's head passed libcurl's bound (100 KiB a line, 300 KiB in all)"
                                     : "the answer passed " + std::to_string(controls.max_answer_bytes) + " bytes");
        return result;
    }
    if (sent.code != CURLE_OK) {
        if (plan.stream != nullptr && plan.stream->failure()) {
            result.failure = *plan.stream->failure();
        } else {
            result.failure = curl_failure(sent.code, settings.host, handle_->error_buffer);
        }
        return result;
    }
    // A small answer gives back the rest of its reservation.
    if (answer.capacity() > 2 * answer.size() + 4096) answer.shrink_to_fit();
    (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.http_status);
    const std::int64_t retry_after = info_off(h, CURLINFO_RETRY_AFTER);
    if (retry_after > 0) result.retry_after = retry_after;
    return result;
}

void Connection::drop() { handle_.reset(); }

}  // namespace internal
}  // namespace ombrel_dictra
