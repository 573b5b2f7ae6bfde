// The body reader: Content-Length and chunked bodies (RFC 9112 section 7.1,
// whose example "Wikipedia" body is one of the cases), what follows a body
// left for the next request, the bounds (the limit, a 4 KiB chunk-size line,
// 64 KiB of trailer fields), and that the body's buffer is written only as
// far as the caller made room.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "body_decoder.h"

namespace {

using dictra_local::BodyDecoder;
using dictra_local::BodyFraming;
using dictra_local::BodyStep;

// Only the chunked flag is set; the length keeps whatever BodyFraming gives it by default, as
// chunked keeps its default in length() below.
BodyFraming chunked() {
    BodyFraming f;
    f.chunked = true;
    return f;
}

BodyFraming length(std::uint64_t n) {
    BodyFraming f;
    f.length = n;
    return f;
}

// One body fed whole to a fresh decoder. The expected body also matters for refusals: it holds
// what was written before the fault was met.
struct BodyCase {
    const char* name;
    BodyFraming framing;
    std::string input;
    BodyStep step;
    std::string body;
    std::size_t used;  // Complete only
};

TEST(BodyDecoder, ReadsBodiesAndTheirBounds) {
    // The third chunk is E, 14 bytes: " in" (3), two CRLFs (4) and "chunks." (7). Its CRLFs are
    // data, so a decoder that looked for line ends inside a chunk would cut it short.
    const std::string wiki = "4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n";
    const std::string long_line = "1;" + std::string(5000, 'x') + "\r\na\r\n0\r\n\r\n";
    // Each trailer line is 11 + 1000 + 2 = 1013 bytes, so the loop stops just past 70 KiB, clear
    // of the 64 KiB bound.
    std::string many_trailers = "1\r\na\r\n0\r\n";
    while (many_trailers.size() < 70 * 1024) many_trailers += "X-Trailer: " + std::string(1000, 't') + "\r\n";
    many_trailers += "\r\n";
    // The limit is 100 bytes in all cases. Chunk sizes are hex: 65 is 101, one over; 32 and 33 are
    // 50 and 51, each allowed but 101 together, so the first chunk is written and the second
    // refused on its size line.
    const BodyCase cases[] = {
        {"length, then the next request", length(5), "helloGET /", BodyStep::Complete, "hello", 5},
        {"length not all there", length(8), "hello", BodyStep::NeedMore, "hello", 0},
        {"length over the limit", length(101), "x", BodyStep::TooLarge, "", 0},
        {"empty length", length(0), "GET", BodyStep::Complete, "", 0},
        {"RFC 9112 example", chunked(), wiki + "POST", BodyStep::Complete, "Wikipedia in\r\n\r\nchunks.", wiki.size()},
        {"extensions, spaces, bare LF, upper hex", chunked(), "A ;name=v\nabcdefghij\n0\n\n", BodyStep::Complete,
         "abcdefghij", 24},
        {"trailer fields", chunked(), "1\r\na\r\n0\r\nX-Sum: 1\r\n\r\n", BodyStep::Complete, "a", 21},
        {"half a chunk", chunked(), "5\r\nab", BodyStep::NeedMore, "ab", 0},
        {"data without its line end", chunked(), "1\r\nab\r\n", BodyStep::Broken, "a", 0},
        {"size not hex", chunked(), "g\r\n", BodyStep::Broken, "", 0},
        {"size of sixteen digits", chunked(), "0000000000000001\r\na\r\n", BodyStep::Broken, "", 0},
        {"negative size", chunked(), "-1\r\n", BodyStep::Broken, "", 0},
        {"chunk-size line over 4 KiB", chunked(), long_line, BodyStep::Broken, "", 0},
        {"chunk over the limit", chunked(), "65\r\n", BodyStep::TooLarge, "", 0},
        {"chunks together over the limit", chunked(), "32\r\n" + std::string(50, 'a') + "\r\n33\r\n",
         BodyStep::TooLarge, std::string(50, 'a'), 0},
        {"trailer fields over 64 KiB", chunked(), many_trailers, BodyStep::Broken, "a", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyDecoder decoder(c.framing, 100);
        std::string body;
        std::size_t used = 0;
        // SIZE_MAX as the room means NeedRoom cannot come up here; the next test covers it.
        EXPECT_EQ(decoder.feed(c.input, SIZE_MAX, &body, &used), c.step);
        EXPECT_EQ(body, c.body);
        if (c.step == BodyStep::Complete) {
            EXPECT_EQ(used, c.used);
        } else if (c.step == BodyStep::NeedMore) {
            // NeedMore must have taken the whole input, so the caller passes only new bytes next
            // time.
            EXPECT_EQ(used, c.input.size());
        }
    }
}

TEST(BodyDecoder, WritesOnlyWhereTheCallerMadeRoom) {
    BodyDecoder decoder(chunked(), 100);
    const std::string input = "A\r\n0123456789\r\n0\r\n\r\n";
    std::string body;
    std::size_t used = 0;
    ASSERT_EQ(decoder.feed(input, 4, &body, &used), BodyStep::NeedRoom);
    EXPECT_EQ(body, "0123");
    // The size line "A", CR, LF is 3 bytes and 4 data bytes fit the room, so 7 are used; the
    // caller resumes at that offset.
    EXPECT_EQ(used, 7u);
    std::size_t more = 0;
    ASSERT_EQ(decoder.feed(std::string_view(input).substr(used), 100, &body, &more), BodyStep::Complete);
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(used + more, input.size());
}

TEST(BodyDecoder, ReadsTheSameAByteAtATime) {
    const std::string input = "3;x\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n";
    BodyDecoder decoder(chunked(), 100);
    std::string body;
    BodyStep last = BodyStep::NeedMore;
    for (std::size_t i = 0; i < input.size() && last == BodyStep::NeedMore; ++i) {
        std::size_t used = 0;
        // The room counts for this call alone: one byte each time still builds a body of five.
        last = decoder.feed(std::string_view(input).substr(i, 1), 1, &body, &used);
        if (last == BodyStep::Complete) {
            // Completing earlier would leave the end of the trailer to be read as the next
            // request.
            EXPECT_EQ(i, input.size() - 1);
        }
    }
    EXPECT_EQ(last, BodyStep::Complete);
    EXPECT_EQ(body, "abcde");
}

}  // namespace
