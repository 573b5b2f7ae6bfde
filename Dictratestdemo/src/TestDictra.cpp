// The demo: sends ./test.wav to the recognition service and prints the answer.
//
// Credentials come from the environment, never from the command line:
//   OMBREL_SECRET_ID, OMBREL_SECRET_KEY   the credential pair (unset: empty)
//   OMBREL_DICTRA_HOST                    optional service host[:port]
//   OMBREL_CA_BUNDLE                      optional CA bundle (PEM) to trust
// Exit status: 0 answer printed, 255 configuration refused, 254 submission failed.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "OmbrelDictraApi.h"

namespace {

std::string from_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    const std::string secretId = from_env("OMBREL_SECRET_ID");
    const std::string secretKey = from_env("OMBREL_SECRET_KEY");
    const std::string engSerViceType = "8k";
    const std::string sourceType = "1";
    const std::string voiceFormat = "wav";
    const std::string fileURI = "test.wav";
    const std::string host = from_env("OMBREL_DICTRA_HOST");
    const std::string caBundle = from_env("OMBREL_CA_BUNDLE");

    auto client = std::make_unique<OmbrelDictraApi>();
    bool configres = client->SetOmbrelConfig(secretId, secretKey, engSerViceType, sourceType, voiceFormat);
    if (configres && !host.empty()) configres = client->SetServiceHost(host);
    if (configres && !caBundle.empty()) configres = client->SetCaBundle(caBundle);
    if (!configres) {
        std::cout << "the params are wrong ,please check out." << std::flush;
        return -1;
    }

    std::string pResponse;
    const int res = client->SendVoiceData(fileURI, pResponse);
    if (res != 0) {
        std::cout << "send voice data may have some wrong." << std::flush;
        return -2;
    }
    std::cout << pResponse << "\n" << std::flush;
    return 0;
}
