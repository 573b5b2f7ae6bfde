/*
 * Finds the end of an HTTP/1.x request head in a growing buffer and parses it strictly, then
 * answers questions about the parsed fields. The scanner keeps offsets between calls, so a buffer
 * that gains bytes is not searched again from its start; once the blank line arrives, the whole
 * head is parsed in one go. A malformed or oversized head comes back as a status and message
 * instead of an exception. The framing, keep-alive and path helpers then work on the parsed head,
 * sharing one case-insensitive field lookup and one comma-list splitter.
 */
#include "http_head.h"

#include <algorithm>
#include <cctype>

namespace dictra_local {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7f can be.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first: std::equal is given no end for b and would read past a shorter
    // one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view strip_cr(std::string_view line) {
    // Takes off one CR at most, so lines ending in a bare LF are accepted too, while a second CR
    // stays in the line and fails the later byte checks.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

HeadParse refuse(int status, std::string message) {
    HeadParse p;
    p.state = HeadState::Refused;
    p.status = status;
    p.message = std::move(message);
    return p;
}

// The comma-separated elements of every value of a field.
std::vector<std::string> list_elements(const RequestHead& head, std::string_view field) {
    std::vector<std::string> out;
    for (const auto& value : head.values(field)) {
        std::size_t start = 0;
        // The test is <= because the last element sets start to size + 1, which ends the loop.
        // Empty elements are dropped: "a,, b" gives "a" and "b".
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string::npos) comma = value.size();
            const std::string_view item = trim_ows(std::string_view(value).substr(start, comma - start));
            if (!item.empty()) out.emplace_back(item);
            start = comma + 1;
        }
    }
    return out;
}

// Parses a complete head: request line, then header lines up to the blank
// line (each without its line end).
HeadParse parse_complete(std::string_view request_line, std::string_view fields, std::size_t length) {
    HeadParse p;
    const std::size_t sp1 = request_line.find(' ');
    // With no first space, sp2 becomes npos as well, so the next test covers both cases. Exactly
    // two spaces may occur: "GET  / HTTP/1.1" has a third and is refused.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
        return refuse(400, "the request line is not \"METHOD TARGET HTTP/1.x\"");
    const std::string_view method = request_line.substr(0, sp1);
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(method)) return refuse(400, "the request line's method is not a token");
    if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
        }))
        return refuse(400, "the request target is empty or holds a byte that is not printable ASCII");
    // The length test comes first, which makes the fixed indexes 5, 6 and 7 valid. "HTTP/2.0"
    // passes this shape check and gets the 505 below, while "HTTP/1" gets a 400.
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[7])))
        return refuse(400, "the request line does not end in an HTTP version (HTTP/1.1)");
    if (version[5] != '1') return refuse(505, "this service speaks HTTP/1.1 only");
    p.head.method = std::string(method);
    p.head.target = std::string(target);
    p.head.minor_version = version[7] - '0';

    std::size_t start = 0;
    while (start < fields.size()) {
        std::size_t end = fields.find('\n', start);
        if (end == std::string_view::npos) end = fields.size();
        const std::string_view line = strip_cr(fields.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t')
            return refuse(400, "a header field is folded over several lines");
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return refuse(400, "a header line has no \":\"");
        const std::string_view name = line.substr(0, colon);
        // The name is not trimmed, so a space before the colon, as in "Host : a", is refused here.
        if (!is_token(name)) return refuse(400, "a header field's name is empty or not a token");
        const std::string_view value = trim_ows(line.substr(colon + 1));
        for (char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            // Tab and bytes from 0x80 up are let through; a CR inside the value is not.
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return refuse(400, "the header field \"" + std::string(name) + "\" holds a control byte");
        }
        p.head.headers.emplace_back(std::string(name), std::string(value));
    }
    p.state = HeadState::Complete;
    p.length = length;
    return p;
}

}  // namespace

// A repeated field gives one entry per header line, in the order received.
std::vector<std::string> RequestHead::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) out.push_back(v);
    return out;
}

bool RequestHead::has_token(std::string_view field, std::string_view token) const {
    const auto items = list_elements(*this, field);
    return std::any_of(items.begin(), items.end(), [&](const std::string& item) { return iequals(item, token); });
}

