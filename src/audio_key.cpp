// The per-request audio key: random letters and digits from OpenSSL's
// generator, which is seeded by OpenSSL and safe to use from any thread.
#include <openssl/rand.h>

#include "internal/audio_key.h"

namespace ombrel_dictra {
namespace internal {

namespace {

// Unbiased draws below a bound from a buffer of random bytes, refilled as
// needed: bytes at or above the largest multiple of the bound are skipped.
class RandomDraws {
public:
    bool below(unsigned bound, unsigned& value) {
        const unsigned limit = 256 - 256 % bound;
        for (;;) {
            if (next_ == sizeof bytes_) {
                if (RAND_bytes(bytes_, sizeof bytes_) != 1) return false;
                next_ = 0;
            }
            const unsigned byte = bytes_[next_++];
            if (byte < limit) {
                value = byte % bound;
                return true;
            }
        }
    }

private:
    unsigned char bytes_[64] = {};
    std::size_t next_ = sizeof bytes_;
};

}  // namespace

char* rand_str(char* str, int len) {
    if (str == nullptr) return nullptr;
    RandomDraws draws;
    for (int i = 0; i < len; ++i) {
        unsigned kind = 0, pick = 0;
        if (!draws.below(3, kind)) {
            str[0] = '\0';
            return nullptr;
        }
        // 1: upper-case letter, 2: lower-case letter, otherwise a digit.
        if (!draws.below(kind == 0 ? 10 : 26, pick)) {
            str[0] = '\0';
            return nullptr;
        }
        str[i] = static_cast<char>(kind == 1 ? 'A' + pick : kind == 2 ? 'a' + pick : '0' + pick);
    }
    str[len < 0 ? 0 : len] = '\0';
    return str;
}

MaybeFailure draw_audio_key(char (&key)[kAudioKeyLength + 1]) {
    if (rand_str(key, kAudioKeyLength) != nullptr) return std::nullopt;
    return make_failure(OmbrelDictraStatus::InternalError, "the audio key cannot be drawn!",
                        "the random generator gave no bytes");
}

}  // namespace internal
}  // namespace ombrel_dictra
