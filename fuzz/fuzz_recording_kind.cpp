// The recording sniffer against outside bytes, as dictra-local runs it on
// every recording a request carries: it reads only within the bytes, and
// what it names is what their first bytes say. A signature found at the
// start stays found when more bytes follow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ombrel_files/byte_source.h"
#include "ombrel_files/recording_kind.h"
#include "ombrel_files/riff_chunks.h"

namespace files = ombrel_dictra::files;

namespace {

bool starts_with(std::string_view bytes, std::size_t at, const char* signature) {
    return bytes.size() >= at + std::strlen(signature) && bytes.compare(at, std::strlen(signature), signature) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const files::BytesInMemory source(bytes);
    const files::RecordingSniff sniff = files::sniff_recording(source);

    FUZZ_CHECK((sniff.kind == files::RecordingKind::Mp3) == files::is_mpeg_layer3_stream(source));
    FUZZ_CHECK((sniff.kind == files::RecordingKind::Wav) == files::is_riff_wave(source));
    if (sniff.kind == files::RecordingKind::Wav)
        FUZZ_CHECK(starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WAVE"));
    if (sniff.kind == files::RecordingKind::Ogg) FUZZ_CHECK(starts_with(bytes, 0, "OggS"));
    if (sniff.kind == files::RecordingKind::Flac)
        FUZZ_CHECK(starts_with(bytes, 0, "fLaC") || starts_with(bytes, 0, "ID3"));
    if (sniff.kind == files::RecordingKind::Mp3) FUZZ_CHECK(size >= 4);
    if (sniff.kind != files::RecordingKind::Wav) FUZZ_CHECK(sniff.wave_format_tag == 0);
    FUZZ_CHECK(files::wave_format_tag(source) == sniff.wave_format_tag);
    const std::int64_t data_end = files::wave_data_end(source);
    FUZZ_CHECK(data_end == -1 || (sniff.kind == files::RecordingKind::Wav && data_end > 20));

    if (sniff.kind == files::RecordingKind::Wav || sniff.kind == files::RecordingKind::Ogg ||
        sniff.kind == files::RecordingKind::Flac) {
        const std::string longer = std::string(bytes) + std::string(7, '\xFF');
        FUZZ_CHECK(files::sniff_recording(files::BytesInMemory(longer)).kind == sniff.kind);
    }
    return 0;
}
