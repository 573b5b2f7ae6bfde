// The request-head reader: what it accepts and how it is framed (RFC 9112),
// the bounds a client cannot push it past (8 KiB request line, 64 KiB of
// header fields), and that a head arriving a byte at a time reads the same
// as one arriving at once, refusals included.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_head.h"

namespace {

using dictra_local::HeadParse;
using dictra_local::HeadScanner;
using dictra_local::HeadState;
using dictra_local::kMaxHeaderBytes;
using dictra_local::kMaxRequestLine;

// Feeds one scanner a buffer that grows by a byte per call. Each scan gets the head from its
// start, not just the new byte, and the scanner keeps its place between calls, so one scanner must
// serve one head. Stops at the first Complete or Refused; text that runs out gives the last
// Incomplete result.
HeadParse byte_by_byte(const std::string& text) {
    HeadScanner scanner;
    std::string buffer;
    HeadParse last;
    for (char c : text) {
        buffer += c;
        last = scanner.scan(buffer);
        if (last.state != HeadState::Incomplete) return last;
    }
    return last;
}

// One head, read whole and, if short enough, byte by byte. The texts of the Complete cases end
// with the head, so the length expected is that of the text.
struct HeadCase {
    const char* name;
    std::string text;
    HeadState state;
    int status;  // Refused only
};

TEST(HttpHead, AcceptsAndRefusesHeads) {
    // "GET /" is 5 bytes and " HTTP/1.1" is 9, hence the 14: the line is exactly at its bound,
    // line end not counted.
    const std::string request_line_max = "GET /" + std::string(kMaxRequestLine - 14, 'a') + " HTTP/1.1";
    ASSERT_EQ(request_line_max.size(), kMaxRequestLine);
    // "X: " is 3 bytes, its CRLF 2 and the blank line's CRLF 2, hence the 7. Unlike the request
    // line's bound, this one counts line ends, the final blank line's included.
    const std::string field_max = "X: " + std::string(kMaxHeaderBytes - 7, 'v') + "\r\n";  // + final CRLF
    ASSERT_EQ(field_max.size() + 2, kMaxHeaderBytes);
    // The cases over a bound pass it narrowly: 13 in place of 14 makes the request line one byte
    // too long, and "Y: 1" with its CRLF puts the fields 6 bytes over. The "no end yet" cases must
    // be refused without a line end to measure to.
    const HeadCase cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadState::Complete, 0},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", HeadState::Complete, 0},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadState::Complete, 0},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", HeadState::Complete, 0},
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: a\r\n", HeadState::Incomplete, 0},
        {"request line at its bound", request_line_max + "\r\n\r\n", HeadState::Complete, 0},
        {"request line over it", "GET /" + std::string(kMaxRequestLine - 13, 'a') + " HTTP/1.1\r\n\r\n",
         HeadState::Refused, 414},
        {"request line over it, no end yet", "GET /" + std::string(kMaxRequestLine + 10, 'a'), HeadState::Refused, 414},
        {"header fields at their bound", "GET / HTTP/1.1\r\n" + field_max + "\r\n", HeadState::Complete, 0},
        {"header fields over it", "GET / HTTP/1.1\r\nY: 1\r\n" + field_max + "\r\n", HeadState::Refused, 431},
        {"header fields over it, no end yet", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'v'),
         HeadState::Refused, 431},
        {"folded field", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadState::Refused, 400},
        {"field without colon", "GET / HTTP/1.1\r\nA b\r\n\r\n", HeadState::Refused, 400},
        {"space before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", HeadState::Refused, 400},
        {"control byte in a value", std::string("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"), HeadState::Refused, 400},
        {"two spaces in the request line", "GET  / HTTP/1.1\r\n\r\n", HeadState::Refused, 400},
        {"no version", "GET /\r\n\r\n", HeadState::Refused, 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", HeadState::Refused, 505},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HeadState::Refused, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadParse whole = dictra_local::parse_request_head(c.text);
        EXPECT_EQ(whole.state, c.state);
        if (c.state == HeadState::Refused) {
            EXPECT_EQ(whole.status, c.status) << whole.message;
        }
        // The length runs through the blank line and includes any empty lines before the request
        // line, so the body starts at that offset.
        if (c.state == HeadState::Complete) {
            EXPECT_EQ(whole.length, c.text.size());
        }
        // The cases near the 64 KiB header bound are read only whole; those at the 8 KiB
        // request-line bound are short enough for both. Length is compared for refusals too, so it
        // must not depend on how many bytes had arrived when the head was refused.
        if (c.text.size() < 20000) {
            const HeadParse split = byte_by_byte(c.text);
            EXPECT_EQ(split.state, whole.state);
            EXPECT_EQ(split.status, whole.status);
            EXPECT_EQ(split.length, whole.length);
        }
    }
}

