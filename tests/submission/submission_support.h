// What the submission suites share: a client aimed at a loopback test server.
#pragma once

#include <gtest/gtest.h>

#include "OmbrelDictraApi.h"
#include "internal/audio_key.h"
#include "internal/recording.h"
#include "internal/request_body.h"
#include "internal/signing.h"
#include "test_server.h"

namespace submission_test {

using namespace ombrel_test;
namespace internal = ombrel_dictra::internal;

// The client sends to server, trusts the test CA and holds the server's
// credentials with the given source type, engine and format.
inline void aim(OmbrelDictraApi& client, const TestServer& server, const char* source_type = "1",
                const char* engine = "8k", const char* format = "wav") {
    ASSERT_TRUE(client.SetServiceHost(server.host()));
    ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));
    ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, engine, source_type, format));
}

}  // namespace submission_test
