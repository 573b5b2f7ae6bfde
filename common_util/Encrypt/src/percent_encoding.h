// Percent-encoding kernels shared by urlEncode and the request builder, which
// encodes large values straight into a pre-sized body without a temporary.
// Header-only so that it costs no exported symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The block loop below counts a block's escapes with a popcount. x86-64's
// baseline has no popcount instruction (GCC calls a libgcc routine), so the
// encoder is compiled twice, with and without it, and a runtime check of the
// CPU picks one: the package still runs on any x86-64. (A check rather than
// an ifunc: ifunc resolvers run before the sanitizers' runtimes are set up.)
// The same check picks the AVX-512 kernels (here and in base64_encoding.h)
// on CPUs that have AVX-512 BW, VBMI and VBMI2 and an OS that saves their
// registers.
#if defined(__x86_64__) && defined(__GNUC__)
#define OMBREL_POPCNT_DISPATCH 1
#define OMBREL_AVX512_DISPATCH 1
#include <immintrin.h>
#define OMBREL_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2")))
#endif

namespace ombrel_encrypt_detail {

#if defined(OMBREL_POPCNT_DISPATCH)
// Whether this CPU has the popcount instruction, asked once.
inline bool cpu_has_popcnt() {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("popcnt"));
    return has;
}

// Whether this CPU has every extension OMBREL_AVX512_TARGET names, so that
// it runs the AVX-512 kernels (libgcc's check also asks the OS, through
// XGETBV, whether it saves the AVX-512 registers), asked once.
inline bool cpu_has_avx512_kernels() {
    static const bool has =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                                   __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
                                   __builtin_cpu_supports("bmi2"));
    return has;
}
#endif

// 1 for the bytes that stay as they are: ASCII letters, digits and "-._~".
struct UnreservedTable {
    unsigned char keep[256];
    constexpr UnreservedTable() : keep() {
        for (int c = 0; c < 256; ++c) {
            keep[c] = ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~')
                          ? 1
                          : 0;
        }
    }
};
inline constexpr UnreservedTable kUnreserved{};
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// The escape of one byte: "%" and its two upper-case hex digits.
inline char* percent_escape(unsigned char c, char* out) {
    out[0] = '%';
    out[1] = kUpperHex[c >> 4];
    out[2] = kUpperHex[c & 15];
    return out + 3;
}

#if defined(__SSE2__)
// Sixteen bytes at a time (SSE2 is part of every x86-64): 0xFF in each lane
// whose byte stays as it is. Ranges are tested with one signed compare each,
// after shifting the range's first byte to -128.
inline __m128i unreserved_lanes(__m128i v) {
    auto in_range = [](__m128i x, int lo, int hi) {
        const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
        return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + (hi - lo) + 1)));
    };
    const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i digit = in_range(v, '0', '9');
    const __m128i dash_dot = in_range(v, '-', '.');
    const __m128i underscore = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
    const __m128i tilde = _mm_cmpeq_epi8(v, _mm_set1_epi8('~'));
    return _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(dash_dot, _mm_or_si128(underscore, tilde)));
}

inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Length of the percent-encoded form of n bytes at p.
inline std::size_t percent_encoded_length(const char* p, std::size_t n) {
    std::size_t escaped = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Kept bytes are counted per lane (each lane subtracts -1) and the lanes
    // summed every 255 blocks, before a lane can overflow.
    while (n - i >= 16) {
        const std::size_t blocks = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
        __m128i kept = _mm_setzero_si128();
        for (std::size_t b = 0; b < blocks; ++b, i += 16) kept = _mm_sub_epi8(kept, unreserved_lanes(load16(p + i)));
        const __m128i sums = _mm_sad_epu8(kept, _mm_setzero_si128());
        const std::size_t kept_count =
            static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
        escaped += 16 * blocks - kept_count;
    }
#endif
    for (; i < n; ++i) escaped += 1u - kUnreserved.keep[static_cast<unsigned char>(p[i])];
    return n + 2 * escaped;
}

#if defined(__SSE2__)
// One bit per byte of the 64 at p that must be escaped.
inline std::uint64_t escape_bits64(const char* p) {
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        const unsigned kept = static_cast<unsigned>(_mm_movemask_epi8(unreserved_lanes(load16(p + 16 * k))));
        bits |= static_cast<std::uint64_t>(~kept & 0xFFFFu) << (16 * k);
    }
    return bits;
}

inline void copy64(char* out, const char* p) {
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), load16(p + 16 * k));
}
#endif

// One byte without a branch on its class: writes three bytes and keeps one
// or three of them, so the output needs two bytes of room past a kept byte.
inline char* percent_encode_byte_with_room(unsigned char c, char* out) {
    const bool keep = kUnreserved.keep[c] != 0;
    out[0] = keep ? static_cast<char>(c) : '%';
    out[1] = kUpperHex[c >> 4];
    out[2] = kUpperHex[c & 15];
    return out + (keep ? 1 : 3);
}

