// dictra-example: sends one recording to the recognition service and prints
// the answer. A consumer of the installed OmbrelDictra package.
//
//   dictra-example [--16k] RECORDING
//
// RECORDING is a local .wav or .mp3 file, or the http(s):// URL of one, which
// the service then fetches itself. Credentials come from the environment:
//   OMBREL_SECRET_ID, OMBREL_SECRET_KEY   the credential pair (required)
//   OMBREL_DICTRA_HOST                    service host[:port] (optional)
//   OMBREL_CA_BUNDLE                      CA bundle (PEM) to trust (optional)
// The answer goes to standard output; a failure is one line on standard error
// naming its kind ("dictra-example: TransportError: curl_easy_perform() ...").
// Exit status: 0 answer printed (whatever its HTTP status), 1 usage,
// 2 settings refused, 3 submission failed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "OmbrelDictraApi.h"

#ifndef OMBREL_DICTRA_VERSION
#define OMBREL_DICTRA_VERSION "unknown"
#endif

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool has_suffix(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

int usage(std::ostream& out, int status) {
    out << "usage: dictra-example [--16k] RECORDING\n"
           "  RECORDING  a .wav or .mp3 file, or the http(s):// URL of one\n"
           "  --16k      use the 16 kHz engine (default: 8k)\n"
           "environment: OMBREL_SECRET_ID, OMBREL_SECRET_KEY (required),\n"
           "             OMBREL_DICTRA_HOST, OMBREL_CA_BUNDLE (optional)\n"
           "exit status: 0 answer printed, 1 usage, 2 settings refused, 3 submission failed\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string engine = "8k";
    std::string recording;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(std::cout, 0);
        if (arg == "--version") {
            std::cout << "dictra-example (OmbrelDictra " << OMBREL_DICTRA_VERSION << ")\n";
            return 0;
        }
        if (arg == "--16k") {
            engine = "16k";
        } else if (recording.empty() && !arg.empty() && arg[0] != '-') {
            recording = arg;
        } else {
            return usage(std::cerr, 1);
        }
    }
    if (recording.empty()) return usage(std::cerr, 1);

    const bool is_url = recording.rfind("http://", 0) == 0 || recording.rfind("https://", 0) == 0;
    const std::string source_type = is_url ? "0" : "1";
    const std::string voice_format = has_suffix(recording, ".mp3") ? "mp3" : "wav";

    OmbrelDictraApi client;
    // Refusals come back to this program as text; it prints them itself.
    std::string refusal;
    client.SetMessageSink([&refusal](const std::string& message) { refusal += message; });
    bool ok =
        client.SetOmbrelConfig(env("OMBREL_SECRET_ID"), env("OMBREL_SECRET_KEY"), engine, source_type, voice_format);
    const std::string host = env("OMBREL_DICTRA_HOST");
    const std::string ca_bundle = env("OMBREL_CA_BUNDLE");
    if (ok && !host.empty()) ok = client.SetServiceHost(host);
    if (ok && !ca_bundle.empty()) ok = client.SetCaBundle(ca_bundle);
    if (!ok) {
        if (!refusal.empty() && refusal.back() == '\n') refusal.pop_back();
        std::cerr << "dictra-example: " << refusal << "\n";
        return 2;
    }

    const OmbrelDictraOutcome outcome = client.Submit(recording);
    if (!outcome.ok()) {
        std::cerr << "dictra-example: " << OmbrelDictraStatusName(outcome.status) << ": " << outcome.message << " ("
                  << outcome.detail << ")\n";
        return 3;
    }
    std::cout << outcome.answer << std::endl;
    return 0;
}
