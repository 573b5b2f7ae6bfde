// The client's settings: the credential pair and recognition settings, and
// the service host, CA bundle and proxy that the transport uses.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "OmbrelDictraApi.h"
#include "console.h"

namespace {

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A dotted host name (or IPv4 literal) with an optional ":port": nothing that
// could change the URL's path or user part, or split the Host header.
bool is_plain_host(const std::string& value) {
    const std::size_t colon = value.find(':');
    const std::string name = value.substr(0, colon);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const std::size_t len = i - label_start;
            if (len == 0 || len > 63 || name[label_start] == '-' || name[i - 1] == '-') return false;
            label_start = i + 1;
        } else if (!is_label_char(name[i])) {
            return false;
        }
    }
    if (colon == std::string::npos) return true;
    const std::string port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number >= 1 && number <= 65535;
}

bool is_readable_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// Every refusal: its message on standard output, then false.
bool refuse(const char* message) {
    ombrel_dictra::internal::say(message);
    return false;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_proxy_url(const std::string& url) {
    for (char c : url) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    for (const char* scheme : {"http://", "https://", "socks5://", "socks5h://"}) {
        const std::size_t len = std::char_traits<char>::length(scheme);
        if (starts_with(url, scheme)) return url.size() > len;
    }
    return false;
}

}  // namespace

#ifndef OMBREL_DICTRA_DEFAULT_HOST
#define OMBREL_DICTRA_DEFAULT_HOST "dictra.ombrelapi.com"
#endif

std::string OmbrelDictraApi::default_host() { return OMBREL_DICTRA_DEFAULT_HOST; }

bool OmbrelDictraApi::SetOmbrelConfig(const std::string& SecretId, const std::string& SecretKey,
                                      const std::string& EngSerViceType, const std::string& SourceType,
                                      const std::string& VoiceFormat) {
    // Each value is stored as soon as it passes: a refusal leaves the fields
    // before it updated and the rest as they were.
    if (SecretId.empty()) return refuse("SecretId cannot empty!");
    qconfig.SecretId = SecretId;
    if (SecretKey.empty()) return refuse("SecretKey cannot empty!");
    qconfig.SecretKey = SecretKey;
    if (EngSerViceType != "8k" && EngSerViceType != "16k") return refuse("EngSerViceType must be 8k or 16k!");
    qconfig.EngSerViceType = EngSerViceType;
    if (SourceType != "0" && SourceType != "1") return refuse("SourceType must be 0 or 1!");
    qconfig.SourceType = SourceType;
    if (VoiceFormat != "mp3" && VoiceFormat != "wav") return refuse("VoiceFormat must be mp3 or wav!");
    qconfig.VoiceFormat = VoiceFormat;
    return true;
}

bool OmbrelDictraApi::SetServiceHost(const std::string& host) {
    if (!is_plain_host(host)) return refuse("the service host must be a host name with an optional :port!\n");
    host_ = host;
    return true;
}

bool OmbrelDictraApi::SetCaBundle(const std::string& path) {
    if (!path.empty() && !is_readable_regular_file(path))
        return refuse("the CA bundle must be a readable regular file!\n");
    ca_bundle_ = path;
    return true;
}

bool OmbrelDictraApi::SetProxy(const std::string& proxy_url) {
    if (!proxy_url.empty() && !is_proxy_url(proxy_url))
        return refuse("the proxy must be an http, https or socks5 URL!\n");
    proxy_ = proxy_url;
    return true;
}
