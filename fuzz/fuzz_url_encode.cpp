// urlEncode against outside bytes: the output uses only letters, digits,
// "-._~" and "%XY" with upper-case hex, escapes exactly the other bytes, and
// form-decoding it gives the input back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "encrypt.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string encoded = urlEncode(input);

    FUZZ_CHECK(ombrel_fuzz::is_canonical_percent_encoding(encoded));
    std::size_t escaped = 0;
    for (unsigned char c : input) escaped += ombrel_fuzz::is_unreserved(c) ? 0 : 1;
    FUZZ_CHECK(encoded.size() == size + 2 * escaped);

    std::string decoded;
    FUZZ_CHECK(ombrel_fuzz::form_decode(encoded, decoded));
    FUZZ_CHECK(decoded == input);
    return 0;
}