// Each call must pass the same buffer with bytes only appended, since the stored offsets count
// from its start. After a complete or refused head the scanner is spent: the next request needs a
// new one, as HttpConnection does on entering its head phase.
HeadParse HeadScanner::scan(std::string_view buffer) {
    for (; pos_ < buffer.size(); ++pos_) {
        if (buffer[pos_] != '\n') continue;
        const std::string_view line = strip_cr(buffer.substr(line_start_, pos_ - line_start_));
        if (!in_headers_) {
            if (line.empty()) {
                // Empty lines before a request (left over after a body) are
                // skipped, but not without end.
                if (pos_ + 1 > kMaxRequestLine) return refuse(400, "the request starts with too many empty lines");
                line_start_ = pos_ + 1;
                continue;
            }
            if (line.size() > kMaxRequestLine)
                return refuse(414, "the request line is longer than the " + std::to_string(kMaxRequestLine) +
                                       " bytes this service reads");
            in_headers_ = true;
            request_line_start_ = line_start_;
            headers_start_ = pos_ + 1;
            line_start_ = pos_ + 1;
            continue;
        }
        // Leaving the loop here leads to the 431 below, because the buffer reaches at least to
        // pos_ + 1 and so exceeds the same limit.
        if (pos_ + 1 - headers_start_ > kMaxHeaderBytes) break;
        if (line.empty()) {
            // The line end is certain to be found, since headers_start_ was set just past it. For
            // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the fields start at 16, the blank line at 25,
            // and the reported length is 27; it also counts empty lines skipped before the
            // request, so the caller can erase that many bytes.
            const std::size_t line_end = buffer.find('\n', request_line_start_);
            return parse_complete(strip_cr(buffer.substr(request_line_start_, line_end - request_line_start_)),
                                  buffer.substr(headers_start_, line_start_ - headers_start_), pos_ + 1);
        }
        line_start_ = pos_ + 1;
    }
    // The extra byte leaves room for the CR of a request line of exactly the maximum length whose
    // LF has not arrived yet.
    if (!in_headers_ && buffer.size() - line_start_ > kMaxRequestLine + 1)
        return refuse(414, "the request line is longer than the " + std::to_string(kMaxRequestLine) +
                               " bytes this service reads");
    if (in_headers_ && buffer.size() - headers_start_ > kMaxHeaderBytes)
        return refuse(431, "the request's header fields are larger than the " + std::to_string(kMaxHeaderBytes) +
                               " bytes this service reads");
    return HeadParse{};
}

HeadParse parse_request_head(std::string_view buffer) { return HeadScanner().scan(buffer); }

// A status of 0 means the framing can be used; begin_request refuses the request on any other
// value.
BodyFraming body_framing(const RequestHead& head) {
    BodyFraming f;
    const auto codings = list_elements(head, "Transfer-Encoding");
    const auto lengths = head.values("Content-Length");
    if (!codings.empty()) {
        // Both, or anything but plain chunked, is how requests get smuggled
        // past a proxy: refused.
        if (!lengths.empty()) {
            f.status = 400;
            f.message = "the request has both Transfer-Encoding and Content-Length";
        } else if (codings.size() != 1 || !iequals(codings.front(), "chunked") || head.minor_version == 0) {
            // This covers "gzip, chunked", which has two codings, and chunked sent with HTTP/1.0.
            f.status = 501;
            f.message = "the only transfer coding this service reads is \"chunked\" (HTTP/1.1)";
        } else {
            f.chunked = true;
        }
        return f;
    }
    std::optional<std::uint64_t> length;
    for (const auto& item : list_elements(head, "Content-Length")) {
        // Nineteen digits at most stay below 2^64 (about 1.8e19), so std::stoull can neither
        // overflow nor throw. Signs and inner spaces fail the digit test.
        if (item.size() > 19 || item.find_first_not_of("0123456789") != std::string::npos) {
            f.status = 400;
            f.message = "the Content-Length \"" + item.substr(0, 32) + "\" is not a decimal number of bytes";
            return f;
        }
        const std::uint64_t v = std::stoull(item);
        // Repeats of the same number are accepted: "5, 5" means 5, "5, 6" is refused.
        if (length && *length != v) {
            f.status = 400;
            f.message = "the request has several Content-Length values that differ";
            return f;
        }
        length = v;
    }
    // The header is there, but its value held nothing except blanks and commas.
    if (!lengths.empty() && !length) {
        f.status = 400;
        f.message = "the Content-Length header is empty";
        return f;
    }
    // Without either header the body is empty, and begin_request can treat it as already read.
    f.length = length.value_or(0);
    return f;
}

bool wants_keep_alive(const RequestHead& head) {
    // "close" wins even when "keep-alive" is listed too; HTTP/1.0 stays open only if it asks to.
    if (head.has_token("Connection", "close")) return false;
    return head.minor_version >= 1 || head.has_token("Connection", "keep-alive");
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // The length test guards the two reads after it: a trailing "%4" has 2 bytes left and
        // gives nullopt. A "+" is not turned into a space.
        if (s.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

std::optional<std::string> decoded_path(const std::string& target) {
    // The query is cut off before decoding, so an encoded question mark stays part of the path:
    // "/a%3Fb?c=1" gives "/a?b". Without a "?", find returns npos and the whole target is decoded.
    return percent_decode(std::string_view(target).substr(0, target.find('?')));
}

}  // namespace dictra_local
