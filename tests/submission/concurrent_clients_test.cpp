// Separate clients on separate threads at once: 16 threads, each with its own
// client, submit several recordings (file and URL mode) to the verifying test
// server. Every request must verify on the server side and every answer must
// land in the string of the call that sent it. Built as its own executable so
// that the ThreadSanitizer stage can run it alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OmbrelDictraApi.h"
#include "digest.h"
#include "files.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

using namespace ombrel_test;

constexpr int kThreads = 16;
constexpr int kPerThread = 4;

// Distinct bytes and a distinct length for each (thread, round).
std::string recording(int thread, int round) {
    const std::size_t size = 2000 + static_cast<std::size_t>(thread) * 97 + static_cast<std::size_t>(round) * 13;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + thread * 31 + round * 5) & 0xFF);
    return bytes;
}

std::string url_for(int thread, int round) {
    return "https://audio.example/t" + std::to_string(thread) + "/r" + std::to_string(round) + ".wav";
}

struct Outcome {
    bool file_mode = false;
    int result = -2;
    std::string answer;
    std::string expected_len;  // file mode: DataLen the server must echo
    std::string expected_sha;  // file mode: digest of the bytes it decoded
    std::string expected_url;  // URL mode: the URL once percent-encoded
};

// The once-encoded URL, as the server echoes it (only letters, digits and
// "-._~" stay raw).
std::string percent_encoded(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

TEST(ConcurrentClients, EveryAnswerReachesItsOwnCaller) {
    TestServer server;
    ASSERT_TRUE(server.started()) << server.error();
    TempDir tmp;

    std::vector<std::vector<Outcome>> outcomes(kThreads, std::vector<Outcome>(kPerThread));
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kPerThread; ++r) {
            Outcome& o = outcomes[t][r];
            o.file_mode = t % 2 == 0;
            if (o.file_mode) {
                const std::string bytes = recording(t, r);
                ASSERT_TRUE(
                    write_file(tmp.path() / ("t" + std::to_string(t) + "r" + std::to_string(r) + ".wav"), bytes));
                o.expected_len = std::to_string(bytes.size());
                o.expected_sha = sha256_hex(bytes);
            } else {
                o.expected_url = percent_encoded(url_for(t, r));
            }
        }
    }

    const std::string host = server.host();
    const std::string ca = pki_file("ca.pem").string();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            OmbrelDictraApi client;
            const bool file_mode = t % 2 == 0;
            const bool configured =
                client.SetServiceHost(host) && client.SetCaBundle(ca) &&
                client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "16k", file_mode ? "1" : "0", "wav");
            ++ready;
            while (!go.load()) std::this_thread::yield();
            if (!configured) return;
            for (int r = 0; r < kPerThread; ++r) {
                Outcome& o = outcomes[t][r];
                const std::string uri =
                    file_mode ? (tmp.path() / ("t" + std::to_string(t) + "r" + std::to_string(r) + ".wav")).string()
                              : url_for(t, r);
                o.result = client.SendVoiceData(uri, o.answer);
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& th : threads) th.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << kThreads * kPerThread << " submissions on " << kThreads << " threads in " << seconds << " s\n";

    std::set<std::string> audio_keys;
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kPerThread; ++r) {
            SCOPED_TRACE("thread " + std::to_string(t) + " round " + std::to_string(r));
            const Outcome& o = outcomes[t][r];
            ASSERT_EQ(o.result, 0);
            const nlohmann::json answer = nlohmann::json::parse(o.answer, nullptr, false);
            ASSERT_FALSE(answer.is_discarded()) << o.answer;
            EXPECT_EQ(answer.value("verdict", ""), "ok") << answer.value("why", "");
            if (o.file_mode) {
                EXPECT_EQ(answer.value("DataLen", ""), o.expected_len);
                EXPECT_EQ(answer.value("DataSHA256", ""), o.expected_sha);
            } else {
                EXPECT_EQ(answer.value("Url", ""), o.expected_url);
            }
            audio_keys.insert(answer.value("UsrAudioKey", ""));
        }
    }
    EXPECT_EQ(audio_keys.size(), static_cast<std::size_t>(kThreads * kPerThread)) << "audio keys repeat";

    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const ServerRecord& rec : requests) EXPECT_EQ(rec.verdict, "ok") << rec.why;
}

}  // namespace
