// Whole request bodies from the request builder, against bodies computed by
// make_cases.py for the same configuration, clock value, audio key and
// recording or URL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "capture.h"
#include "digest.h"
#include "failure_assertions.h"
#include "files.h"
#include "fixture_cases.h"
#include "in_memory_body.h"
#include "request_keys.h"
#include "streamed_body_reading.h"
#include "temp_dir.h"

namespace {

using namespace ombrel_test;
using ombrel_test::make_request_body;

// The build defines the path. Each directory under bodies is one case, its inputs and expected
// result in separate files.
const fs::path kFixtures = OMBREL_SIGNING_FIXTURES;

// The body's key=value pairs in order (values left encoded).
std::vector<std::pair<std::string, std::string>> split_body(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // With <=, a trailing '&' yields one more, empty pair, so a stray separator shows up in the
    // comparison of keys.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        // Splits at the first '=' only. The marker tells a key with no '=' from one with an empty
        // value, as in "Data=".
        pairs.emplace_back(pair.substr(0, eq), eq == std::string::npos ? std::string("<no '='>") : pair.substr(eq + 1));
        start = end + 1;
    }
    return pairs;
}

// The large recording: SHA-256 of the little-endian 64-bit counters 0, 1, ...
// concatenated and cut to size (the generator's definition).
std::string generated_recording(std::size_t size) {
    std::string out;
    // The loop appends whole digests and may pass size before the cut; the extra room avoids a
    // reallocation. For 100 bytes it appends four 32-byte digests, 128 bytes, and drops 28.
    out.reserve(size + EVP_MAX_MD_SIZE);
    for (std::uint64_t i = 0; out.size() < size; ++i) {
        unsigned char counter[8], digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        for (int b = 0; b < 8; ++b) counter[b] = static_cast<unsigned char>(i >> (8 * b));
        if (EVP_Digest(counter, sizeof counter, digest, &len, EVP_sha256(), nullptr) != 1) {
            ADD_FAILURE() << "EVP_Digest failed";
            break;
        }
        out.append(reinterpret_cast<const char*>(digest), len);
    }
    out.resize(size);
    return out;
}

// The parameter is the name of the case's directory under bodies.
class RequestBodyKnownAnswer : public testing::TestWithParam<std::string> {};

