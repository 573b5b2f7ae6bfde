// dictra-local's metrics, served at GET /metrics in the Prometheus text
// format: prometheus-cpp's core registry (counters and histograms, which it
// keeps in atomics and short locks) and its TextSerializer. The figures the
// service already keeps elsewhere (bytes, connections, decoders, the memory
// budget) are read when a scrape is made, not copied as they change.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace dictra_local {

class ServiceMetrics {
public:
    ServiceMetrics();
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    // An answer was sent, cut off or abandoned: counted by its status, with
    // its time from the head's arrival. On the loop's thread only.
    void answered(int status, std::chrono::steady_clock::duration took);
    // A recording was recognised: its length, and the decoder's time on it.
    // From any thread.
    void decoded(double audio_seconds, std::chrono::steady_clock::duration took);

    // What is read from the rest of the service when a scrape is made.
    struct Figures {
        std::uint64_t bytes_in = 0;
        std::uint64_t bytes_out = 0;
        std::size_t connections = 0;
        std::uint64_t displaced = 0;
        std::size_t decoders = 0;  // 0 while they load
        std::size_t decoders_busy = 0;
        std::size_t queue = 0;
        std::size_t queue_limit = 0;
        std::size_t memory_used = 0;
        std::size_t memory_limit = 0;
        bool ready = false;
    };
    // The exposition text. Its size depends on the number of series, which
    // is fixed but for the few statuses the service can answer with, never
    // on the number of requests. On the loop's thread only.
    std::string text(const Figures& now);

private:
    prometheus::Registry registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    std::map<int, prometheus::Counter*> by_code_;
    prometheus::Histogram& request_seconds_;
    prometheus::Histogram& decode_seconds_;
    prometheus::Counter& audio_seconds_;
};

}  // namespace dictra_local
