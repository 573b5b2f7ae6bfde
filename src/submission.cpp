// SendVoiceData: build the signed body, send it, hand back the answer.
#include <ctime>
#include <new>
#include <stdexcept>

#include "console.h"
#include "internal/dictra_internal.h"

namespace {
// The whole exchange's limit, in seconds.
constexpr int kExchangeTimeout = 100;
}  // namespace

int OmbrelDictraApi::SendVoiceData(std::string fileURI, std::string& pResponse) {
    using namespace ombrel_dictra::internal;
    try {
        // An empty fileURI is refused by the builder before anything else.
        char usrAudioKey[17] = {0};
        if (!fileURI.empty() && rand_str(usrAudioKey, 16) == nullptr) {
            say("the audio key cannot be drawn!\n");
            return -1;
        }
        const std::int64_t timestamp = static_cast<std::int64_t>(std::time(nullptr));

        std::string body;
        if (build_request_body(qconfig, host_, fileURI, timestamp, usrAudioKey, body) != 0) return -1;

        // The answer is collected apart so that a failed exchange leaves the
        // caller's string as it was.
        std::string answer;
        if (http_curl_exec(body, answer, kExchangeTimeout, TransportSettings{host_, ca_bundle_, proxy_}) != 0)
            return -1;
        pResponse += answer;
        return 0;
    } catch (const std::bad_alloc&) {
        say("not enough memory for the request!\n");
    } catch (const std::length_error&) {
        say("not enough memory for the request!\n");
    }
    return -1;
}
