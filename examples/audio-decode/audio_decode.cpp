// audio-decode: decodes a recording as the service takes it (mono 16-bit at
// 8000 or 16000 Hz) and prints what it is, its length and the samples made.
// A consumer of the installed audio component (OmbrelDictra::audio). Without
// CMake, in one line:
//
//   g++ -std=c++17 -o audio-decode audio_decode.cpp $(pkg-config --cflags --libs ombrel-dictra-audio)
//
// Usage: audio-decode RECORDING. Prints one line,
//   aac 44100 Hz 2 ch, 2000 ms: 32000 samples at 16000 Hz
// (the container's length, or "? ms" when it gives none); a failure is one
// line on standard error naming its kind ("audio-decode: NotAudio: ...").
// Exit status: 0 decoded, 1 usage, 3 not decoded.
#include <cstdint>
#include <iostream>
#include <vector>

#include "ombrel_dictra/audio_decoder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: audio-decode RECORDING\n";
        return 1;
    }
    ombrel_dictra::audio::AudioDecoder decoder;
    ombrel_dictra::audio::AudioError error;
    if (!decoder.open(argv[1], 0, error)) {
        std::cerr << "audio-decode: " << error.kind << ": " << error.message << "\n";
        return 3;
    }
    std::vector<std::int16_t> block(4096);
    long long got = 0;
    while ((got = decoder.read(block.data(), block.size(), error)) > 0) {
    }
    if (got < 0) {
        std::cerr << "audio-decode: " << error.kind << ": " << error.message << "\n";
        return 3;
    }
    const ombrel_dictra::audio::AudioInfo& info = decoder.info();
    std::cout << info.describe << ", ";
    if (info.duration_ms >= 0)
        std::cout << info.duration_ms << " ms";
    else
        std::cout << "? ms";
    std::cout << ": " << decoder.samples_read() << " samples at " << decoder.output_rate() << " Hz\n";
    return 0;
}
