// Hexadecimal text of bytes and back, for vectors and failure messages.
#pragma once

#include <cstddef>
#include <string>

namespace ombrel_test {

// Lower-case hex of n bytes.
std::string to_hex(const unsigned char* bytes, std::size_t n);
std::string to_hex(const std::string& bytes);
// The bytes of hex text in either case; an odd length or a non-hex digit is
// a test failure.
std::string from_hex(const std::string& hex);

}  // namespace ombrel_test
