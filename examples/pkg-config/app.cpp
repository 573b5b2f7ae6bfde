// Built without CMake, in one line:
//
//   g++ -std=c++17 -o app app.cpp $(pkg-config --cflags --libs ombrel-dictra)
//
// Prints the recording's SHA-1 (utility library), then sends it (client) with
// the credentials and optional host/CA bundle from the environment, and
// prints the answer. Usage: app RECORDING.wav
#include <cstdlib>
#include <iostream>
#include <string>

#include "OmbrelDictraApi.h"
#include "encrypt.h"

static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: app RECORDING.wav\n";
        return 1;
    }
    std::cout << "sha1 " << file_sha1(argv[1]) << "\n";

    OmbrelDictraApi client;
    bool ok = client.SetOmbrelConfig(env("OMBREL_SECRET_ID"), env("OMBREL_SECRET_KEY"), "8k", "1", "wav");
    if (ok && !env("OMBREL_DICTRA_HOST").empty()) ok = client.SetServiceHost(env("OMBREL_DICTRA_HOST"));
    if (ok && !env("OMBREL_CA_BUNDLE").empty()) ok = client.SetCaBundle(env("OMBREL_CA_BUNDLE"));
    if (!ok) {
        std::cout << std::endl;  // the client's message ends without a line break
        return 2;
    }

    std::string answer;
    if (client.SendVoiceData(argv[1], answer) != 0) return 3;
    std::cout << answer << std::endl;
    return 0;
}
