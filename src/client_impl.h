// The client's private state: the settings beside qconfig, where its
// messages go, its kept connection and the signal Cancel raises.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/cancel.h"
#include "internal/connection.h"
#include "internal/failure.h"
#include "internal/retry.h"
#include "ombrel_dictra/client.h"
#include "ombrel_dictra/config.h"
#include "ombrel_dictra/outcome.h"
#include "ombrel_dictra/retry.h"

// The refusal SetOmbrelConfig would give for these values, or nullptr.
const char* config_refusal(const OmbrelDictraConfig& config);

struct OmbrelDictraApi::Impl {
    using Sink = std::function<void(const std::string&)>;
    using RetrySink = std::function<void(const OmbrelDictraRetry&)>;

    std::string host;
    std::string ca_bundle;
    std::string proxy;
    int timeout = 100;
    int encoding_threads = -1;  // SetEncodingThreads: -1 automatic
    std::int64_t max_answer_bytes = 1024 * 1024;
    ombrel_dictra::internal::RetryPolicy retry;
    ombrel_dictra::internal::RetryTiming retry_timing;  // the real draw and wait unless a test sets its own
    Sink sink;
    RetrySink retry_sink;
    ombrel_dictra::internal::ProgressSink progress_sink;
    ombrel_dictra::internal::Connection connection;
    ombrel_dictra::internal::CancelSignal cancel;

    Impl();
    // Settings only: a copy opens a connection of its own.
    Impl(const Impl& other);

    ombrel_dictra::internal::TransportSettings transport_settings() const { return {host, ca_bundle, proxy, timeout}; }

    // Hands one message to the sink, if there is one, with its line break
    // when it has one: the one way the client prints. A sink that throws
    // loses that message; the exception never reaches the caller.
    void tell(const std::string& text, ombrel_dictra::internal::LineEnd ending) const noexcept {
        try {
            if (sink) sink(ombrel_dictra::internal::as_printed(text, ending));
        } catch (...) {
        }
    }
    bool refuse(const char* text, ombrel_dictra::internal::LineEnd ending) const {
        tell(text, ending);
        return false;
    }
};

// What a submission does with a configuration that SetOmbrelConfig would
// refuse: refuses it with InvalidArgument, sending nothing (Submit,
// SubmitAudio, the pool), or sends it as it is (SendVoiceData, as designed).
enum class ConfigCheck { RefuseInvalid, SendAsItIs };

// One submission with client's settings and connection under config, from
// start to outcome, every attempt of the retry policy included; audio: bytes
// from memory (file mode), or nullptr for fileURI. The caller has begun
// client.cancel (CancelScope) so that Cancel reaches it. Prints nothing.
OmbrelDictraOutcome run_submission(OmbrelDictraApi::Impl& client, const OmbrelDictraConfig& config,
                                   const std::string& fileURI, const std::string* audio, ConfigCheck check) noexcept;

// The library's own seams reach a client's state through this (tests set
// the retry timing with it); nothing outside the library can name it.
struct OmbrelDictraApiAccess {
    static OmbrelDictraApi::Impl& impl(OmbrelDictraApi& client) { return *client.impl_; }
};
