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
// Threads: one client is used by one thread at a time. Separate clients may
// submit from separate threads at once; nothing is shared between them.
#pragma once

#include <functional>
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
    Timeout,          // no complete answer within the client's time limit
    InternalError     // no memory, no randomness, signing impossible
};

struct OMBREL_DICTRA_API OmbrelDictraOutcome {
    OmbrelDictraStatus status = OmbrelDictraStatus::InternalError;
    long http_status = 0;  // the answer's HTTP status; 0 when none arrived
    std::string answer;    // the answer's body when status is Ok, else empty
    std::string message;   // what SendVoiceData prints for this outcome, without its line break; empty for Ok
    std::string detail;    // for people: what failed and why (the path and the system's reason, libcurl's text, ...)
    bool ok() const { return status == OmbrelDictraStatus::Ok; }
};

// The status's name, e.g. "TransportError"; "Unknown" for values out of range.
OMBREL_DICTRA_API const char* OmbrelDictraStatusName(OmbrelDictraStatus status);

class OMBREL_DICTRA_API OmbrelDictraApi {
public:
    OmbrelDictraConfig qconfig;

    OmbrelDictraApi();
    ~OmbrelDictraApi();
    // A copy takes every setting (qconfig, host, CA bundle, proxy, time limit,
    // message sink) and none of the connection: it opens its own. Moving is
    // copying, so a moved-from client stays configured and usable.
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
    int SendVoiceData(std::string fileURI, std::string& pResponse);

    // SendVoiceData as a value, printing nothing, ever. On top of
    // SendVoiceData's checks, a qconfig that SetOmbrelConfig would refuse
    // (e.g. a new client's empty one) is InvalidArgument and nothing is sent.
    OmbrelDictraOutcome Submit(const std::string& fileURI);

    // Sends bytes the caller already holds as a file-mode recording (SourceType
    // "1" is sent whatever qconfig says; DataLen is audio's length). Empty
    // audio is InvalidArgument. Prints nothing.
    OmbrelDictraOutcome SubmitAudio(const std::string& audio);

    // Where this client's messages go: SetOmbrelConfig's refusals, the
    // settings' refusals and SendVoiceData's failures, one call per message
    // with exactly the text listed for it. Default: standard output, flushed.
    // An empty function silences the client. The sink runs on the calling
    // thread, inside the call that reports.
    void SetMessageSink(std::function<void(const std::string&)> sink);

    // The whole exchange's limit in seconds, 1..3600 (default 100); the
    // connection itself must be made within min(seconds, 10). Anything else
    // is refused with "the time limit must be 1 to 3600 seconds!" and a line
    // break, and the setting stays as it was.
    bool SetTimeout(int seconds);
    int Timeout() const;

    // The service's host name, with an optional ":port" for a local service
    // (e.g. "localhost:8443"). It names the host in the signed text, the URL
    // and the Host header alike. Default: the build's OMBREL_DICTRA_DEFAULT_HOST.
    // Anything but a plain host name (letters, digits, "-" and "." in labels of
    // 1..63 characters) with an optional port 1..65535 is refused with
    // "the service host must be a host name with an optional :port!" and a line
    // break; the setting then stays as it was.
    bool SetServiceHost(const std::string& host);
    const std::string& ServiceHost() const;

    // A PEM file of CA certificates that the service's certificate must chain
    // to, in place of the system's trusted set. Default and empty path: the
    // system's set. A path that is not a readable regular file is refused with
    // "the CA bundle must be a readable regular file!" and a line break.
    // Certificate and host-name verification are always on; nothing turns
    // them off.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
