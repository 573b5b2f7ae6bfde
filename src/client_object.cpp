// The client object's life: construction with defaults, copies that take the
// settings but never the connection, the message sink and the time limit.
#include <new>

#include "client_impl.h"
#include "console.h"

#ifndef OMBREL_DICTRA_DEFAULT_HOST
// A build may define its own default; it goes into host as it stands, without the check
// SetServiceHost makes.
#define OMBREL_DICTRA_DEFAULT_HOST "dictra.ombrelapi.com"
#endif

namespace {

constexpr int kMinTimeout = 1;
constexpr int kMaxTimeout = 3600;
// 1 GiB, 1073741824 bytes: 1024 times the default limit.
constexpr std::int64_t kMaxAnswerLimit = 1024LL * 1024 * 1024;

}  // namespace

using ombrel_dictra::internal::LineEnd;

OmbrelDictraApi::Impl::Impl() : host(OMBREL_DICTRA_DEFAULT_HOST), sink(&ombrel_dictra::internal::print_to_stdout) {}

// connection and cancel are left out on purpose and start fresh. A setting added to Impl must be
// added here too, or copies silently fall back to its default.
OmbrelDictraApi::Impl::Impl(const Impl& other)
    : host(other.host),
      ca_bundle(other.ca_bundle),
      proxy(other.proxy),
      timeout(other.timeout),
      encoding_threads(other.encoding_threads),
      max_answer_bytes(other.max_answer_bytes),
      retry(other.retry),
      retry_timing(other.retry_timing),
      sink(other.sink),
      retry_sink(other.retry_sink),
      progress_sink(other.progress_sink) {}

OmbrelDictraApi::OmbrelDictraApi() : impl_(std::make_unique<Impl>()) {}
OmbrelDictraApi::~OmbrelDictraApi() = default;

OmbrelDictraApi::OmbrelDictraApi(const OmbrelDictraApi& other)
    : qconfig(other.qconfig), impl_(std::make_unique<Impl>(*other.impl_)) {}

OmbrelDictraApi& OmbrelDictraApi::operator=(const OmbrelDictraApi& other) {
    if (this != &other) {
        // Copied first, so running out of memory here leaves this client untouched; moving the
        // pointer in at the end cannot throw.
        auto copy = std::make_unique<Impl>(*other.impl_);
        qconfig = other.qconfig;
        // Destroys the old Impl with its connection and cancel signal, so no submission or Cancel
        // may be using this client meanwhile.
        impl_ = std::move(copy);
    }
    return *this;
}

// An empty function silences the client, since tell() skips a sink that is not set.
void OmbrelDictraApi::SetMessageSink(std::function<void(const std::string&)> sink) { impl_->sink = std::move(sink); }

bool OmbrelDictraApi::SetTimeout(int seconds) {
    // Both ends are accepted: 1 and 3600 pass, 0 and 3601 are refused and the old limit stays. The
    // message spells the bounds out, so change it with the constants.
    if (seconds < kMinTimeout || seconds > kMaxTimeout)
        return impl_->refuse("the time limit must be 1 to 3600 seconds!", LineEnd::Break);
    // The limit is part of the transport settings, so a new value makes the next exchange take a
    // fresh handle.
    impl_->timeout = seconds;
    return true;
}

int OmbrelDictraApi::Timeout() const { return impl_->timeout; }

// The signal locks its own mutex, which lets this come from another thread; the setters here take
// no lock.
void OmbrelDictraApi::Cancel() { impl_->cancel.cancel(); }

bool OmbrelDictraApi::SetMaxAnswerBytes(std::int64_t n) {
    // Refused through the return value alone, with no message to the sink, unlike SetTimeout.
    if (n < 1 || n > kMaxAnswerLimit) return false;
    impl_->max_answer_bytes = n;
    return true;
}

std::int64_t OmbrelDictraApi::MaxAnswerBytes() const { return impl_->max_answer_bytes; }

bool OmbrelDictraApi::SetRetryPolicy(int attempts, std::chrono::milliseconds first_pause,
                                     std::chrono::milliseconds longest_pause) {
    // The three values are judged together before any is stored, so a refusal keeps the whole
    // earlier policy.
    if (!ombrel_dictra::internal::valid_retry_policy(attempts, first_pause, longest_pause)) return false;
    impl_->retry = {attempts, first_pause, longest_pause};
    return true;
}

void OmbrelDictraApi::SetRetrySink(std::function<void(const OmbrelDictraRetry&)> sink) {
    impl_->retry_sink = std::move(sink);
}

void OmbrelDictraApi::SetProgressSink(std::function<void(std::int64_t sent, std::int64_t total)> sink) {
    impl_->progress_sink = std::move(sink);
}

const char* OmbrelDictraStatusName(OmbrelDictraStatus status) {
    switch (status) {
        case OmbrelDictraStatus::Ok:
            return "Ok";
        case OmbrelDictraStatus::InvalidArgument:
            return "InvalidArgument";
        case OmbrelDictraStatus::FileError:
            return "FileError";
        case OmbrelDictraStatus::TransportError:
            return "TransportError";
        case OmbrelDictraStatus::Timeout:
            return "Timeout";
        case OmbrelDictraStatus::InternalError:
            return "InternalError";
        case OmbrelDictraStatus::Cancelled:
            return "Cancelled";
        case OmbrelDictraStatus::AnswerTooLarge:
            return "AnswerTooLarge";
    }
    // Reached only by a value outside the cases above, such as one cast from an integer.
    return "Unknown";
}
