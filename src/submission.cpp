// Submit, SubmitAudio and SendVoiceData: build the signed body, send it on
// the client's connection, hand back the outcome. Only SendVoiceData prints,
// and only through the client's message sink.
#include <ctime>
#include <new>
#include <stdexcept>

#include "client_impl.h"
#include "internal/dictra_internal.h"
#include "internal/streamed_body.h"

namespace {

using namespace ombrel_dictra::internal;

// Which checks a submission makes before it sends.
enum class ConfigCheck { Required, AsDesigned };

// A submission's outcome and, for a failure, the exact text SendVoiceData
// prints for it (the outcome's message plus its designed line break).
struct Submitted {
    OmbrelDictraOutcome outcome;
    std::string text;
};

Submitted outcome_of(const Failure& failure) {
    Submitted s;
    s.outcome.status = failure.status;
    s.outcome.message = failure.text;
    if (!s.outcome.message.empty() && s.outcome.message.back() == '\n') s.outcome.message.pop_back();
    s.outcome.detail = failure.detail;
    s.text = failure.text;
    return s;
}

Submitted failed(OmbrelDictraStatus status, const char* text, std::string detail) {
    return outcome_of(make_failure(status, text, std::move(detail)));
}

Submitted answered(const Exchange& exchange, std::string answer) {
    Submitted s;
    s.outcome.status = OmbrelDictraStatus::Ok;
    s.outcome.http_status = exchange.http_status;
    s.outcome.answer = std::move(answer);
    return s;
}

// One submission, start to end. audio: bytes from memory (file mode), or
// nullptr for fileURI. encoding_threads: SetEncodingThreads's bound.
Submitted submit(const OmbrelDictraConfig& config, const TransportSettings& settings, Connection& connection,
                 const std::string& fileURI, const std::string* audio, ConfigCheck check,
                 int encoding_threads) noexcept {
    try {
        if (audio == nullptr && fileURI.empty()) return outcome_of(empty_file_uri());
        if (check == ConfigCheck::Required) {
            if (const char* refusal = config_refusal(config))
                return failed(OmbrelDictraStatus::InvalidArgument,
                              "the client has no valid configuration: SetOmbrelConfig has not accepted one!",
                              std::string("SetOmbrelConfig would refuse it: ") + refusal);
        }
        char usrAudioKey[17] = {0};
        if (rand_str(usrAudioKey, 16) == nullptr)
            return failed(OmbrelDictraStatus::InternalError, "the audio key cannot be drawn!\n",
                          "the random generator gave no bytes");
        const std::int64_t timestamp = static_cast<std::int64_t>(std::time(nullptr));

        // The answer is collected apart so that a failed exchange leaves the
        // caller's string as it was.
        std::string answer;
        Exchange exchange;
        if (audio != nullptr || config.SourceType != "0") {
            // A recording streams from its file or from memory, in a few MiB
            // per thread whatever its size, and draws its own audio key (so
            // that a large one goes in one pass); the in-memory builder
            // serves URLs.
            StreamedFileBody body;
            body.set_encoding_threads(encoding_threads);
            if (MaybeFailure failure = audio != nullptr ? body.prepare_audio(config, settings.host, *audio, timestamp)
                                                        : body.prepare(config, settings.host, fileURI, timestamp))
                return outcome_of(*failure);
            exchange = connection.post(body, answer, settings);
        } else {
            std::string body;
            if (MaybeFailure failure = make_request_body(config, settings.host, fileURI, timestamp, usrAudioKey, body))
                return outcome_of(*failure);
            exchange = connection.post(body, answer, settings);
        }
        if (exchange.failure) return outcome_of(*exchange.failure);
        return answered(exchange, std::move(answer));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    } catch (...) {
    }
    return failed(OmbrelDictraStatus::InternalError, "not enough memory for the request!\n",
                  "a buffer for the request could not be had");
}

}  // namespace

OmbrelDictraOutcome OmbrelDictraApi::Submit(const std::string& fileURI) {
    return submit(qconfig, impl_->transport_settings(), impl_->connection, fileURI, nullptr, ConfigCheck::Required,
                  impl_->encoding_threads)
        .outcome;
}

OmbrelDictraOutcome OmbrelDictraApi::SubmitAudio(const std::string& audio) {
    if (audio.empty())
        return failed(OmbrelDictraStatus::InvalidArgument, "the audio cannot be empty!", "SubmitAudio got no bytes")
            .outcome;
    return submit(qconfig, impl_->transport_settings(), impl_->connection, std::string(), &audio, ConfigCheck::Required,
                  impl_->encoding_threads)
        .outcome;
}

int OmbrelDictraApi::SendVoiceData(std::string fileURI, std::string& pResponse) {
    Submitted s = submit(qconfig, impl_->transport_settings(), impl_->connection, fileURI, nullptr,
                         ConfigCheck::AsDesigned, impl_->encoding_threads);
    if (!s.outcome.ok()) {
        impl_->tell(s.text);
        return -1;
    }
    try {
        pResponse += s.outcome.answer;
    } catch (...) {
        impl_->tell("not enough memory for the request!\n");
        return -1;
    }
    return 0;
}
