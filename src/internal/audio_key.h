// The per-request audio key.
#pragma once

namespace ombrel_dictra {
namespace internal {

// Writes len random characters from A-Z, a-z, 0-9 and a NUL to str (len + 1
// bytes). Draws come from OpenSSL's generator, so it is thread-safe and never
// touches rand()/srand(). Returns str, or nullptr when no randomness could be
// had (str then holds only a NUL).
char* rand_str(char* str, int len);

}  // namespace internal
}  // namespace ombrel_dictra
