// Digests of test data by OpenSSL's EVP interface, as lower-case hex: an
// oracle independent of the digests the code under test computes itself.
#pragma once

#include <string>

namespace ombrel_test {

std::string sha1_hex(const std::string& bytes);
// As the test server reports the recordings it decoded.
std::string sha256_hex(const std::string& bytes);

}  // namespace ombrel_test
