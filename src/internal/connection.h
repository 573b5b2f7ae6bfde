// One client's kept libcurl handles, and with them the open connection, the
// TLS session and the parsed CA store, from one submission to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/failure.h"
#include "internal/progress_pace.h"
#include "ombrel_dictra/timings.h"

namespace ombrel_dictra {
namespace internal {

class StreamedBody;
class CancelSignal;

// What the transport needs to know besides the body. A change of any of
// these gives the next exchange a fresh handle.
struct TransportSettings {
    std::string host;       // "name", "name:port" or "[v6]:port"; URL https://host, header "Host:host"
    std::string ca_bundle;  // PEM file; empty: the system's trusted set
    std::string proxy;      // empty: no proxy at all, environment ignored
    int timeout = 100;      // whole exchange, seconds; the connect limit is min(timeout, 10)

    bool operator==(const TransportSettings& o) const {
        return host == o.host && ca_bundle == o.ca_bundle && proxy == o.proxy && timeout == o.timeout;
    }
};

// What one exchange may be told besides its settings.
struct ExchangeControls {
    std::int64_t max_answer_bytes = 1024 * 1024;  // more ends it with AnswerTooLarge
    CancelSignal* cancel = nullptr;               // a cancel ends it with Cancelled
    ProgressPace* progress = nullptr;             // told of the upload (see SetProgressSink)
};

// The end of one exchange: no failure and the answer's HTTP status, or the
// failure (TransportError, Timeout, InternalError, Cancelled, AnswerTooLarge,
// or the streamed body's FileError) with its message.
struct Exchange {
    MaybeFailure failure;
    long http_status = 0;
    int sends = 0;                  // 1 (the attempt), 2 when a closed kept connection was replaced; 0: none began
    std::int64_t retry_after = -1;  // seconds the answer's Retry-After asks for; -1: none
    OmbrelDictraTimings timings;    // the last send's, total_us aside; zero when none began
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Posts body to https://settings.host with the two headers over verified
    // TLS (1.2 at least) and appends the answer's body to answer. A kept
    // connection that the service has closed meanwhile is replaced, and the
    // request sent once more, without a failure.
    Exchange post(const std::string& body, std::string& answer, const TransportSettings& settings,
                  const ExchangeControls& controls = {});
    // The same, pulling the body from a prepared streamed body.
    Exchange post(StreamedBody& body, std::string& answer, const TransportSettings& settings,
                  const ExchangeControls& controls = {});
    // Closes the kept connection, if there is one: the next post opens a
    // fresh one.
    void drop();

private:
    struct Handle;
    struct BodyPlan;
    Exchange perform(const BodyPlan& plan, std::string& answer, const TransportSettings& settings,
                     const ExchangeControls& controls);
    std::unique_ptr<Handle> handle_;
};

}  // namespace internal
}  // namespace ombrel_dictra
