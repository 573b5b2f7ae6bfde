// A fast fingerprint of a chunk's bytes, for the streamed body's check that
// the sending pass reads what the first pass saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrel_dictra {
namespace internal {

// A 64-bit fingerprint of one chunk, to tell whether the sending pass read
// the bytes the first pass signed. It guards against a file changed in
// between, not against an adversary (who could as well change the file
// before the first pass), so it need not be cryptographic; four independent
// multiply-rotate lanes run at memory speed.
class ContentDigest {
public:
    static std::uint64_t of(const unsigned char* p, std::size_t n) {
        std::uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
        std::uint64_t h = n;
        for (; n >= 32; p += 32, n -= 32) {
            for (int i = 0; i < 4; ++i) {
                std::uint64_t word;
                std::memcpy(&word, p + 8 * i, sizeof word);
                lanes[i] = round(lanes[i], word);
            }
        }
        for (std::uint64_t lane : lanes) h = mix(h ^ round(0, lane));
        for (std::size_t i = 0; i < n; ++i) h = mix(h ^ (p[i] * kPrime1));
        return h;
    }

private:
    static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

    static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
        return rotl(lane + word * kPrime2, 31) * kPrime1;
    }
    static std::uint64_t mix(std::uint64_t h) {
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime1;
        return h ^ (h >> 32);
    }
};

}  // namespace internal
}  // namespace ombrel_dictra
