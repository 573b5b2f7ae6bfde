// The client: one signed HTTPS POST per recording, and its settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ombrel_dictra/config.h"
#include "ombrel_dictra/outcome.h"
#include "ombrel_dictra/retry.h"
#include "ombrel_dictra_export.h"

class OmbrelDictraPool;

// One client: the settings (qconfig and the rest), the sinks, and one kept
// connection to the service that its submissions reuse.
//
// Threads: a client is used by one thread at a time (copying it counts as a
// use); only Cancel may be called from any other thread while a submission
// runs. Separate clients, copies included, may submit from separate
// threads at once: nothing is shared between them but what their sinks
// refer to. The sinks run on the thread that runs the submission, or the
// setting, that reports. OmbrelDictraPool runs many submissions at once.
//
// Errors: no function throws. Submit and SubmitAudio return an outcome;
// SendVoiceData returns 0 or -1 and writes the failure's message to the
// message sink; the setters return false for a refused value and keep the
// one they had (some also write a message: see each).
//
// Ownership: the client owns its connection (closed when the client goes)
// and copies of the sink functions, which a copy of the client, or a pool
// made from it, copies again: what a sink refers to must outlive them all.
// Outcomes own what they hold and outlive the client. A client must not be
// destroyed while one of its submissions runs.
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
    struct OMBREL_DICTRA_LOCAL Impl;

private:
    friend class OmbrelDictraPool;
    friend struct OmbrelDictraApiAccess;  // the library's internal seams
    std::unique_ptr<Impl> impl_;
};
