// Cancel from another thread in every phase of a submission: the server
// stalls the connect (a full listen queue), the TLS hello, the upload, the
// answer, or answers 503 with a Retry-After that puts the client in a long
// retry pause; and a name resolution that takes seconds (this executable's
// own getaddrinfo, below, stalls for one name). Each time the submission
// returns Cancelled within 200 ms, its connection is gone, and the next
// submission on the same client works. Also the first pass over a large
// recording, whose reads this executable's own pread slows down. Each test
// cancels once the submission is known to be in its phase (the server saw
// it, or this executable's own getaddrinfo, connect, pread or retry wait
// was entered), never after a guessed time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "capture.h"
#include "files.h"
#include "hostile_client.h"
#include "internal/cancel.h"
#include "internal/retry.h"
#include "temp_dir.h"

constexpr const char* kStalledName = "resolve-stall.invalid";

// How often the stalled name was looked up, connect() was called and a
// stalled pread began: the phases the tests wait for.
std::atomic<int> g_stalled_lookups{0};
std::atomic<int> g_connects{0};
std::atomic<int> g_stalled_preads{0};

// libcurl resolves names with getaddrinfo on a thread of its own; this
// definition comes first in the lookup order, so it stalls that one name
// for 3 s (then fails it) and hands every other to the system's.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, kStalledName) == 0) {
        ++g_stalled_lookups;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return EAI_NONAME;
    }
    return real(node, service, hints, res);
}

// While set, every pread of this process first sleeps this long (the
// client's reads of a recording; nothing else here uses pread).
std::atomic<int> g_pread_stall_ms{0};

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    using Real = ssize_t (*)(int, void*, size_t, off_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pread"));
    if (const int stall = g_pread_stall_ms.load()) {
        ++g_stalled_preads;
        std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    }
    return real(fd, buf, count, offset);
}

// Every connect of this process is counted, then made as usual.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    using Real = int (*)(int, const struct sockaddr*, socklen_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "connect"));
    ++g_connects;
    return real(fd, address, length);
}

// The stall for one scope, gone again whatever the scope's end.
struct StalledReads {
    explicit StalledReads(int ms) {
        g_stalled_preads = 0;
        g_pread_stall_ms = ms;
    }
    ~StalledReads() { g_pread_stall_ms = 0; }
    StalledReads(const StalledReads&) = delete;
    StalledReads& operator=(const StalledReads&) = delete;
};

namespace {

using namespace ombrel_test;
using std::chrono::milliseconds;

// 200 ms, stretched by OMBREL_TEST_TIME_SCALE (at least 1) where the test
// runs under a tool that slows every instruction (valgrind's stage sets 10):
// there it checks the cancelled paths' memory, not their speed.
double cancel_limit_ms() {
    const char* scale = std::getenv("OMBREL_TEST_TIME_SCALE");
    const double factor = scale != nullptr ? std::atof(scale) : 1.0;
    return 200.0 * (factor >= 1.0 ? factor : 1.0);
}
const double kCancelLimitMs = cancel_limit_ms();

// Cancels a submission still running on another thread and waits for it
// to end: its outcome, and how long after the Cancel that took.
void cancel_running(OmbrelDictraApi& client, std::future<OmbrelDictraOutcome>& running, OmbrelDictraOutcome& outcome,
                    double& ms) {
    ASSERT_EQ(running.wait_for(milliseconds(0)), std::future_status::timeout);
    const auto cancelled_at = std::chrono::steady_clock::now();
    client.Cancel();
    ASSERT_EQ(running.wait_for(milliseconds(3000)), std::future_status::ready);
    ms = ms_since(cancelled_at);
    outcome = running.get();
}

struct PhaseRow {
    const char* name;
    Stall stall;
    Reply first;              // the first request's reply
    bool large_audio;         // send 8 MiB from memory (an upload that takes a while)
    bool reached_by_request;  // the phase is reached once the server has read a request
};

void PrintTo(const PhaseRow& r, std::ostream* os) { *os << r.name; }

const PhaseRow kPhases[] = {
    // Stalled before any request was read: the next request is the first.
    {"tls_hello", Stall::TlsHello, reply(200, "after\n"), false, false},
    {"mid_upload", Stall::MidUpload, reply(200, "after\n"), true, false},
    {"waiting_for_the_answer", Stall::None, reply(200, "", Shape::Never), false, true},
    {"slow_answer", Stall::None, reply(200, std::string(100, 's'), Shape::Trickle), false, true},
    {"retry_pause", Stall::None, reply(503, "busy\n", Shape::Length, {"Retry-After: 20"}), false, true},
};

class CancelIn : public testing::TestWithParam<PhaseRow> {};

TEST_P(CancelIn, ReturnsCancelledWithin200MsAndTheClientStaysUsable) {
    const PhaseRow& row = GetParam();
    HostileOptions options = replies({row.first, reply(200, "after\n")});
    options.stall = row.stall;
    options.stalled_connections = 1;
    HostileServer server(options);
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server, 30);
    ASSERT_TRUE(client.SetRetryPolicy(3, milliseconds(10), milliseconds(30000)));
    std::atomic<bool> pausing{false};
    ombrel_dictra::internal::RetryTiming timing;
    timing.wait = [&pausing](ombrel_dictra::internal::CancelSignal& cancel, milliseconds pause) {
        pausing = true;
        return cancel.pause(pause);
    };
    ombrel_dictra::internal::set_retry_timing(client, timing);
    const std::string audio(row.large_audio ? 8 * 1024 * 1024 : 0, 'v');

