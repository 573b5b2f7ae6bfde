// The network exchange of a submission: an HTTPS POST through libcurl's easy
// interface, with verification always on and no proxy unless asked for. A
// client keeps its easy handle (and so its connection, TLS session and CA
// store) between exchanges; http_curl_exec is the one-shot form.
#include <curl/curl.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>

#include "console.h"
#include "internal/connection.h"
#include "internal/dictra_internal.h"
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
    return make_failure(status_of(code), std::string("curl_easy_perform() failed:") + curl_easy_strerror(code) + "\n",
                        std::move(detail));
}

// A request sent over a kept connection that the service had closed fails
// with one of these before any answer; it is sent again on a new one.
bool stale_connection_error(CURLcode code) {
    return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

// libcurl reads uploads in blocks of this size; 2 MiB is its largest and
// sends a large body noticeably faster than the 64 KiB default.
constexpr long kUploadBufferSize = 2L * 1024 * 1024;
constexpr int kConnectLimit = 10;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t read_streamed(char* buffer, std::size_t size, std::size_t count, void* userdata) {
    auto* body = static_cast<StreamedFileBody*>(userdata);
    const std::size_t n = body->read(buffer, size * count);
    if (n == 0 && body->failure()) return CURL_READFUNC_ABORT;
    return n;
}

int seek_streamed(void* userdata, curl_off_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return static_cast<StreamedFileBody*>(userdata)->rewind() ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

}  // namespace

std::size_t write_data(void* buffer, std::size_t size, std::size_t count, void* stream) {
    const std::size_t bytes = size * count;
    try {
        static_cast<std::string*>(stream)->append(static_cast<const char*>(buffer), bytes);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl ends the transfer with its write error
    } catch (const std::length_error&) {
        return 0;
    }
    return bytes;
}

// The easy handle with everything that stays the same from one exchange to
// the next under one set of settings.
struct Connection::Handle {
    CURL* easy = nullptr;
    std::unique_ptr<curl_slist, SlistFree> headers;
    TransportSettings settings;
    std::string url;
    char error_buffer[CURL_ERROR_SIZE] = {};

    ~Handle() {
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    // 0 or the failure's code.
    CURLcode open(const TransportSettings& s) {
        settings = s;
        url = "https://" + s.host;
        easy = curl_easy_init();
        if (easy == nullptr) return CURLE_FAILED_INIT;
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
        set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
        set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
        set(curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(s.timeout)));
        set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                             static_cast<long>(s.timeout < kConnectLimit ? s.timeout : kConnectLimit)));
        set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_data));
        set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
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
        // Only a speed-up: a libcurl that refuses it still works with its default.
        (void)curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        return rc;
    }
};

// Where one exchange's body comes from: a string in memory, or a stream.
struct Connection::BodyPlan {
    const std::string* text = nullptr;
    StreamedFileBody* stream = nullptr;
};

Connection::Connection() = default;
Connection::~Connection() = default;

Exchange Connection::post(const std::string& body, std::string& answer, const TransportSettings& settings) {
    BodyPlan plan;
    plan.text = &body;
    return perform(plan, answer, settings);
}

Exchange Connection::post(StreamedFileBody& body, std::string& answer, const TransportSettings& settings) {
    BodyPlan plan;
    plan.stream = &body;
    return perform(plan, answer, settings);
}

Exchange Connection::perform(const BodyPlan& plan, std::string& answer, const TransportSettings& settings) {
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
        set(curl_easy_setopt(h, CURLOPT_READDATA, plan.stream));
        set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_streamed));
        set(curl_easy_setopt(h, CURLOPT_SEEKDATA, plan.stream));
    }
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer));
    if (rc != CURLE_OK) {
        result.failure = curl_failure(rc, settings.host, nullptr);
        handle_.reset();
        return result;
    }

    const std::size_t answer_before = answer.size();
    for (int attempt = 0;; ++attempt) {
        handle_->error_buffer[0] = '\0';
        rc = curl_easy_perform(h);
        long connects = 0;
        (void)curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
        if (rc == CURLE_OK) break;
        const bool reused = connects == 0;
        const bool retry = attempt == 0 && reused && stale_connection_error(rc) && answer.size() == answer_before &&
                           (plan.stream == nullptr || !plan.stream->rewind());
        if (!retry) break;
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);

    if (rc != CURLE_OK) {
        if (plan.stream != nullptr && plan.stream->failure()) {
            result.failure = *plan.stream->failure();
        } else {
            result.failure = curl_failure(rc, settings.host, handle_->error_buffer);
        }
        return result;
    }
    (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.http_status);
    return result;
}

int http_curl_exec(const std::string& data, std::string& rsp_str, int timeout, const TransportSettings& settings) {
    TransportSettings s = settings;
    s.timeout = timeout;
    Connection connection;
    const Exchange e = connection.post(data, rsp_str, s);
    if (e.failure) {
        say(e.failure->text);
        return -1;
    }
    return 0;
}

}  // namespace internal
}  // namespace ombrel_dictra
