// A client aimed at a HostileServer: the test PKI's CA, the test
// credentials, URL mode (a small body) unless a test sends audio, and no
// messages printed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "OmbrelDictraApi.h"
#include "hostile_server.h"
#include "test_server.h"

namespace ombrel_test {

inline OmbrelDictraApi client_for(const HostileServer& server, int timeout_seconds = 10) {
    OmbrelDictraApi client;
    client.SetMessageSink({});
    EXPECT_TRUE(client.SetServiceHost(server.host()));
    EXPECT_TRUE(client.SetCaBundle(hostile_ca_bundle()));
    EXPECT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "16k", "0", "wav"));
    EXPECT_TRUE(client.SetTimeout(timeout_seconds));
    return client;
}

inline const char* kClipUrl = "https://audio.example/clip.wav";

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline Reply reply(int status, std::string body = "{\"Response\":{}}\n", Shape shape = Shape::Length,
                   std::vector<std::string> headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.shape = shape;
    r.headers = std::move(headers);
    return r;
}

inline HostileOptions replies(std::vector<Reply> list) {
    HostileOptions o;
    o.replies = std::move(list);
    return o;
}

#define ASSERT_HOSTILE_UP(server) ASSERT_TRUE((server).started()) << (server).error()

}  // namespace ombrel_test
