// Client for the service's sentence-recognition request: one short recording
// (a local WAV/MP3 file, its URL, or its bytes) goes out as one signed HTTPS
// POST, and the service's answer comes back as text, uninterpreted.
//
// Programs use Submit, which returns an outcome value and prints nothing:
//
//   OmbrelDictraApi client;
//   client.SetMessageSink({});  // refusals of the settings stay silent too
//   if (!client.SetOmbrelConfig(id, key, "8k", "1", "wav")) return 1;
//   OmbrelDictraOutcome outcome = client.Submit("test.wav");
//   if (!outcome.ok()) { std::cerr << outcome.message << "\n"; return 2; }
//   use(outcome.http_status, outcome.answer);
//
// SendVoiceData is the original call: 0 or -1, with the failure's message
// written to the client's message sink (standard output by default).
//
// No function here throws.
//
// Threads: one client is used by one thread at a time; only Cancel may be
// called from any thread while another runs a submission. Separate clients
// may submit from separate threads at once; nothing is shared between them.
// OmbrelDictraPool (below) runs many submissions at once for one program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ombrel_dictra_export.h"

// The client's configuration: the credential pair and the three recognition
// settings, as SetOmbrelConfig stored them.
struct OmbrelDictraConfig {
    std::string SecretId;        // access key identifier, sent with every request
    std::string SecretKey;       // signing secret: the HMAC key only, never sent or printed
    std::string EngSerViceType;  // "8k" or "16k"
    std::string SourceType;      // "1": send a local file's bytes; "0": send a URL
    std::string VoiceFormat;     // "mp3" or "wav"
};

// What became of one submission.
enum class OmbrelDictraStatus {
    Ok,               // an answer arrived (whatever its HTTP status); answer holds its body
    InvalidArgument,  // empty fileURI or audio, or a configuration that SetOmbrelConfig would refuse
    FileError,        // the recording cannot be read: missing, not a regular file, too large, short read, changed
    TransportError,   // no complete answer: connect, TLS verification, reset, partial answer, ...
    Timeout,          // no complete answer within the client's time limit (each attempt's)
    InternalError,    // no memory, no randomness, signing impossible
    Cancelled,        // Cancel (or the pool's CancelAll or destructor) stopped it
    AnswerTooLarge    // the answer passed SetMaxAnswerBytes; answer is empty
};

// How the last attempt of a submission went, as libcurl measured it. The
// phase times are libcurl's, each counted from the attempt's start:
// resolve_us (name resolved), connect_us (TCP connected), tls_us (TLS
// handshake done), first_byte_us (first answer byte: libcurl's start-transfer
// time). total_us is the whole submission: every attempt and every pause.
// The byte counts are the last attempt's request and answer bodies. A kept
// connection that was reused shows reused_connection and phase times near 0.
struct OmbrelDictraTimings {
    std::int64_t resolve_us = 0;
    std::int64_t connect_us = 0;
    std::int64_t tls_us = 0;
    std::int64_t first_byte_us = 0;
    std::int64_t total_us = 0;
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_received = 0;
    bool reused_connection = false;
};

// 2.1.0 added attempts and timings to the outcome. The tag gives every
// function that returns the larger outcome a name of its own, so that
// programs built against 2.0.x, which expect the smaller one, keep calling
// the 2.0 entry points (still in the library) instead of overrunning it.
#if defined(__GNUC__) || defined(__clang__)
#define OMBREL_DICTRA_OUTCOME_2_1 __attribute__((abi_tag("ombrel_2_1")))
#else
#define OMBREL_DICTRA_OUTCOME_2_1
#endif

struct OMBREL_DICTRA_API OMBREL_DICTRA_OUTCOME_2_1 OmbrelDictraOutcome {
    OmbrelDictraStatus status = OmbrelDictraStatus::InternalError;
    long http_status = 0;  // the answer's HTTP status; 0 when none arrived
    std::string answer;    // the answer's body when status is Ok, else empty
    std::string message;   // what SendVoiceData prints for this outcome, without its line break; empty for Ok
    std::string detail;    // for people: what failed and why (the path and the system's reason, libcurl's text, ...)
    // Attempts made: one per try of the retry policy (whether or not its
    // request got out, e.g. a refused connection), plus the one silent
    // resend the client makes when a kept connection turns out to be closed
    // by the service (the service may have received that lost request too).
    // 0 when nothing was tried (a refused setting, an unreadable file, ...).
    int attempts = 0;
    OmbrelDictraTimings timings;
    bool ok() const { return status == OmbrelDictraStatus::Ok; }
};

// One retry, as the retry sink is told of it before the pause: the attempt
// that failed (1 for the first), why (the status, the HTTP status for an
// answer of 429 or 5xx, the outcome's message) and the pause before the next.
struct OmbrelDictraRetry {
    int attempt = 0;
    OmbrelDictraStatus status = OmbrelDictraStatus::Ok;
    long http_status = 0;
    std::string message;
    std::chrono::milliseconds pause{0};
};

