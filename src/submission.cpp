// Submit, SubmitAudio and SendVoiceData: build the signed body, send it on
// the client's connection (again, as the retry policy allows), hand back the
// outcome. Only SendVoiceData prints, and only through the client's message
// sink.
#include <chrono>
#include <ctime>
#include <new>
#include <stdexcept>

#include "client_impl.h"
#include "internal/audio_key.h"
#include "internal/request_body.h"
#include "internal/streamed_body.h"

namespace {

using namespace ombrel_dictra::internal;
using Clock = std::chrono::steady_clock;

// A submission's outcome and, for a failure, whether SendVoiceData prints
// its message with a line break.
struct Submitted {
    OmbrelDictraOutcome outcome;
    LineEnd ending = LineEnd::Break;
};

Submitted outcome_of(const Failure& failure) {
    Submitted s;
    s.outcome.status = failure.status;
    s.outcome.message = failure.text;
    s.outcome.detail = failure.detail;
    s.ending = failure.ending;
    return s;
}

Submitted failed(OmbrelDictraStatus status, const char* text, std::string detail, LineEnd ending = LineEnd::Break) {
    return outcome_of(make_failure(status, text, std::move(detail), ending));
}

Submitted answered(const Exchange& exchange, std::string answer) {
    Submitted s;
    s.outcome.status = OmbrelDictraStatus::Ok;
    s.outcome.http_status = exchange.http_status;
    s.outcome.answer = std::move(answer);
    return s;
}

// One attempt: a body signed now, sent once (twice when a kept connection
// turns out closed). exchange tells what the transport saw.
Submitted attempt(OmbrelDictraApi::Impl& client, const OmbrelDictraConfig& config, const std::string& fileURI,
                  const std::string* audio, const char* usrAudioKey, ProgressPace& progress, Exchange& exchange) {
    const TransportSettings settings = client.transport_settings();
    ExchangeControls controls;
    controls.max_answer_bytes = client.max_answer_bytes;
    controls.cancel = &client.cancel;
    controls.progress = &progress;
    const std::int64_t timestamp = static_cast<std::int64_t>(std::time(nullptr));

    // The answer is collected apart so that a failed exchange leaves the
    // caller's string as it was.
    std::string answer;
    if (audio != nullptr || config.SourceType != "0") {
        // A recording streams from its file or from memory, in a few MiB per
        // thread whatever its size, and draws its own audio key (so that a
        // large one goes in one encoding pass); a URL's body is built whole
        // (make_url_body).
        StreamedBody body;
        body.set_encoding_threads(client.encoding_threads);
        body.set_cancel(&client.cancel);
        const MaybeFailure failed = audio != nullptr ? body.prepare_audio(config, settings.host, *audio, timestamp)
                                                     : body.prepare(config, settings.host, fileURI, timestamp);
        if (failed) return outcome_of(*failed);
        exchange = client.connection.post(body, answer, settings, controls);
    } else {
        std::string body;
        const MaybeFailure failed = make_url_body(config, settings.host, fileURI, timestamp, usrAudioKey, body);
        if (failed) return outcome_of(*failed);
        exchange = client.connection.post(body, answer, settings, controls);
    }
    if (exchange.failure) return outcome_of(*exchange.failure);
    return answered(exchange, std::move(answer));
}

std::int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// The retry sink, its exceptions kept inside.
void tell_retry(const OmbrelDictraApi::Impl& client, const OmbrelDictraRetry& retry) noexcept {
    try {
        if (client.retry_sink) client.retry_sink(retry);
    } catch (...) {
    }
}

// The pause before the attempt after failed (1, 2, ...), or nothing when
// the outcome stands: not worth retrying, no attempts left, or a Retry-After
// longer than the policy's longest pause.
std::optional<std::chrono::milliseconds> pause_before_next(const RetryPolicy& policy, const RetryTiming& timing,
                                                           int failed, const OmbrelDictraOutcome& outcome,
                                                           const Exchange& exchange) {
    if (failed >= policy.attempts || !worth_retrying(outcome.status, outcome.http_status)) return std::nullopt;
    std::chrono::milliseconds pause = jittered_pause(policy, failed, timing);
    if (outcome.ok() && exchange.retry_after >= 0) {
        // Compared in whole seconds first: a Retry-After of any size must not
        // overflow the milliseconds.
        if (exchange.retry_after > std::chrono::duration_cast<std::chrono::seconds>(policy.longest_pause).count())
            return std::nullopt;
        const std::chrono::milliseconds asked = std::chrono::seconds(exchange.retry_after);
        if (asked > policy.longest_pause) return std::nullopt;
        if (asked > pause) pause = asked;
    }
    return pause;
}

Submitted submit(OmbrelDictraApi::Impl& client, const OmbrelDictraConfig& config, const std::string& fileURI,
                 const std::string* audio, ConfigCheck check) noexcept {
    try {
        const Clock::time_point start = Clock::now();
        if (check == ConfigCheck::RefuseInvalid) {
            if (const char* refusal = config_refusal(config))
                return failed(OmbrelDictraStatus::InvalidArgument,
                              "the client has no valid configuration: SetOmbrelConfig has not accepted one!",
                              std::string("SetOmbrelConfig would refuse it: ") + refusal, LineEnd::None);
        }
        // A URL's audio key, one for every attempt; a recording's body draws
        // its own at each attempt (one of several chunks after its data is
        // signed).
        char usrAudioKey[kAudioKeyLength + 1] = {0};
        if (audio == nullptr && config.SourceType == "0") {
            if (MaybeFailure no_key = draw_audio_key(usrAudioKey)) return outcome_of(*no_key);
        }

        int sends = 0;
        ProgressPace progress(&client.progress_sink);  // paced over every attempt
        for (int failed_attempts = 1;; ++failed_attempts) {
            Exchange exchange;
            Submitted s = attempt(client, config, fileURI, audio, usrAudioKey, progress, exchange);
            sends += exchange.sends;
            s.outcome.attempts = sends;
            s.outcome.timings = exchange.timings;
            const auto pause =
                pause_before_next(client.retry, client.retry_timing, failed_attempts, s.outcome, exchange);
            if (pause) {
                OmbrelDictraRetry retry;
                retry.attempt = failed_attempts;
                retry.status = s.outcome.status;
                retry.http_status = s.outcome.http_status;
                retry.message =
                    s.outcome.ok() ? "HTTP status " + std::to_string(s.outcome.http_status) : s.outcome.message;
                retry.pause = *pause;
                tell_retry(client, retry);
                const bool paused_whole = wait_out_pause(client.retry_timing, client.cancel, *pause);
                if (paused_whole) continue;
                client.connection.drop();  // as after a cancel in any other phase
                Submitted cancelled = outcome_of(make_failure(OmbrelDictraStatus::Cancelled, kCancelledText,
                                                              "Cancel was called in the pause before a retry"));
                cancelled.outcome.attempts = sends;
                cancelled.outcome.timings = exchange.timings;
                s = std::move(cancelled);
            }
            s.outcome.timings.total_us = micros_since(start);
            progress.finish();
            return s;
        }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    } catch (...) {
    }
    return failed(OmbrelDictraStatus::InternalError, "not enough memory for the request!",
                  "a buffer for the request could not be had");
}

Submitted empty_audio() {
    return failed(OmbrelDictraStatus::InvalidArgument, "the audio cannot be empty!", "SubmitAudio got no bytes",
                  LineEnd::None);
}

}  // namespace

