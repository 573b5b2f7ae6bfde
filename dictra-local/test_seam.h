// What dictra-local's own tests hold it by (--test-hold-dir DIR, hidden from
// --help), so that they wait for the condition they need instead of
// guessing how long this machine takes to decode:
//  - while DIR/hold exists, a decoder that has taken a request waits before
//    it decodes (a client that leaves meanwhile ends the wait, as it ends a
//    decode);
//  - DIR/state holds one line, rewritten on every change of it:
//      decoders=N busy=B waiting=W held=H memory=BYTES shares=S port=P
//    (decoders taken, requests in line for one, decoders in the hold, the
//    memory budget in use and the requests and answers holding it, the
//    port it listens on: 0 until it does, for a test that needs it before
//    the ready line), written
//    to state.tmp and renamed, so that a reader always sees a whole line;
//  - while DIR/hold-loading exists, the service, listening already, waits
//    before it loads its decoders (/readyz says "loading" meanwhile);
//  - while DIR/hold-stop exists, a stop signal marks the service draining
//    but waits before it closes the port (/readyz says "draining").
// Without the option there is no seam and nothing of this runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace dictra_local {

class TestSeam {
public:
    explicit TestSeam(std::filesystem::path dir);
    TestSeam(const TestSeam&) = delete;
    TestSeam& operator=(const TestSeam&) = delete;

    // DIR/hold exists.
    bool holding() const;
    // DIR/hold-loading, DIR/hold-stop exist.
    bool loading_held() const;
    bool stop_held() const;

    void decoders(std::size_t count);
    void listening(int port);
    void pool_changed(std::size_t busy, std::size_t waiting);
    void memory_changed(std::size_t bytes, std::size_t shares);

    // A decoder in the hold for as long as it lives.
    class Held {
    public:
        explicit Held(TestSeam& seam);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        TestSeam& seam_;
    };

private:
    void write_locked();

    const std::filesystem::path hold_;
    const std::filesystem::path hold_loading_;
    const std::filesystem::path hold_stop_;
    const std::filesystem::path state_;
    const std::filesystem::path state_tmp_;
    std::mutex mutex_;
    std::size_t decoders_ = 0;
    std::size_t busy_ = 0;
    std::size_t waiting_ = 0;
    std::size_t held_ = 0;
    std::size_t memory_ = 0;
    std::size_t shares_ = 0;
    int port_ = 0;
};

}  // namespace dictra_local