// The status's name, e.g. "TransportError"; "Unknown" for values out of range.
OMBREL_DICTRA_API const char* OmbrelDictraStatusName(OmbrelDictraStatus status);

class OmbrelDictraPool;

class OMBREL_DICTRA_API OmbrelDictraApi {
public:
    OmbrelDictraConfig qconfig;

    OmbrelDictraApi();
    ~OmbrelDictraApi();
    // A copy takes every setting (qconfig, host, CA bundle, proxy, time limit,
    // message sink, answer limit, retry policy, progress and retry sinks) and
    // none of the connection: it opens its own. Moving is copying, so a
    // moved-from client stays configured and usable.
    OmbrelDictraApi(const OmbrelDictraApi& other);
    OmbrelDictraApi& operator=(const OmbrelDictraApi& other);

    // Checks and stores the five settings in this order, stopping at the first
    // refused one with its message (no line break) and a false result:
    //   "SecretId cannot empty!", "SecretKey cannot empty!",
    //   "EngSerViceType must be 8k or 16k!", "SourceType must be 0 or 1!",
    //   "VoiceFormat must be mp3 or wav!".
    // Fields before the refused one keep their new values; it and those after
    // it keep their old ones. Comparisons are exact (no trimming or case folding).
    bool SetOmbrelConfig(const std::string& SecretId, const std::string& SecretKey, const std::string& EngSerViceType,
                         const std::string& SourceType, const std::string& VoiceFormat);

    // Submits one recording: fileURI is a local path when SourceType is "1"
    // and the audio's URL when it is "0". Appends the body of the service's
    // answer to pResponse, whatever its HTTP status, and returns 0; returns -1
    // after a message when the recording cannot be read or the exchange fails,
    // and then leaves pResponse unchanged. The message is Submit's
    // outcome.message with its line break where it has one:
    //   "fileURI cannot empty!" (none), "the file cannot open!\n",
    //   "curl_easy_perform() failed:" + libcurl's text + "\n", ...
    // A configuration that SetOmbrelConfig never accepted is sent as it is.
    // A submission stopped by Cancel prints "the submission was cancelled!"
    // and a line break.
    int SendVoiceData(std::string fileURI, std::string& pResponse);

    // SendVoiceData as a value, printing nothing, ever. On top of
    // SendVoiceData's checks, a qconfig that SetOmbrelConfig would refuse
    // (e.g. a new client's empty one) is InvalidArgument and nothing is sent.
    [[nodiscard]] OmbrelDictraOutcome Submit(const std::string& fileURI);

    // Sends bytes the caller already holds as a file-mode recording (SourceType
    // "1" is sent whatever qconfig says; DataLen is audio's length). Empty
    // audio is InvalidArgument. Prints nothing.
    [[nodiscard]] OmbrelDictraOutcome SubmitAudio(const std::string& audio);

    // Stops the submission this client is running at this moment, from any
    // thread: it ends with Cancelled within 200 ms whatever it is doing
    // (reading a recording before the upload, name resolution, connecting,
    // TLS, sending, waiting for the answer, a retry's pause), and its
    // connection is dropped. A Cancel while nothing runs does
    // nothing, and never affects a later submission.
    void Cancel();

    // The largest answer body kept, 1 .. 1073741824 bytes (default 1 MiB). An
    // answer of exactly n bytes is kept whole; one that passes n ends the
    // exchange as soon as it does (or at once, when its Content-Length says
    // so) with AnswerTooLarge and an empty answer, so memory stays near n
    // whatever the server sends. Anything else is refused (false, nothing
    // printed) and the setting stays as it was.
    bool SetMaxAnswerBytes(std::int64_t n);
    std::int64_t MaxAnswerBytes() const;

    // Retries: up to attempts tries in all (1..100; default 1, nothing
    // retried). Retried are TransportError, Timeout and answers with HTTP
    // status 429 or 5xx; never a refused setting, a file error, Cancelled,
    // AnswerTooLarge or another answer. Before attempt k+1 the client pauses
    // a random time between 0 and min(longest_pause, first_pause * 2^(k-1))
    // (full jitter), and at least what the answer's Retry-After asks (in
    // seconds or as an HTTP date). When Retry-After asks for more than
    // longest_pause, that answer is the outcome, as it is, without retrying
    // early. Each attempt is a fresh signed request with the whole time limit
    // of SetTimeout; outcome.timings.total_us counts them all with the
    // pauses. Limits: 0 <= first_pause <= longest_pause <= 1 hour; anything
    // else is refused (false, nothing printed) and the policy stays.
    bool SetRetryPolicy(int attempts, std::chrono::milliseconds first_pause, std::chrono::milliseconds longest_pause);

    // Told of every retry before its pause, on the thread that runs the
    // submission (the caller's, or the pool's own). An empty function (the
    // default) tells no one; a sink that throws loses that call only.
    void SetRetrySink(std::function<void(const OmbrelDictraRetry&)> sink);