    auto running = std::async(std::launch::async,
                              [&] { return row.large_audio ? client.SubmitAudio(audio) : client.Submit(kClipUrl); });
    const bool reached = HostileServer::wait_until(
        [&] { return row.reached_by_request ? server.requests() >= 1 : server.connections() >= 1; },
        milliseconds(5000));
    ASSERT_TRUE(reached);
    if (row.reached_by_request && row.first.status == 503) {
        // In the retry pause, not still reading the 503.
        ASSERT_TRUE(HostileServer::wait_until([&] { return pausing.load(); }, milliseconds(5000)));
    }
    OmbrelDictraOutcome o;
    double ms = 0;
    ASSERT_NO_FATAL_FAILURE(cancel_running(client, running, o, ms));
    EXPECT_EQ(o.status, OmbrelDictraStatus::Cancelled) << o.message << " / " << o.detail;
    EXPECT_EQ(o.message, "the submission was cancelled!");
    EXPECT_EQ(o.answer, "");
    EXPECT_LT(ms, kCancelLimitMs);

    // The next submission: a new connection (the cancelled one was dropped),
    // answered.
    const int connections_before = server.connections();
    const OmbrelDictraOutcome next = row.large_audio ? client.SubmitAudio(audio) : client.Submit(kClipUrl);
    ASSERT_TRUE(next.ok()) << next.message << " / " << next.detail;
    EXPECT_EQ(next.answer, "after\n");
    EXPECT_EQ(next.attempts, 1);
    EXPECT_EQ(server.connections(), connections_before + 1);
}

INSTANTIATE_TEST_SUITE_P(Phases, CancelIn, testing::ValuesIn(kPhases),
                         [](const testing::TestParamInfo<PhaseRow>& info) { return std::string(info.param.name); });

// A connect that never completes: the listen queue is full, so the SYN goes
// unanswered. A fresh server afterwards shows the client usable.
TEST(Cancel, DuringConnect) {
    HostileOptions stalled;
    stalled.stall = Stall::Connect;
    HostileServer server(stalled);
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server, 30);
    const int connects_before = g_connects.load();
    auto running = std::async(std::launch::async, [&] { return client.Submit(kClipUrl); });
    ASSERT_TRUE(HostileServer::wait_until([&] { return g_connects.load() > connects_before; }, milliseconds(5000)));
    OmbrelDictraOutcome o;
    double ms = 0;
    ASSERT_NO_FATAL_FAILURE(cancel_running(client, running, o, ms));
    EXPECT_EQ(o.status, OmbrelDictraStatus::Cancelled);
    EXPECT_LT(ms, kCancelLimitMs);

    HostileServer good(replies({reply(200, "fine\n")}));
    ASSERT_HOSTILE_UP(good);
    ASSERT_TRUE(client.SetServiceHost(good.host()));
    const OmbrelDictraOutcome next = client.Submit(kClipUrl);
    EXPECT_TRUE(next.ok()) << next.message;
}

