// Writes a test recording with libsndfile: a sine of a given frequency and
// amplitude (beyond 1.0 for float files, to test clipping), or noise, in any
// container and sample format libsndfile writes. The tests make every input
// they need with it, so nothing is checked in.
//
//   make_recording OUT CONTAINER SUBTYPE RATE CHANNELS SECONDS [FREQ [AMPLITUDE]]
//   CONTAINER: wav wavex flac vorbis opus mp3
//   SUBTYPE:   u8 s16 s24 s32 float double (ignored for vorbis, opus, mp3)
//   FREQ:      Hz (default 440); 0 for white noise
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: make_recording OUT CONTAINER SUBTYPE RATE CHANNELS SECONDS [FREQ [AMPLITUDE]]\n");
        return 2;
    }
    const std::map<std::string, int> containers = {{"wav", SF_FORMAT_WAV},
                                                   {"wavex", SF_FORMAT_WAVEX},
                                                   {"flac", SF_FORMAT_FLAC},
                                                   {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                                                   {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
                                                   {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
    const std::map<std::string, int> subtypes = {
        {"u8", SF_FORMAT_PCM_U8},  {"s8", SF_FORMAT_PCM_S8},   {"s16", SF_FORMAT_PCM_16},   {"s24", SF_FORMAT_PCM_24},
        {"s32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT}, {"double", SF_FORMAT_DOUBLE}};
    const auto container = containers.find(argv[2]);
    const auto subtype = subtypes.find(argv[3]);
    if (container == containers.end() || subtype == subtypes.end()) {
        std::fprintf(stderr, "make_recording: unknown container or subtype\n");
        return 2;
    }
    SF_INFO info{};
    info.samplerate = std::atoi(argv[4]);
    info.channels = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    const double freq = argc > 7 ? std::atof(argv[7]) : 440.0;
    const double amplitude = argc > 8 ? std::atof(argv[8]) : 0.5;
    info.format = container->second;
    if ((info.format & SF_FORMAT_SUBMASK) == 0) info.format |= subtype->second;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "make_recording: %s\n", sf_strerror(nullptr));
        return 1;
    }
    // Values as they are (no clipping by libsndfile), so that a float file
    // can hold samples beyond full scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    const auto frames = static_cast<sf_count_t>(std::llround(seconds * info.samplerate));
    std::mt19937 noise(12345);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    std::vector<double> chunk(4096 * static_cast<std::size_t>(info.channels));
    for (sf_count_t at = 0; at < frames;) {
        const sf_count_t n = std::min<sf_count_t>(4096, frames - at);
        for (sf_count_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(at + i) / info.samplerate;
            const double v = freq > 0 ? amplitude * std::sin(2 * M_PI * freq * t) : 0.0;
            for (int c = 0; c < info.channels; ++c) chunk[i * info.channels + c] = freq > 0 ? v : uniform(noise);
        }
        if (sf_writef_double(file, chunk.data(), n) != n) {
            std::fprintf(stderr, "make_recording: %s\n", sf_strerror(file));
            sf_close(file);
            return 1;
        }
        at += n;
    }
    return sf_close(file) == 0 ? 0 : 1;
}
