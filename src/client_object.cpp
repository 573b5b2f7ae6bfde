// The client object's life: construction with defaults, copies that take the
// settings but never the connection, the message sink and the time limit.
#include <iostream>
#include <new>

#include "client_impl.h"

#ifndef OMBREL_DICTRA_DEFAULT_HOST
#define OMBREL_DICTRA_DEFAULT_HOST "dictra.ombrelapi.com"
#endif

namespace {

// The designed destination of every message: standard output, flushed at
// once so that it stays in order with whatever the caller prints around it.
void write_to_stdout(const std::string& text) { std::cout << text << std::flush; }

constexpr int kMinTimeout = 1;
constexpr int kMaxTimeout = 3600;

}  // namespace

OmbrelDictraApi::Impl::Impl() : host(OMBREL_DICTRA_DEFAULT_HOST), sink(&write_to_stdout) {}

OmbrelDictraApi::Impl::Impl(const Impl& other)
    : host(other.host),
      ca_bundle(other.ca_bundle),
      proxy(other.proxy),
      timeout(other.timeout),
      encoding_threads(other.encoding_threads),
      sink(other.sink) {}

OmbrelDictraApi::OmbrelDictraApi() : impl_(std::make_unique<Impl>()) {}
OmbrelDictraApi::~OmbrelDictraApi() = default;

OmbrelDictraApi::OmbrelDictraApi(const OmbrelDictraApi& other)
    : qconfig(other.qconfig), impl_(std::make_unique<Impl>(*other.impl_)) {}

OmbrelDictraApi& OmbrelDictraApi::operator=(const OmbrelDictraApi& other) {
    if (this != &other) {
        auto copy = std::make_unique<Impl>(*other.impl_);
        qconfig = other.qconfig;
        impl_ = std::move(copy);
    }
    return *this;
}

void OmbrelDictraApi::SetMessageSink(std::function<void(const std::string&)> sink) { impl_->sink = std::move(sink); }

bool OmbrelDictraApi::SetTimeout(int seconds) {
    if (seconds < kMinTimeout || seconds > kMaxTimeout)
        return impl_->refuse("the time limit must be 1 to 3600 seconds!\n");
    impl_->timeout = seconds;
    return true;
}

int OmbrelDictraApi::Timeout() const { return impl_->timeout; }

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
    }
    return "Unknown";
}
