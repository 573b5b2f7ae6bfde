// TLS 1.2 at least, whatever the system's OpenSSL configuration allows. The
// configuration is read once per process, so the test runs this executable
// again as a child with a permissive OPENSSL_CONF (TLS 1.0 allowed, security
// level 0) against a server that offers TLS 1.1 at most. In the child, plain
// libcurl does connect (the control: the configuration really is
// permissive), and the client refuses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "files.h"
#include "hostile_client.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using namespace ombrel_test;

constexpr const char* kChildVariable = "OMBREL_TLS_FLOOR_CHILD";

const char* const kPermissiveConfig =
    "openssl_conf = init\n"
    "[init]\n"
    "ssl_conf = ssl_sect\n"
    "[ssl_sect]\n"
    "system_default = sys\n"
    "[sys]\n"
    "MinProtocol = TLSv1\n"
    "CipherString = DEFAULT@SECLEVEL=0\n";

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

TEST(TlsFloor, RefusesTls11EvenWhenTheSystemAllowsIt) {
    TempDir dir;
    const std::string config = (dir.path() / "permissive.cnf").string();
    write_file(config, kPermissiveConfig);
    std::vector<std::string> env = current_environment();
    set_entry(env, "OPENSSL_CONF", config);
    set_entry(env, kChildVariable, "1");
    const ProgramResult r =
        run_program({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=TlsFloor.Child"}, env,
                    dir.path(), 60);
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(TlsFloor, Child) {
    if (std::getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs as TlsFloor.RefusesTls11EvenWhenTheSystemAllowsIt's child";
    HostileOptions options = replies({reply(200, "old\n")});
    options.tls_1_1_at_most = true;
    HostileServer server(options);
    ASSERT_HOSTILE_UP(server);

    // The control: libcurl left to the configuration speaks TLS 1.1 here.
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    const std::string url = "https://" + server.host() + "/";
    const std::string ca = hostile_ca_bundle();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "x=1");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    const CURLcode control = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    ASSERT_EQ(control, CURLE_OK) << curl_easy_strerror(control);
    ASSERT_EQ(server.requests(), 1);

    OmbrelDictraApi client = client_for(server);
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    EXPECT_EQ(o.status, OmbrelDictraStatus::TransportError) << o.message;
    EXPECT_EQ(server.requests(), 1);  // nothing reached the server
}

}  // namespace