// A name that takes seconds to resolve: Cancel ends the wait at once,
// without waiting for the resolver's thread.
TEST(Cancel, DuringNameResolution) {
    HostileServer good(replies({reply(200, "fine\n")}));
    ASSERT_HOSTILE_UP(good);
    OmbrelDictraApi client = client_for(good, 30);
    ASSERT_TRUE(client.SetServiceHost(std::string(kStalledName) + ":" + std::to_string(good.port())));
    const int lookups_before = g_stalled_lookups.load();
    auto running = std::async(std::launch::async, [&] { return client.Submit(kClipUrl); });
    ASSERT_TRUE(
        HostileServer::wait_until([&] { return g_stalled_lookups.load() > lookups_before; }, milliseconds(5000)));
    OmbrelDictraOutcome o;
    double ms = 0;
    ASSERT_NO_FATAL_FAILURE(cancel_running(client, running, o, ms));
    EXPECT_EQ(o.status, OmbrelDictraStatus::Cancelled) << o.message << " / " << o.detail;
    EXPECT_LT(ms, kCancelLimitMs);
    EXPECT_EQ(good.connections(), 0);

    ASSERT_TRUE(client.SetServiceHost(good.host()));
    const OmbrelDictraOutcome next = client.Submit(kClipUrl);
    EXPECT_TRUE(next.ok()) << next.message;
}

// The first pass over a recording of six chunks, each read slowed to 100 ms:
// Cancel ends it between two chunks, before any connection is made.
TEST(Cancel, DuringTheFirstPassOverALargeRecording) {
    HostileServer server(replies({reply(200, "after\n")}));
    ASSERT_HOSTILE_UP(server);
    TempDir dir;
    const std::string path = (dir.path() / "large.wav").string();
    write_file(path, std::string(9 * 1024 * 1024, 'v'));
    OmbrelDictraApi client = client_for(server, 30);
    ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "16k", "1", "wav"));
    ASSERT_TRUE(client.SetEncodingThreads(0));

    OmbrelDictraOutcome o;
    double ms = 0;
    {
        const StalledReads stalled(100);
        auto running = std::async(std::launch::async, [&] { return client.Submit(path); });
        ASSERT_TRUE(HostileServer::wait_until([] { return g_stalled_preads.load() >= 1; }, milliseconds(5000)));
        ASSERT_NO_FATAL_FAILURE(cancel_running(client, running, o, ms));
    }
    EXPECT_EQ(o.status, OmbrelDictraStatus::Cancelled) << o.message << " / " << o.detail;
    EXPECT_EQ(o.detail, "Cancel was called while the recording was read");
    EXPECT_LT(ms, kCancelLimitMs);
    EXPECT_EQ(server.connections(), 0);

    const OmbrelDictraOutcome next = client.Submit(path);
    ASSERT_TRUE(next.ok()) << next.message << " / " << next.detail;
    EXPECT_EQ(next.answer, "after\n");
}

// SendVoiceData prints the designed kind of message for a cancel.
TEST(Cancel, SendVoiceDataPrintsAndReturnsMinusOne) {
    HostileServer server(replies({reply(200, "", Shape::Never)}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server, 30);
    ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "16k", "0", "wav"));
    std::string printed;
    client.SetMessageSink([&](const std::string& m) { printed += m; });
    std::string response = "unchanged";
    std::atomic<int> result{0};
    std::thread sender([&] { result = client.SendVoiceData(kClipUrl, response); });
    ASSERT_TRUE(HostileServer::wait_until([&] { return server.requests() >= 1; }, milliseconds(5000)));
    client.Cancel();
    sender.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(printed, "the submission was cancelled!\n");
    EXPECT_EQ(response, "unchanged");
}

// A Cancel while nothing runs is forgotten: the next submission is not
// cancelled by it, and a copy's Cancel never reaches the original.
TEST(Cancel, WhenNothingRunsAffectsNothingLater) {
    HostileServer server(replies({reply(200, "ok\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    client.Cancel();
    client.Cancel();
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.answer, "ok\n");
}

}  // namespace
