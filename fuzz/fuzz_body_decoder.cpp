// The local service's body reader (BodyDecoder) against outside bytes, as a
// connection feeds it: in pieces of any size, with the body's buffer made
// room for a little at a time. Whatever the pieces and the room, it must
// come to the verdict, the body bytes and the count of input taken that it
// reaches on the whole input with unbounded room. A body never passes its
// limit; a Content-Length body is the input's prefix of that length; a
// chunked body, re-encoded as one chunk, decodes back to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "body_decoder.h"
#include "fuzz_check.h"

namespace {

using dictra_local::BodyDecoder;
using dictra_local::BodyFraming;
using dictra_local::BodyStep;

struct Outcome {
    BodyStep step = BodyStep::NeedMore;
    std::string body;
    std::size_t used = 0;
};

// Feeds input in pieces of piece bytes with room bytes of space each time
// (0: unbounded), as the connection does: what a call left untaken is
// offered again with the next piece.
Outcome decode(const BodyFraming& framing, std::size_t limit, std::string_view input, std::size_t piece,
               std::size_t room) {
    BodyDecoder decoder(framing, limit);
    Outcome out;
    std::string pending;
    std::size_t offered = 0;
    for (;;) {
        if (pending.empty() && offered < input.size()) {
            const std::size_t n = std::min(piece, input.size() - offered);
            pending.assign(input.substr(offered, n));
            offered += n;
        }
        std::size_t used = 0;
        const std::size_t space = room == 0 ? SIZE_MAX : room;
        out.step = decoder.feed(pending, space, &out.body, &used);
        FUZZ_CHECK(used <= pending.size());
        FUZZ_CHECK(decoder.decoded() == out.body.size());
        out.used += used;
        pending.erase(0, used);
        if (out.step == BodyStep::NeedRoom) continue;  // the caller makes more room
        if (out.step != BodyStep::NeedMore) break;
        FUZZ_CHECK(pending.empty());
        if (offered == input.size()) break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    BodyFraming framing;
    framing.chunked = fdp.ConsumeBool();
    framing.length = fdp.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
    const std::size_t limit = fdp.ConsumeIntegralInRange<std::size_t>(0, 4096);
    const std::size_t piece = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::size_t room = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string input = fdp.ConsumeRemainingBytesAsString();

    const Outcome whole = decode(framing, limit, input, input.size() + 1, 0);
    const Outcome pieces = decode(framing, limit, input, piece, room);
    FUZZ_CHECK(whole.step == pieces.step);
    FUZZ_CHECK(whole.body == pieces.body);
    FUZZ_CHECK(whole.used == pieces.used);
    FUZZ_CHECK(whole.step != BodyStep::NeedRoom);
    FUZZ_CHECK(whole.body.size() <= limit);
    if (whole.step == BodyStep::Complete) FUZZ_CHECK(whole.used <= input.size());

    if (!framing.chunked) {
        if (framing.length > limit) {
            FUZZ_CHECK(whole.step == BodyStep::TooLarge && whole.body.empty());
        } else if (input.size() >= framing.length) {
            FUZZ_CHECK(whole.step == BodyStep::Complete && whole.used == framing.length);
            FUZZ_CHECK(whole.body == input.substr(0, framing.length));
        } else {
            FUZZ_CHECK(whole.step == BodyStep::NeedMore && whole.body == input);
        }
        return 0;
    }
    if (whole.step == BodyStep::Complete && !whole.body.empty()) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", whole.body.size());
        const std::string again = std::string(size_line) + whole.body + "\r\n0\r\n\r\n";
        const Outcome back = decode(framing, limit, again, again.size(), 0);
        FUZZ_CHECK(back.step == BodyStep::Complete && back.body == whole.body && back.used == again.size());
    }
    return 0;
}