    // Told how much of the request body was handed to the connection (sent,
    // of total bytes) while an upload runs, on the thread that runs the
    // submission: at most 20 times in any second over all of its attempts,
    // plus once more at its end. Each attempt's upload end is told, unless
    // it comes too soon after the call before it; then the last of those is
    // told as the submission ends. An empty function (the default) tells no
    // one; a sink that throws loses that call only.
    void SetProgressSink(std::function<void(std::int64_t sent, std::int64_t total)> sink);

    // Where this client's messages go: SetOmbrelConfig's refusals, the
    // settings' refusals and SendVoiceData's failures, one call per message
    // with exactly the text listed for it. Default: standard output, flushed.
    // An empty function silences the client. The sink runs on the calling
    // thread, inside the call that reports.
    void SetMessageSink(std::function<void(const std::string&)> sink);

    // The whole exchange's limit in seconds, 1..3600 (default 100), for each
    // attempt of the retry policy; the connection itself must be made within
    // min(seconds, 10). Anything else
    // is refused with "the time limit must be 1 to 3600 seconds!" and a line
    // break, and the setting stays as it was.
    bool SetTimeout(int seconds);
    int Timeout() const;

    // The service's host name, with an optional ":port" for a local service
    // (e.g. "localhost:8443"), or an IPv6 literal in brackets ("[::1]:8443").
    // It names the host in the signed text, the URL and the Host header
    // alike, exactly as written. Default: the build's OMBREL_DICTRA_DEFAULT_HOST.
    // Anything but a plain host name (letters, digits, "-" and "." in labels of
    // 1..63 characters) or a bracketed IPv6 address, with an optional port
    // 1..65535, is refused with
    // "the service host must be a host name with an optional :port!" and a line
    // break; the setting then stays as it was.
    bool SetServiceHost(const std::string& host);
    const std::string& ServiceHost() const;

    // A PEM file of CA certificates that the service's certificate must chain
    // to, in place of the system's trusted set. Default and empty path: the
    // system's set. A path that is not a readable regular file is refused with
    // "the CA bundle must be a readable regular file!" and a line break.
    // Certificate and host-name verification are always on; nothing turns
    // them off. The client speaks TLS 1.2 or later, whatever the system's
    // OpenSSL configuration would allow.
    bool SetCaBundle(const std::string& path);
    const std::string& CaBundle() const;

    // Proxy use. By default the client connects to the service directly and
    // ignores the proxy environment variables (https_proxy, HTTPS_PROXY,
    // ALL_PROXY, ...), so that no environment can redirect the recording and
    // the signed request elsewhere. A caller that wants a proxy names it here
    // ("http://proxy.example:3128"); the empty string returns to direct
    // connections. Values with white space or control characters, or without
    // an http://, https://, socks5:// or socks5h:// scheme, are refused with
    // "the proxy must be an http, https or socks5 URL!" and a line break.
    bool SetProxy(const std::string& proxy_url);
    const std::string& Proxy() const;

    // Encoding threads (2.1.0). A recording of several MiB is encoded and
    // signed by a few threads beside the calling one, as many as its size and
    // the machine's cores make worth it; smaller ones never start a thread.
    // n from 0 to 64 bounds them (0: all on the calling thread), -1 returns
    // to the automatic choice (the default); other values are refused with a
    // false result and nothing printed. The bytes sent are the same either way.
    bool SetEncodingThreads(int n);
    int EncodingThreads() const;

    // The client's state inside the library; nothing outside it can use it.
    struct Impl;

private:
    friend class OmbrelDictraPool;
    friend struct OmbrelDictraApiAccess;  // the library's internal seams
    std::unique_ptr<Impl> impl_;
};

// Many submissions at once for one program, over a fixed number of kept
// connections.
//
//   OmbrelDictraPool pool(client, 16);  // client: a configured OmbrelDictraApi
//   std::future<OmbrelDictraOutcome> a = pool.Submit("a.wav");
//   pool.Submit("b.wav", [](OmbrelDictraOutcome o) { ... });  // on a pool thread
//
// The pool copies the prototype's settings once (qconfig, host, CA bundle,
// proxy, time limit, answer limit, retry policy, progress and retry sinks);
// later changes to the prototype do not reach it. Submissions start in the
// order they were made, as soon as one of the connections is free; those
// beyond the connections wait in a queue, holding no thread. The overloads
// with a configuration use it for that one submission in place of the
// prototype's qconfig (checked as Submit checks it).
//
// How it runs: one thread per connection, started when first needed, each
// running the library's own transport with a client and kept connection of
// its own (the same code as a client's Submit, so Cancel, retries, limits
// and timings behave exactly alike). The request body's signing and base64
// encoding are CPU work per submission; running them on as many threads as
// there are connections keeps them off one another's way, which a single
// thread driving libcurl's multi interface for every connection would not.
// The sinks and the completions (the callback or the future's value) run on
// these threads, several at once: a sink or completion that touches shared
// state guards it. A retry pause occupies its connection's thread.
//
// Submitting, CancelAll and the destructor may be called from any thread,
// also from inside a completion (the destructor then returns before that
// completion does, and the pool's last thread ends once it has). No function
// throws; a completion that throws loses only its own call.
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
    struct State;
    std::shared_ptr<State> state_;  // shared with the pool's threads
};
