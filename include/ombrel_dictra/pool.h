// The pool: many submissions at once for one program.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ombrel_dictra/client.h"
#include "ombrel_dictra/config.h"
#include "ombrel_dictra/outcome.h"
#include "ombrel_dictra_export.h"

// Many submissions at once for one program, over a fixed number of kept
// connections.
//
//   OmbrelDictraPool pool(client, 16);  // client: a configured OmbrelDictraApi
//   std::future<OmbrelDictraOutcome> a = pool.Submit("a.wav");
//   pool.Submit("b.wav", [](OmbrelDictraOutcome o) { ... });  // on a pool thread
//
// The pool copies the prototype's settings once (qconfig, host, CA bundle,
// proxy, time limit, answer limit, retry policy, progress and retry sinks);
// later changes to the prototype do not reach it, and the prototype may go
// once the pool is made. Submissions start in the order they were made, as
// soon as one of the connections is free; those beyond the connections wait
// in a queue, holding no thread. The overloads with a configuration use it
// for that one submission in place of the prototype's qconfig (checked as
// Submit checks it). Each connection behaves as a client's Submit does:
// Cancel, retries, limits and timings alike.
//
// Threads: Submit, CancelAll, Connections and Waiting may be called from any
// thread, several at once, also from inside a completion; so may the
// destructor, once no thread but the pool's own still calls the pool (from a
// completion, it returns before that completion does, and the pool's last
// thread ends once it has). The sinks and the completions (the callback or
// the future's value) run on the pool's threads, several at once: a sink or
// completion that touches shared state guards it. A retry pause occupies its
// connection's thread.
//
// Errors: no function throws. Every submission completes exactly once, with
// an outcome: InvalidArgument for a pool made with a number of connections
// out of range, Cancelled for one that CancelAll or the destructor stopped,
// InternalError when no memory or thread could be had for it. One that
// cannot be queued completes at once, on the submitting thread, before
// Submit returns: a completion must not wait for a lock its submitter holds.
// A completion that throws loses only its own call. A future-returning
// Submit gives an invalid future (valid() false) only when there is not even
// memory for its promise.
//
// Ownership: the pool owns its threads, each with a client and connection
// of its own, and the waiting submissions; their completions are kept until
// they have run once, then dropped. The outcome moves to the completion or
// the future, and is the caller's from there. The pool's threads are gone
// when its destructor returns (but the one it runs on, when a completion
// destroys its pool).
class OMBREL_DICTRA_API OmbrelDictraPool {
public:
    using Done = std::function<void(OmbrelDictraOutcome)>;

    // connections: 1..256. With any other number the pool runs nothing and
    // every submission completes at once with InvalidArgument.
    OmbrelDictraPool(const OmbrelDictraApi& prototype, int connections);
    // Cancels what waits and what runs, and returns once every completion
    // has run and every thread has ended (but the one it runs on, when a
    // completion destroys its pool). A submission made meanwhile, from a
    // completion, completes at once with Cancelled.
    ~OmbrelDictraPool();
    OmbrelDictraPool(const OmbrelDictraPool&) = delete;
    OmbrelDictraPool& operator=(const OmbrelDictraPool&) = delete;

    [[nodiscard]] std::future<OmbrelDictraOutcome> Submit(std::string fileURI);
    [[nodiscard]] std::future<OmbrelDictraOutcome> SubmitAudio(std::string audio);
    [[nodiscard]] std::future<OmbrelDictraOutcome> Submit(std::string fileURI, const OmbrelDictraConfig& config);
    [[nodiscard]] std::future<OmbrelDictraOutcome> SubmitAudio(std::string audio, const OmbrelDictraConfig& config);

    // done runs once with the outcome: on a pool thread, or on the thread of
    // CancelAll or the destructor for a submission cancelled while waiting.
    void Submit(std::string fileURI, Done done);
    void SubmitAudio(std::string audio, Done done);
    void Submit(std::string fileURI, const OmbrelDictraConfig& config, Done done);
    void SubmitAudio(std::string audio, const OmbrelDictraConfig& config, Done done);

    // Every waiting submission completes with Cancelled (on this thread,
    // before CancelAll returns) and every running one is cancelled as by
    // Cancel. Submissions made afterwards run as usual.
    void CancelAll();

    // The number of connections (0 for a pool that runs nothing), and the
    // submissions waiting for one.
    int Connections() const;
    std::size_t Waiting() const;

private:
    struct OMBREL_DICTRA_LOCAL State;
    std::shared_ptr<State> state_;  // shared with the pool's threads
};