// Writes the percent-encoded form of n bytes at p to out, which must have room
// for percent_encoded_length(p, n) characters; returns the end of the output.
//
// The output is never shorter than the input still to encode, which bounds
// every store below: while 128 or more input bytes remain, a 64-byte store
// and the 3-byte writes of one byte both fit.
__attribute__((always_inline)) inline char* percent_encode_any_cpu(const char* p, std::size_t n, char* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Blocks of 64 bytes. Base64 text, the large value in practice, has one
    // byte in 32 to escape: the bytes between two escapes are copied 64 at a
    // time (the surplus is overwritten next), so that the work follows the
    // escapes rather than the bytes. Dense blocks go byte by byte.
    while (n - i >= 128) {
        std::uint64_t escapes = escape_bits64(p + i);
        if (__builtin_popcountll(escapes) > 16) {
            for (const std::size_t end = i + 64; i < end; ++i)
                out = percent_encode_byte_with_room(static_cast<unsigned char>(p[i]), out);
            continue;
        }
        std::size_t done = 0;  // bytes of this block written so far
        while (escapes != 0) {
            const std::size_t at = static_cast<std::size_t>(__builtin_ctzll(escapes));
            copy64(out, p + i + done);
            out = percent_escape(static_cast<unsigned char>(p[i + at]), out + (at - done));
            done = at + 1;
            escapes &= escapes - 1;
        }
        copy64(out, p + i + done);
        out += 64 - done;
        i += 64;
    }
#endif
    for (; n - i > 2; ++i) out = percent_encode_byte_with_room(static_cast<unsigned char>(p[i]), out);
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (kUnreserved.keep[c])
            *out++ = static_cast<char>(c);
        else
            out = percent_escape(c, out);
    }
    return out;
}

#if defined(OMBREL_POPCNT_DISPATCH)
__attribute__((target("popcnt"))) inline char* percent_encode_with_popcnt(const char* p, std::size_t n, char* out) {
    return percent_encode_any_cpu(p, n, out);
}
#endif

#if defined(OMBREL_AVX512_DISPATCH)
// The bytes of x from lo to lo + span, one bit each.
OMBREL_AVX512_TARGET inline std::uint64_t bytes_within_avx512(__m512i x, char lo, char span) {
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8(lo)), _mm512_set1_epi8(span));
}

// The bytes of v to escape, one bit each: all but letters, digits and "-._~".
OMBREL_AVX512_TARGET inline std::uint64_t escape_mask_avx512(__m512i v) {
    const std::uint64_t keep = bytes_within_avx512(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), 'a', 25) |
                               bytes_within_avx512(v, '0', 9) | bytes_within_avx512(v, '-', 1) |
                               _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('_')) |
                               _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('~'));
    return ~keep;
}

// Writes the 64 bytes of v (their copy at p) percent-encoded to out, the bytes
// to escape marked in escapes: each run of kept bytes in one masked store at
// its place, two further on after each escape. Writes nothing past the end of
// the encoded block; returns that end.
OMBREL_AVX512_TARGET inline char* percent_encode_block_avx512(__m512i v, const char* p, std::uint64_t escapes,
                                                              char* out) {
    std::uint64_t rest = ~std::uint64_t{0};  // the bytes not yet written
    char* at_shift = out;                    // where byte 0 would go with the escapes so far
    while (escapes != 0) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(escapes));
        const std::uint64_t below = (std::uint64_t{1} << at) - 1;
        _mm512_mask_storeu_epi8(at_shift, rest & below, v);
        percent_escape(static_cast<unsigned char>(p[at]), at_shift + at);
        at_shift += 2;
        rest &= ~(below | std::uint64_t{1} << at);
        escapes &= escapes - 1;
    }
    _mm512_mask_storeu_epi8(at_shift, rest, v);
    return at_shift + 64;
}

// percent_encode_any_cpu's output, 64 bytes at a time.
OMBREL_AVX512_TARGET inline char* percent_encode_avx512(const char* p, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; n - i >= 64; i += 64) {
        const __m512i v = _mm512_loadu_si512(p + i);
        out = percent_encode_block_avx512(v, p + i, escape_mask_avx512(v), out);
    }
    return percent_encode_any_cpu(p + i, n - i, out);
}
#endif

inline char* percent_encode_to(const char* p, std::size_t n, char* out) {
#if defined(OMBREL_AVX512_DISPATCH)
    if (cpu_has_avx512_kernels()) return percent_encode_avx512(p, n, out);
#endif
#if defined(OMBREL_POPCNT_DISPATCH)
    if (cpu_has_popcnt()) return percent_encode_with_popcnt(p, n, out);
#endif
    return percent_encode_any_cpu(p, n, out);
}

// Appends the percent-encoded form of n bytes at p to out, growing it once.
inline void percent_encode_append(const char* p, std::size_t n, std::string& out) {
    const std::size_t old = out.size();
    const std::size_t total = old + percent_encoded_length(p, n);
    if (total > out.capacity()) out.reserve(total);
    out.resize(total);
    percent_encode_to(p, n, &out[0] + old);
}

}  // namespace ombrel_encrypt_detail
