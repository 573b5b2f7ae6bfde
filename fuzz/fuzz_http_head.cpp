// The local service's request-head scanner (HeadScanner) against outside
// bytes. The scanner is fed the input in pieces, as a connection delivers
// it, and must come to exactly the verdict it reaches on the whole input at
// once: same state, head length, status and parsed head. A complete head
// lies within the input and the limits; a refusal is one of the statuses the
// service sends, with a printable one-sentence message, and comes no later
// than a limit allows. Framing, keep-alive and path decoding of a parsed
// head never fail.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http_head.h"

namespace {

using dictra_local::HeadParse;
using dictra_local::HeadScanner;
using dictra_local::HeadState;

// A refusal's message is one line: it may quote a client's bytes (the
// answer's JSON replaces what is not UTF-8), but never splits a log line.
bool one_line(const std::string& text) { return !text.empty() && text.find_first_of("\r\n") == std::string::npos; }

bool same(const HeadParse& a, const HeadParse& b) {
    if (a.state != b.state) return false;
    if (a.state == HeadState::Refused) return a.status == b.status;
    if (a.state == HeadState::Incomplete) return true;
    return a.length == b.length && a.head.method == b.head.method && a.head.target == b.head.target &&
           a.head.minor_version == b.head.minor_version && a.head.headers == b.head.headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const std::size_t piece = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string input = fdp.ConsumeRemainingBytesAsString();

    const HeadParse whole = dictra_local::parse_request_head(input);

    // The same bytes arriving piece by piece: the buffer only grows.
    HeadScanner scanner;
    HeadParse step;
    for (std::size_t end = 0; end < input.size();) {
        end = std::min(input.size(), end + piece);
        step = scanner.scan(std::string_view(input.data(), end));
        if (step.state != HeadState::Incomplete) break;
    }
    if (input.empty()) step = scanner.scan(std::string_view());
    FUZZ_CHECK(same(whole, step));

    const std::size_t limit = dictra_local::kMaxRequestLine + dictra_local::kMaxHeaderBytes;
    switch (whole.state) {
        case HeadState::Complete: {
            FUZZ_CHECK(whole.length > 0 && whole.length <= input.size());
            FUZZ_CHECK(!whole.head.method.empty() && !whole.head.target.empty());
            const auto framing = dictra_local::body_framing(whole.head);
            FUZZ_CHECK(framing.status == 0 || one_line(framing.message));
            (void)dictra_local::wants_keep_alive(whole.head);
            (void)dictra_local::decoded_path(whole.head.target);
            break;
        }
        case HeadState::Refused:
            FUZZ_CHECK(whole.status == 400 || whole.status == 414 || whole.status == 431 || whole.status == 505);
            FUZZ_CHECK(one_line(whole.message));
            break;
        case HeadState::Incomplete: {
            // Past the limits the scanner must have decided; the empty lines
            // before the request line are skipped and do not count.
            const std::size_t start = input.find_first_not_of("\r\n");
            if (start != std::string::npos) FUZZ_CHECK(input.size() - start <= limit + 16);
            break;
        }
    }
    return 0;
}
