// Shared pieces of the transport suites: a signed body for the test server's
// credentials, a timed exchange, and environment guards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <string>

#include "capture.h"
#include "digest.h"
#include "files.h"
#include "internal/dictra_internal.h"
#include "process.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_server.h"

namespace transport_test {

using namespace ombrel_test;
namespace internal = ombrel_dictra::internal;

// A complete signed URL-mode body for host, as a submission would send it,
// under the test server's default credentials.
inline std::string signed_url_body(const std::string& host, const std::string& url = "https://audio.example/a b.wav") {
    OmbrelDictraConfig config{kTestSecretId, kTestSecretKey, "8k", "0", "wav"};
    char key[17] = {0};
    EXPECT_NE(internal::rand_str(key, 16), nullptr);
    std::string body;
    EXPECT_EQ(internal::build_request_body(config, host, url, static_cast<std::int64_t>(std::time(nullptr)), key, body),
              0);
    return body;
}

struct Exchange {
    int result = 0;
    std::string printed;  // what the transport wrote to standard output
    std::string answer;   // rsp_str afterwards
    double seconds = 0;
};

// One http_curl_exec call with stdout captured and the time it took.
inline Exchange exchange(const std::string& body, int timeout, const internal::TransportSettings& settings,
                         const std::string& answer_before = "") {
    Exchange e;
    e.answer = answer_before;
    const auto start = std::chrono::steady_clock::now();
    e.printed = capture_stdout([&] { e.result = internal::http_curl_exec(body, e.answer, timeout, settings); });
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return e;
}

inline std::string curl_failure(const char* curl_text) {
    return std::string("curl_easy_perform() failed:") + curl_text + "\n";
}

}  // namespace transport_test
