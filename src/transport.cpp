// The one network exchange of a submission: an HTTPS POST through libcurl's
// easy interface, with verification always on and no proxy unless asked for.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>

#include "console.h"
#include "internal/dictra_internal.h"

namespace ombrel_dictra {
namespace internal {

namespace {

// libcurl's global state is set up when the first exchange of the process
// starts and released when the last running one ends, under a lock, so that
// separate clients may run exchanges on separate threads and it is never torn
// down beneath a running transfer.
class CurlGlobalLease {
public:
    CurlGlobalLease() {
        std::lock_guard<std::mutex> lock(mutex());
        if (users() == 0) code_ = curl_global_init(CURL_GLOBAL_ALL);
        if (code_ == CURLE_OK) ++users();
    }
    ~CurlGlobalLease() {
        if (code_ != CURLE_OK) return;
        std::lock_guard<std::mutex> lock(mutex());
        if (--users() == 0) curl_global_cleanup();
    }
    CurlGlobalLease(const CurlGlobalLease&) = delete;
    CurlGlobalLease& operator=(const CurlGlobalLease&) = delete;

    CURLcode code() const { return code_; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& users() {
        static int n = 0;
        return n;
    }
    CURLcode code_ = CURLE_OK;
};

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

int report_failure(CURLcode code) {
    say(std::string("curl_easy_perform() failed:") + curl_easy_strerror(code) + "\n");
    return -1;
}

// libcurl reads whole uploads from memory here; 2 MiB is its largest buffer
// and sends a large body noticeably faster than the 64 KiB default.
constexpr long kUploadBufferSize = 2L * 1024 * 1024;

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

int http_curl_exec(const std::string& data, std::string& rsp_str, int timeout, const TransportSettings& settings) {
    CurlGlobalLease global;
    if (global.code() != CURLE_OK) return report_failure(global.code());

    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl) return report_failure(CURLE_FAILED_INIT);

    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const std::string& line : {"Host:" + settings.host, std::string("Content-Type:application/x-www-form-urlencoded")}) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) return report_failure(CURLE_OUT_OF_MEMORY);
        headers.release();
        headers.reset(extended);
    }
    const std::string url = "https://" + settings.host;

    CURL* h = curl.get();
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode result) {
        if (rc == CURLE_OK) rc = result;
    };
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str()));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size())));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout)));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_data));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &rsp_str));
    // Safe use from threads: no signals for time-outs.
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    // The body goes to the configured host and nowhere else: no redirects,
    // HTTPS only, and no proxy from the environment.
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy.c_str()));
    if (!settings.ca_bundle.empty()) {
        // Only the named bundle: no fallback to the system's directory.
        set(curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_bundle.c_str()));
        set(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
    }
    // Only a speed-up: a libcurl that refuses it still works with its default.
    (void)curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    if (rc != CURLE_OK) return report_failure(rc);

    rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return report_failure(rc);
    return 0;
}

}  // namespace internal
}  // namespace ombrel_dictra
