// The client's settings: the credential pair and recognition settings, and
// the service host, CA bundle and proxy that the transport uses.
#include <arpa/inet.h>

#include "client_impl.h"
#include "ombrel_files/regular_file.h"

namespace {

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_port(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned long number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number >= 1 && number <= 65535;
}

// "[address]" or "[address]:port" with an IPv6 address that inet_pton reads
// (no zone index: a "%" would need encoding in the URL).
bool is_bracketed_ipv6(const std::string& value) {
    const std::size_t close = value.find(']');
    if (value.empty() || value[0] != '[' || close == std::string::npos) return false;
    const std::string address = value.substr(1, close - 1);
    if (address.empty()) return false;
    unsigned char bytes[16];
    const int parsed = ::inet_pton(AF_INET6, address.c_str(), bytes);
    if (parsed != 1) return false;
    const std::string rest = value.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && is_port(rest.substr(1)));
}

// A dotted host name (or IPv4 literal) with an optional ":port": nothing that
// could change the URL's path or user part, or split the Host header.
bool is_plain_host(const std::string& value) {
    if (is_bracketed_ipv6(value)) return true;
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
    return colon == std::string::npos || is_port(value.substr(colon + 1));
}

bool is_readable_regular_file(const std::string& path) { return ombrel_dictra::files::open_regular_file(path).ok(); }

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

namespace {

bool non_empty(const std::string& v) { return !v.empty(); }
bool engine_type(const std::string& v) { return v == "8k" || v == "16k"; }
bool source_type(const std::string& v) { return v == "0" || v == "1"; }
bool voice_format(const std::string& v) { return v == "mp3" || v == "wav"; }

// The five fields in the order they are checked, each with its refusal.
struct FieldRule {
    std::string OmbrelDictraConfig::*field;
    bool (*accepts)(const std::string&);
    const char* refusal;
};
const FieldRule kFieldRules[] = {
    {&OmbrelDictraConfig::SecretId, non_empty, "SecretId cannot empty!"},
    {&OmbrelDictraConfig::SecretKey, non_empty, "SecretKey cannot empty!"},
    {&OmbrelDictraConfig::EngSerViceType, engine_type, "EngSerViceType must be 8k or 16k!"},
    {&OmbrelDictraConfig::SourceType, source_type, "SourceType must be 0 or 1!"},
    {&OmbrelDictraConfig::VoiceFormat, voice_format, "VoiceFormat must be mp3 or wav!"},
};

}  // namespace

using ombrel_dictra::internal::LineEnd;

const char* config_refusal(const OmbrelDictraConfig& config) {
    for (const FieldRule& rule : kFieldRules)
        if (!rule.accepts(config.*rule.field)) return rule.refusal;
    return nullptr;
}

bool OmbrelDictraApi::SetOmbrelConfig(const std::string& SecretId, const std::string& SecretKey,
                                      const std::string& EngSerViceType, const std::string& SourceType,
                                      const std::string& VoiceFormat) {
    // Each value is stored as soon as it passes: a refusal leaves the fields
    // before it updated and the rest as they were.
    const std::string* values[] = {&SecretId, &SecretKey, &EngSerViceType, &SourceType, &VoiceFormat};
    for (std::size_t i = 0; i < 5; ++i) {
        if (!kFieldRules[i].accepts(*values[i])) return impl_->refuse(kFieldRules[i].refusal, LineEnd::None);
        qconfig.*kFieldRules[i].field = *values[i];
    }
    return true;
}

bool OmbrelDictraApi::SetServiceHost(const std::string& host) {
    if (!is_plain_host(host))
        return impl_->refuse("the service host must be a host name with an optional :port!", LineEnd::Break);
    impl_->host = host;
    return true;
}

bool OmbrelDictraApi::SetCaBundle(const std::string& path) {
    if (!path.empty() && !is_readable_regular_file(path))
        return impl_->refuse("the CA bundle must be a readable regular file!", LineEnd::Break);
    impl_->ca_bundle = path;
    return true;
}

bool OmbrelDictraApi::SetProxy(const std::string& proxy_url) {
    if (!proxy_url.empty() && !is_proxy_url(proxy_url))
        return impl_->refuse("the proxy must be an http, https or socks5 URL!", LineEnd::Break);
    impl_->proxy = proxy_url;
    return true;
}

const std::string& OmbrelDictraApi::ServiceHost() const { return impl_->host; }
const std::string& OmbrelDictraApi::CaBundle() const { return impl_->ca_bundle; }
const std::string& OmbrelDictraApi::Proxy() const { return impl_->proxy; }
