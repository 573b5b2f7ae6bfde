// One client's kept libcurl easy handle, and with it the open connection,
// the TLS session and the parsed CA store, from one submission to the next.
#pragma once

#include <memory>
#include <string>

#include "internal/failure.h"

namespace ombrel_dictra {
namespace internal {

class StreamedFileBody;

// What the transport needs to know besides the body. A change of any of
// these gives the next exchange a fresh handle.
struct TransportSettings {
    std::string host;       // "name" or "name:port"; URL https://host, header "Host:host"
    std::string ca_bundle;  // PEM file; empty: the system's trusted set
    std::string proxy;      // empty: no proxy at all, environment ignored
    int timeout = 100;      // whole exchange, seconds; the connect limit is min(timeout, 10)

    bool operator==(const TransportSettings& o) const {
        return host == o.host && ca_bundle == o.ca_bundle && proxy == o.proxy && timeout == o.timeout;
    }
};

// The end of one exchange: no failure and the answer's HTTP status, or the
// failure (TransportError, Timeout, InternalError, or the streamed body's
// FileError) with its "curl_easy_perform() failed:..." text.
struct Exchange {
    MaybeFailure failure;
    long http_status = 0;
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Posts body to https://settings.host with the two headers over verified
    // TLS and appends the answer's body to answer. A kept connection that
    // the service has closed meanwhile is replaced without a failure.
    Exchange post(const std::string& body, std::string& answer, const TransportSettings& settings);
    // The same, pulling the body from a prepared streamed body.
    Exchange post(StreamedFileBody& body, std::string& answer, const TransportSettings& settings);

private:
    struct Handle;
    struct BodyPlan;
    Exchange perform(const BodyPlan& plan, std::string& answer, const TransportSettings& settings);
    std::unique_ptr<Handle> handle_;
};

}  // namespace internal
}  // namespace ombrel_dictra