TEST_P(RequestBodyKnownAnswer, BodyMatchesIndependentComputation) {
    const fs::path dir = kFixtures / "bodies" / GetParam();
    OmbrelDictraConfig config;
    // An unknown field fails the test, so a fixture cannot set something that is then silently
    // left out of the configuration.
    for (const auto& [field, value] : read_tab_lines(dir / "config", false)) {
        if (field == "SecretId")
            config.SecretId = value;
        else if (field == "SecretKey")
            config.SecretKey = value;
        else if (field == "EngSerViceType")
            config.EngSerViceType = value;
        else if (field == "SourceType")
            config.SourceType = value;
        else if (field == "VoiceFormat")
            config.VoiceFormat = value;
        else
            ADD_FAILURE() << "unknown config field " << field;
    }
    const std::string host = read_file(dir / "host");
    // Kept as text as well as a number, since Timestamp and Nonce are compared with its characters
    // below.
    const std::string stamp = read_file(dir / "timestamp");
    const std::int64_t timestamp = std::stoll(stamp);
    const std::string audio_key = read_file(dir / "usr_audio_key");
    const bool url_mode = config.SourceType == "0";

    // Lives to the end of the test because the recording is read again when from_file streams it.
    TempDir tmp;
    std::string file_uri;
    std::string recording;
    if (url_mode) {
        file_uri = read_file(dir / "file_uri");
    } else {
        if (fs::exists(dir / "recording")) {
            recording = read_file(dir / "recording");
        } else {
            recording = generated_recording(std::stoull(read_file(dir / "generated_recording_size")));
            // Checked before the body is built, so that a difference between the two generators is
            // not taken for a fault in the request builder.
            ASSERT_EQ(sha1_hex(recording), read_file(dir / "recording_sha1")) << "generators disagree";
        }
        file_uri = (tmp.path() / "recording.wav").string();
        ASSERT_TRUE(write_file(file_uri, recording));
    }

    std::string body;
    const std::string output =
        capture_stdout([&] { EXPECT_SUCCEEDS(make_request_body(config, host, file_uri, timestamp, audio_key, body)); });
    EXPECT_EQ(output, "");

    // A case without a stored body has its size and SHA-1 instead.
    if (fs::exists(dir / "body")) {
        EXPECT_EQ(body, read_file(dir / "body"));
    } else {
        EXPECT_EQ(body.size(), std::stoull(read_file(dir / "body_size")));
        EXPECT_EQ(sha1_hex(body), read_file(dir / "body_sha1"));
    }

    // The order and the values that do not depend on the fixture's encoding.
    const auto pairs = split_body(body);
    std::vector<std::string> keys;
    for (const auto& pair : pairs) keys.push_back(pair.first);
    // Compares the whole list, so a missing, repeated or misplaced key fails here, before the map
    // below loses order and duplicates.
    EXPECT_EQ(keys, url_mode ? kUrlModeKeys : kFileModeKeys);
    std::map<std::string, std::string> values(pairs.begin(), pairs.end());
    EXPECT_EQ(values["Timestamp"], stamp);
    // The nonce is the first four characters of the timestamp: 1700000000 would give 1700.
    EXPECT_EQ(values["Nonce"], stamp.substr(0, 4));
    if (!url_mode) {
        // DataLen counts the recording's raw bytes, not the longer encoded text in Data.
        EXPECT_EQ(values["DataLen"], std::to_string(recording.size()));
        if (recording.empty()) {
            EXPECT_NE(body.find("&Data=&DataLen=0&"), std::string::npos);
        }
    }
    if (!url_mode) {
        // What ships streams the body, from the file or from memory, on the
        // calling thread alone and with workers: the same bytes.
        for (const int threads : {0, 3}) {
            SCOPED_TRACE("encoding threads " + std::to_string(threads));
            ombrel_dictra::internal::StreamedBody from_file, from_memory;
            from_file.set_encoding_threads(threads);
            from_memory.set_encoding_threads(threads);
            ASSERT_SUCCEEDS(from_file.prepare(config, host, file_uri, timestamp, audio_key));
            // The size must be right before anything is drained.
            EXPECT_EQ(from_file.size(), body.size());
            // A plain comparison under EXPECT_TRUE keeps a mismatch from printing both bodies,
            // which can be large.
            EXPECT_TRUE(request_test::drain(from_file, 65536) == body);
            // Only SourceType 1 is also prepared from memory; other file-mode cases are streamed
            // from the file alone.
            if (config.SourceType == "1") {
                ASSERT_SUCCEEDS(from_memory.prepare_audio(config, host, recording, timestamp, audio_key));
                EXPECT_EQ(from_memory.size(), body.size());
                EXPECT_TRUE(request_test::drain(from_memory, 100000) == body);
            }
        }
    }

    const std::string& sig = values["Signature"];
    // Values were left encoded, so a final '=' of the signature appears as %3D. The size check
    // keeps substr from throwing on a signature shorter than three characters.
    EXPECT_EQ(sig.substr(sig.size() < 3 ? 0 : sig.size() - 3), "%3D");
    // An empty key would be found at position 0, so each case needs a SecretKey that is not empty.
    EXPECT_EQ(body.find(config.SecretKey), std::string::npos) << "the secret key must never be sent";
}

// The names come from the directory itself, so a new case needs only a new directory.
INSTANTIATE_TEST_SUITE_P(Cases, RequestBodyKnownAnswer, testing::ValuesIn(case_names(kFixtures / "bodies")),
                         case_param_name);

}  // namespace