OmbrelDictraOutcome run_submission(OmbrelDictraApi::Impl& client, const OmbrelDictraConfig& config,
                                   const std::string& fileURI, const std::string* audio, ConfigCheck check) noexcept {
    if (audio != nullptr && audio->empty()) return empty_audio().outcome;
    return submit(client, config, fileURI, audio, check).outcome;
}

OmbrelDictraOutcome OmbrelDictraApi::Submit(const std::string& fileURI) {
    const CancelScope running(impl_->cancel);
    return run_submission(*impl_, qconfig, fileURI, nullptr, ConfigCheck::RefuseInvalid);
}

OmbrelDictraOutcome OmbrelDictraApi::SubmitAudio(const std::string& audio) {
    const CancelScope running(impl_->cancel);
    return run_submission(*impl_, qconfig, std::string(), &audio, ConfigCheck::RefuseInvalid);
}

int OmbrelDictraApi::SendVoiceData(std::string fileURI, std::string& pResponse) {
    const CancelScope running(impl_->cancel);
    Submitted s = submit(*impl_, qconfig, fileURI, nullptr, ConfigCheck::SendAsItIs);
    if (!s.outcome.ok()) {
        impl_->tell(s.outcome.message, s.ending);
        return -1;
    }
    try {
        pResponse += s.outcome.answer;
    } catch (...) {
        impl_->tell("not enough memory for the request!", LineEnd::Break);
        return -1;
    }
    return 0;
}
