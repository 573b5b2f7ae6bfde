// SetServiceHost, SetCaBundle and SetProxy: the values each accepts and
// refuses, the exact message of a refusal, and the value kept after one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "OmbrelDictraApi.h"
#include "capture.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

using namespace ombrel_test;

// Each test drives one setter of its own client inside capture_stdout and checks the returned
// bool, the exact text printed and the value the getter gives afterwards. Before a refusal a known
// good value is stored, so a refused call that cleared or replaced it would show. Hosts are split
// into a refused and an accepted parameterised suite, while the CA bundle and proxy tests loop
// over vectors. No client here sets a sink, so messages reach standard output, where the capture
// sees them.
const char* const kHostMessage = "the service host must be a host name with an optional :port!\n";

class RefusedHosts : public testing::TestWithParam<std::string> {};

TEST_P(RefusedHosts, FalseMessageAndUnchanged) {
    OmbrelDictraApi client;
    ASSERT_TRUE(client.SetServiceHost("previous.example:1234"));
    // Starting from true, the EXPECT_FALSE below passes only if the setter really returned false.
    bool accepted = true;
    const std::string out = capture_stdout([&] { accepted = client.SetServiceHost(GetParam()); });
    EXPECT_FALSE(accepted);
    EXPECT_EQ(out, kHostMessage);
    EXPECT_EQ(client.ServiceHost(), "previous.example:1234");
}

// Ports 0 and 65536 lie just outside 1 to 65535, and a label of 64 letters is one over the DNS
// limit of 63. IPv6 text without brackets is refused even when valid as an address. The last value
// gives its length, 10, so that the NUL and the letters after it stay in the string; a plain
// literal would end at "lo".
INSTANTIATE_TEST_SUITE_P(Values, RefusedHosts,
                         testing::Values("", "a/b", "user@host", "a b", "host\r\nX: y", "host:", "host:0", "host:65536",
                                         "host:abc", "[::1", "::1", "::1:8443", "[::1]:", "[::1]:0", "[::1]x", "[]",
                                         "[fe80::1%eth0]", "[::g]", "[127.0.0.1]", "[::1]:8443/p", "-bad.example",
                                         std::string(64, 'a'), std::string(64, 'a') + ".example", "bad-.example",
                                         "a..b", ".example", "host:8443/path", "host:+80", "host:1:2",
                                         "h\xC3\xA9.example", std::string("lo\0calhost", 10)));

class AcceptedHosts : public testing::TestWithParam<std::string> {};

TEST_P(AcceptedHosts, TrueSilentAndStored) {
    OmbrelDictraApi client;
    bool accepted = false;
    const std::string out = capture_stdout([&] { accepted = client.SetServiceHost(GetParam()); });
    EXPECT_TRUE(accepted);
    EXPECT_EQ(out, "");
    EXPECT_EQ(client.ServiceHost(), GetParam());
}

// The near side of the same limits: ports 1 and 65535, and a label of 63 letters. "A.B" must come
// back in the case it was given.
INSTANTIATE_TEST_SUITE_P(Values, AcceptedHosts,
                         testing::Values("localhost:8443", "127.0.0.1", "a-b.example.com", "localhost:1",
                                         "localhost:65535", std::string(63, 'a') + ".example", "A.B", "[::1]",
                                         "[::1]:8443", "[2001:db8::8a2e:370:7334]:443", "[::ffff:127.0.0.1]:1"));

TEST(Settings, CaBundleRefusedUnlessReadableRegularFile) {
    TempDir tmp;
    // A plain open of a FIFO for reading waits for a writer, so a setter that opened the path
    // before checking its type could hang here.
    ASSERT_EQ(::mkfifo((tmp.path() / "pipe.pem").c_str(), 0600), 0);
    // The last entry is the path of a real file followed by a NUL and "x". Read as a C string it
    // would name ca.pem, so it is refused only if the whole string is examined.
    const std::vector<std::string> refused = {(tmp.path() / "missing.pem").string(), tmp.path().string(),
                                              (tmp.path() / "pipe.pem").string(),
                                              pki_file("ca.pem").string() + std::string(1, '\0') + "x"};
    OmbrelDictraApi client;
    ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        bool accepted = true;
        const std::string out = capture_stdout([&] { accepted = client.SetCaBundle(path); });
        EXPECT_FALSE(accepted);
        EXPECT_EQ(out, "the CA bundle must be a readable regular file!\n");
        EXPECT_EQ(client.CaBundle(), pki_file("ca.pem").string());
    }
    // A file without certificates is a readable regular file: accepted here,
    // and the exchange then fails (the submission suite's ExchangeFailures).
    EXPECT_TRUE(client.SetCaBundle(pki_file("nocert.pem").string()));
    EXPECT_TRUE(client.SetCaBundle(""));  // back to the system's set
    EXPECT_EQ(client.CaBundle(), "");
}

TEST(Settings, ProxyValues) {
    const std::vector<std::string> accepted = {"http://proxy.example:3128", "https://p.example",
                                               "socks5://127.0.0.1:1080", "socks5h://p.example:1080", ""};
    const std::vector<std::string> refused = {"proxy.example:3128", "ftp://p.example",          "http://",
                                              "http://a b",         "http://p.example\r\nX: y", "socks4://p.example"};
    OmbrelDictraApi client;
    for (const std::string& value : accepted) {
        SCOPED_TRACE(value);
        bool ok = false;
        EXPECT_EQ(capture_stdout([&] { ok = client.SetProxy(value); }), "");
        EXPECT_TRUE(ok);
        EXPECT_EQ(client.Proxy(), value);
    }
    // The accepted loop ends on the empty string, so a non-empty value is stored here for the
    // refusals to leave alone.
    ASSERT_TRUE(client.SetProxy("http://kept.example:1"));
    for (const std::string& value : refused) {
        SCOPED_TRACE(value);
        bool ok = true;
        EXPECT_EQ(capture_stdout([&] { ok = client.SetProxy(value); }),
                  "the proxy must be an http, https or socks5 URL!\n");
        EXPECT_FALSE(ok);
        EXPECT_EQ(client.Proxy(), "http://kept.example:1");
    }
}

}  // namespace
