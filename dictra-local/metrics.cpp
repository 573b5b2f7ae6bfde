/*
 * Keeps request and decoding totals in a Prometheus registry and renders them as the text of a
 * scrape. Answers and decodes are recorded as they happen, through answered() and decoded().
 * Values kept elsewhere, such as open connections or bytes moved, come in with each call of text()
 * and become metric families just for that one rendering, so nothing here has to be kept in step
 * with them.
 */
#include "metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <utility>
#include <vector>

namespace dictra_local {

namespace {

// The statuses the service answers with; each has its series from the
// start, so that a rate over it is defined before the first one.
constexpr int kKnownStatuses[] = {200, 400, 401, 404, 405, 408, 413, 414, 431, 499, 500, 501, 503, 505};

// The double representation keeps fractions: 250 ms gives 0.25, where a cast to whole seconds
// would give 0.
double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Builds a family with a single unlabelled sample. The serializer reads the field that matches the
// family's type, so the value must go into that one; pass Counter or Gauge, since whatever is not
// a Counter is stored as a gauge.
prometheus::MetricFamily one_value(const std::string& name, const std::string& help, prometheus::MetricType type,
                                   double value) {
    prometheus::MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    family.metric.push_back(std::move(metric));
    return family;
}

}  // namespace

// registry_ has to be constructed before the members initialised from it here, and outlive them,
// because they refer to metrics it owns. The empty label sets give the histograms and the audio
// counter one series each, while requests_ stays a family that gets a series per status.
ServiceMetrics::ServiceMetrics()
    : requests_(prometheus::BuildCounter()
                    .Name("dictra_local_requests_total")
                    .Help("Requests answered (probes and scrapes left out), by HTTP status; 499: the client left")
                    .Register(registry_)),
      request_seconds_(prometheus::BuildHistogram()
                           .Name("dictra_local_request_duration_seconds")
                           .Help("Time from a request's head to the end of its answer (probes and scrapes left out)")
                           .Register(registry_)
                           .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                            2.5, 5, 10, 30, 60, 120, 300})),
      decode_seconds_(prometheus::BuildHistogram()
                          .Name("dictra_local_decode_duration_seconds")
                          .Help("Time a decoder spent recognising one recording")
                          .Register(registry_)
                          .Add({}, prometheus::Histogram::BucketBoundaries{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60,
                                                                           120, 300, 600})),
      audio_seconds_(prometheus::BuildCounter()
                         .Name("dictra_local_audio_decoded_seconds_total")
                         .Help("Seconds of audio recognised")
                         .Register(registry_)
                         .Add({})) {
    // The family owns each counter and its address stays put, so the map can hold pointers and a
    // known status needs no label lookup later.
    for (const int status : kKnownStatuses) by_code_[status] = &requests_.Add({{"code", std::to_string(status)}});
}

// Counts whatever it is given: probes and scrapes stay out, as the help texts say, only if the
// caller does not report them.
void ServiceMetrics::answered(int status, std::chrono::steady_clock::duration took) {
    auto it = by_code_.find(status);
    // A status outside the table, 418 for example, gets its series at its first answer, which
    // therefore first shows as 1 and not 0; later ones find it in the map.
    if (it == by_code_.end()) it = by_code_.emplace(status, &requests_.Add({{"code", std::to_string(status)}})).first;
    it->second->Increment();
    request_seconds_.Observe(seconds_of(took));
}

// The two totals make a speed figure when divided: 10 s of audio decoded in 4 s adds 10 to the
// counter and 4 to the histogram's sum, a ratio of 0.4. audio_seconds must not be negative, as a
// counter only goes up.
void ServiceMetrics::decoded(double audio_seconds, std::chrono::steady_clock::duration took) {
    audio_seconds_.Increment(audio_seconds);
    decode_seconds_.Observe(seconds_of(took));
}

std::string ServiceMetrics::text(const Figures& now) {
    using prometheus::MetricType;
    // Collect() returns a copy of the registry's current values, so the families appended below
    // belong to this scrape and do not pile up in the registry.
    std::vector<prometheus::MetricFamily> families = registry_.Collect();
    const auto add = [&families](const char* name, const char* help, MetricType type, double value) {
        families.push_back(one_value(name, help, type, value));
    };
    add("dictra_local_ready", "1 when /readyz answers 200", MetricType::Gauge, now.ready ? 1 : 0);
    // Totals passed as Counter must not fall while the process runs, since a rate query takes a
    // drop for a restart. The conversion to double is exact up to 2^53.
    add("dictra_local_received_bytes_total", "Bytes of HTTP read from clients (after TLS)", MetricType::Counter,
        static_cast<double>(now.bytes_in));
    add("dictra_local_sent_bytes_total", "Bytes of HTTP sent to clients (before TLS)", MetricType::Counter,
        static_cast<double>(now.bytes_out));
    add("dictra_local_connections", "Connections open", MetricType::Gauge, static_cast<double>(now.connections));
    add("dictra_local_connections_displaced_total",
        "Connections closed at --max-connections to make room for a new one", MetricType::Counter,
        static_cast<double>(now.displaced));
    add("dictra_local_decoders", "Recognition decoders loaded (--workers)", MetricType::Gauge,
        static_cast<double>(now.decoders));
    add("dictra_local_decoders_busy", "Decoders held by a request", MetricType::Gauge,
        static_cast<double>(now.decoders_busy));
    add("dictra_local_queue_length", "Requests waiting for a decoder", MetricType::Gauge,
        static_cast<double>(now.queue));
    add("dictra_local_queue_limit", "Requests that may wait for a decoder (--queue)", MetricType::Gauge,
        static_cast<double>(now.queue_limit));
    add("dictra_local_memory_budget_used_bytes", "Bytes of the memory budget held by requests in progress",
        MetricType::Gauge, static_cast<double>(now.memory_used));
    add("dictra_local_memory_budget_limit_bytes", "The memory budget (--max-memory)", MetricType::Gauge,
        static_cast<double>(now.memory_limit));
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace dictra_local
