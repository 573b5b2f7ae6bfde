// Client for the service's sentence-recognition request: one short recording
// (a local WAV/MP3 file, or its URL) goes out as one signed HTTPS POST, and the
// service's answer comes back as text, uninterpreted.
//
//   OmbrelDictraApi client;
//   if (!client.SetOmbrelConfig(id, key, "8k", "1", "wav")) return 1;
//   std::string answer;
//   if (client.SendVoiceData("test.wav", answer) != 0) return 2;
//
// Every failure is a return value (false or -1) preceded by a short message on
// standard output. No function here throws.
//
// Threads: one client is used by one thread at a time. Separate clients may
// submit from separate threads at once.
#pragma once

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

class OMBREL_DICTRA_API OmbrelDictraApi {
public:
    OmbrelDictraConfig qconfig;

    // Checks and stores the five settings in this order, stopping at the first
    // refused one with its message (no line break) and a false result:
    //   "SecretId cannot empty!", "SecretKey cannot empty!",
    //   "EngSerViceType must be 8k or 16k!", "SourceType must be 0 or 1!",
    //   "VoiceFormat must be mp3 or wav!".
    // Fields before the refused one keep their new values; it and those after
    // it keep their old ones. Comparisons are exact (no trimming or case folding).
    bool SetOmbrelConfig(const std::string& SecretId, const std::string& SecretKey,
                         const std::string& EngSerViceType, const std::string& SourceType,
                         const std::string& VoiceFormat);

    // Submits one recording: fileURI is a local path when SourceType is "1"
    // and the audio's URL when it is "0". Appends the body of the service's
    // answer to pResponse, whatever its HTTP status, and returns 0; returns -1
    // after a message when the recording cannot be read or the exchange fails,
    // and then leaves pResponse unchanged.
    int SendVoiceData(std::string fileURI, std::string& pResponse);

    // The service's host name, with an optional ":port" for a local service
    // (e.g. "localhost:8443"). It names the host in the signed text, the URL
    // and the Host header alike. Default: the build's OMBREL_DICTRA_DEFAULT_HOST.
    // Anything but a plain host name (letters, digits, "-" and "." in labels of
    // 1..63 characters) with an optional port 1..65535 is refused with
    // "the service host must be a host name with an optional :port!" and a line
    // break; the setting then stays as it was.
    bool SetServiceHost(const std::string& host);
    const std::string& ServiceHost() const { return host_; }

    // A PEM file of CA certificates that the service's certificate must chain
    // to, in place of the system's trusted set. Default and empty path: the
    // system's set. A path that is not a readable regular file is refused with
    // "the CA bundle must be a readable regular file!" and a line break.
    // Certificate and host-name verification are always on; nothing turns
    // them off.
    bool SetCaBundle(const std::string& path);
    const std::string& CaBundle() const { return ca_bundle_; }

    // Proxy use. By default the client connects to the service directly and
    // ignores the proxy environment variables (https_proxy, HTTPS_PROXY,
    // ALL_PROXY, ...), so that no environment can redirect the recording and
    // the signed request elsewhere. A caller that wants a proxy names it here
    // ("http://proxy.example:3128"); the empty string returns to direct
    // connections. Values with white space or control characters, or without
    // an http://, https://, socks5:// or socks5h:// scheme, are refused with
    // "the proxy must be an http, https or socks5 URL!" and a line break.
    bool SetProxy(const std::string& proxy_url);
    const std::string& Proxy() const { return proxy_; }

private:
    std::string host_ = default_host();
    std::string ca_bundle_;
    std::string proxy_;

    static std::string default_host();
};
