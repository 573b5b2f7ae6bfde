// The per-request audio key.
#pragma once

#include "internal/failure.h"

namespace ombrel_dictra {
namespace internal {

// Writes len random characters from A-Z, a-z, 0-9 and a NUL to str (len + 1
// bytes). Draws come from OpenSSL's generator, so it is thread-safe and never
// touches rand()/srand(). Returns str, or nullptr when no randomness could be
// had (str then holds only a NUL).
char* rand_str(char* str, int len);

// A request's audio key: rand_str's letters and digits, NUL-ended.
constexpr int kAudioKeyLength = 16;
// Draws one into key; "the audio key cannot be drawn!" (InternalError) when
// no randomness could be had.
MaybeFailure draw_audio_key(char (&key)[kAudioKeyLength + 1]);

}  // namespace internal
}  // namespace ombrel_dictra