TEST(HttpHead, RefusesAnOverlongLineAsSoonAsItPassesTheBound) {
    // Without a line end in sight the reader must not wait for one.
    HeadScanner scanner;
    std::string buffer = "GET /";
    // kMaxRequestLine + 1 bytes with no LF must still be Incomplete: a line at its bound may have
    // its CR there and the LF still to come. The loop leaves the buffer one byte longer, at
    // kMaxRequestLine + 2, where no permitted line is left and the scan must answer 414.
    while (buffer.size() <= kMaxRequestLine + 1) {
        ASSERT_EQ(scanner.scan(buffer).state, HeadState::Incomplete) << buffer.size();
        buffer += 'a';
    }
    EXPECT_EQ(scanner.scan(buffer).status, 414);
    EXPECT_LE(buffer.size(), kMaxRequestLine + 3);
}

TEST(HttpHead, ParsesTheParts) {
    const std::string text =
        "POST /media/a%20b?x=1 HTTP/1.1\r\nHost:  localhost:1 \r\nX-Two: 1\r\nx-two: 2\r\n\r\nBODY";
    const HeadParse p = dictra_local::parse_request_head(text);
    ASSERT_EQ(p.state, HeadState::Complete);
    EXPECT_EQ(p.head.method, "POST");
    EXPECT_EQ(p.head.target, "/media/a%20b?x=1");
    // Spaces on both sides of the value are dropped, and names match in any case.
    EXPECT_EQ(p.head.values("host"), std::vector<std::string>{"localhost:1"});
    // Repeated fields stay separate values in the order they came, which lets body_framing compare
    // several Content-Length fields.
    EXPECT_EQ(p.head.values("X-TWO"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(p.length, text.size() - 4);  // the body is not part of the head
    // The target stays as sent; decoded_path drops the query and then undoes the percent escapes.
    // A cut-off or non-hex escape gives no path at all instead of passing through as text.
    EXPECT_EQ(dictra_local::decoded_path(p.head.target), std::optional<std::string>("/media/a b"));
    EXPECT_EQ(dictra_local::decoded_path("/a%2"), std::nullopt);
    EXPECT_EQ(dictra_local::decoded_path("/a%zz"), std::nullopt);
}

// The chunked flag and length are compared only when status is 0; for a refusal they are
// placeholders.
struct FramingCase {
    const char* name;
    const char* fields;
    bool chunked;
    std::uint64_t length;
    int status;
};

TEST(HttpHead, FramesTheBody) {
    // Repeated lengths pass only if they all agree, whether in separate fields or in one
    // comma-separated list: 12 and "12, 12" give 12. A length beside chunked is refused outright,
    // as the two would put the body's end in different places.
    const FramingCase cases[] = {
        {"no body", "", false, 0, 0},
        {"length", "Content-Length: 12\r\n", false, 12, 0},
        {"same length twice", "Content-Length: 12\r\nContent-Length: 12, 12\r\n", false, 12, 0},
        {"lengths that differ", "Content-Length: 12\r\nContent-Length: 13\r\n", false, 0, 400},
        {"length not a number", "Content-Length: 0x10\r\n", false, 0, 400},
        {"length signed", "Content-Length: +5\r\n", false, 0, 400},
        {"length empty", "Content-Length: \r\n", false, 0, 400},
        {"chunked", "Transfer-Encoding: chunked\r\n", true, 0, 0},
        {"chunked in any case", "Transfer-Encoding: Chunked\r\n", true, 0, 0},
        {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false, 0, 400},
        {"another coding", "Transfer-Encoding: gzip, chunked\r\n", false, 0, 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The head must parse even where the framing is bad: parse_request_head checks only the
        // syntax of the fields, and body_framing judges what they mean.
        const HeadParse p = dictra_local::parse_request_head(std::string("POST / HTTP/1.1\r\n") + c.fields + "\r\n");
        ASSERT_EQ(p.state, HeadState::Complete);
        const auto f = dictra_local::body_framing(p.head);
        EXPECT_EQ(f.status, c.status) << f.message;
        if (c.status == 0) {
            EXPECT_EQ(f.chunked, c.chunked);
            EXPECT_EQ(f.length, c.length);
        }
    }
    const HeadParse old = dictra_local::parse_request_head("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(dictra_local::body_framing(old.head).status, 501);  // HTTP/1.0 has no chunked coding
}

TEST(HttpHead, KeepAliveFollowsTheVersionAndConnection) {
    // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes unless told to keep
    // it. The "TE, Close" case needs Connection read as a list, with its options matched in any
    // case.
    const struct {
        const char* head;
        bool keep;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(dictra_local::wants_keep_alive(dictra_local::parse_request_head(c.head).head), c.keep);
    }
}

}  // namespace
