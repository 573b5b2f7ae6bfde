// The base64 encoding kernel shared by base64_encode and the request body,
// which encodes a recording's chunks into buffers it keeps. Header-only so
// that it costs no exported symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "percent_encoding.h"

namespace ombrel_encrypt_detail {

// The base64 alphabet, index 0..63.
inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, first character in the low byte,
// so that four entries make eight characters in memory order.
struct Base64Pairs {
    std::uint16_t pair[4096];
    constexpr Base64Pairs() : pair() {
        for (int v = 0; v < 4096; ++v)
            pair[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64Alphabet[v >> 6]) |
                                                 static_cast<unsigned char>(kBase64Alphabet[v & 63]) << 8);
    }
};
inline constexpr Base64Pairs kBase64Pairs{};

// Length of the base64 text of n bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64 text of n bytes at in to out (base64_length(n) bytes of
// room); returns the end of the output. Any CPU; base64_encode_to below
// picks the fastest kernel this CPU runs.
inline char* base64_encode_portable(const unsigned char* in, std::size_t n, char* dst) {
    std::size_t i = 0;
    // Six bytes at a time: one 8-byte big-endian load gives four 12-bit
    // indices into the table of character pairs, and the eight characters go
    // out in one store. About twice the speed of EVP_EncodeBlock.
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        word = __builtin_bswap64(word);
        const std::uint64_t chars = std::uint64_t{kBase64Pairs.pair[(word >> 52) & 0xFFF]} |
                                    std::uint64_t{kBase64Pairs.pair[(word >> 40) & 0xFFF]} << 16 |
                                    std::uint64_t{kBase64Pairs.pair[(word >> 28) & 0xFFF]} << 32 |
                                    std::uint64_t{kBase64Pairs.pair[(word >> 16) & 0xFFF]} << 48;
        std::memcpy(dst, &chars, 8);
        dst += 8;
        i += 6;
    }
    for (; n - i >= 3; i += 3) {
        const unsigned group = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
        dst[0] = kBase64Alphabet[group >> 18];
        dst[1] = kBase64Alphabet[(group >> 12) & 63];
        dst[2] = kBase64Alphabet[(group >> 6) & 63];
        dst[3] = kBase64Alphabet[group & 63];
        dst += 4;
    }
    if (n - i != 0) {  // one or two bytes left: zero bits complete the group, "=" the text
        const unsigned group = unsigned{in[i]} << 16 | (n - i == 2 ? unsigned{in[i + 1]} << 8 : 0u);
        dst[0] = kBase64Alphabet[group >> 18];
        dst[1] = kBase64Alphabet[(group >> 12) & 63];
        dst[2] = n - i == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        dst[3] = '=';
        dst += 4;
    }
    return dst;
}

// The percent-encoded form of every 12-bit value's two characters (a letter
// or digit stays, '+' is "%2B" and '/' "%2F"): up to six bytes in memory
// order in the low bytes, their count in the top byte.
struct Base64FormPairs {
    std::uint64_t form[4096];
    constexpr Base64FormPairs() : form() {
        for (int v = 0; v < 4096; ++v) {
            std::uint64_t bytes = 0;
            int length = 0;
            auto put = [&bytes, &length](char c) {
                bytes |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * length++);
            };
            for (const int six : {v >> 6, v & 63}) {
                const char c = kBase64Alphabet[six];
                if (six < 62) {
                    put(c);
                } else {
                    put('%');
                    put(kUpperHex[static_cast<unsigned char>(c) >> 4]);
                    put(kUpperHex[static_cast<unsigned char>(c) & 15]);
                }
            }
            form[v] = bytes | std::uint64_t(length) << 56;
        }
    }
};
inline constexpr Base64FormPairs kBase64FormPairs{};

// Writes the base64 text of n bytes at in to text (base64_length(n) bytes of
// room) and, in the same pass, that text percent-encoded to form, which
// needs 3 * base64_length(n) + 8 bytes of room (the kernels write past the
// encoded text's end, within that room). Returns the end of the encoded
// text. Branch-free in the data: each 12-bit value's two encoded characters
// come from one table entry and go out in one 8-byte store, the next store
// starting where they end.
// Any CPU; base64_form_encode_to below picks the fastest kernel.
inline char* base64_form_encode_portable(const unsigned char* in, std::size_t n, char* text, char* form) {
    auto emit = [&form](std::uint64_t pair) {
        std::memcpy(form, &pair, 8);
        form += pair >> 56;
    };
    std::size_t i = 0;
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        word = __builtin_bswap64(word);
        const unsigned a = (word >> 52) & 0xFFF, b = (word >> 40) & 0xFFF, c = (word >> 28) & 0xFFF,
                       d = (word >> 16) & 0xFFF;
        const std::uint64_t chars = std::uint64_t{kBase64Pairs.pair[a]} | std::uint64_t{kBase64Pairs.pair[b]} << 16 |
                                    std::uint64_t{kBase64Pairs.pair[c]} << 32 |
                                    std::uint64_t{kBase64Pairs.pair[d]} << 48;
        std::memcpy(text, &chars, 8);
        text += 8;
        emit(kBase64FormPairs.form[a]);
        emit(kBase64FormPairs.form[b]);
        emit(kBase64FormPairs.form[c]);
        emit(kBase64FormPairs.form[d]);
        i += 6;
    }
    // The last few bytes, padding included, character by character.
    char* const tail = text;
    text = base64_encode_portable(in + i, n - i, text);
    for (const char* p = tail; p != text; ++p) {
        if (*p == '+' || *p == '/' || *p == '=')
            form = percent_escape(static_cast<unsigned char>(*p), form);
        else
            *form++ = *p;
    }
    return form;
}

}  // namespace ombrel_encrypt_detail

namespace ombrel_encrypt_detail {

// How many characters of the base64 text of n bytes percent-encoding
// escapes ('+', '/' and the '=' padding), from the bytes alone: a form
// body's length without making its text. A character is '+' or '/' when its
// 6-bit value is 62 or 63, i.e. when its upper five bits are all set.
__attribute__((always_inline)) inline std::size_t base64_escapes_any_cpu(const unsigned char* in, std::size_t n) {
    // Bit 1 of each of the eight 6-bit fields of a 48-bit group.
    constexpr std::uint64_t kFieldBit1 = 0x082082082082ull;
    std::size_t count = 0;
    std::size_t i = 0;
    auto group48 = [&](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, in + at, 8);
        const std::uint64_t x = __builtin_bswap64(word) >> 16;
        const std::uint64_t all5 = x & (x >> 1) & (x >> 2) & (x >> 3) & (x >> 4);
        return static_cast<std::size_t>(__builtin_popcountll(all5 & kFieldBit1));
    };
    // Six bytes (eight characters) per load, two groups at a time.
    for (; n - i >= 14; i += 12) count += group48(i) + group48(i + 6);
    for (; n - i >= 8; i += 6) count += group48(i);
    for (; n - i >= 3; i += 3) {
        const unsigned g = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
        count += ((g >> 19) & 31) == 31;
        count += ((g >> 13) & 31) == 31;
        count += ((g >> 7) & 31) == 31;
        count += ((g >> 1) & 31) == 31;
    }
    if (n - i == 1) count += (in[i] >> 3) == 31 ? 3 : 2;  // two pads; the second character is below 62
    if (n - i == 2) {
        const unsigned g = unsigned{in[i]} << 8 | in[i + 1];
        count += 1 + (((g >> 11) & 31) == 31) + (((g >> 5) & 31) == 31);  // one pad
    }
    return count;
}

#if defined(OMBREL_POPCNT_DISPATCH)
__attribute__((target("popcnt"))) inline std::size_t base64_escapes_with_popcnt(const unsigned char* in,
                                                                                std::size_t n) {
    return base64_escapes_any_cpu(in, n);
}
#endif

#if defined(OMBREL_AVX512_DISPATCH)
// The base64 text of the 48 bytes at in, as 64 characters (AVX-512 VBMI):
// one byte permutation puts each 3-byte group's bytes where a multishift
// finds its four 6-bit values, and a second permutation looks them up in the
// alphabet. The load never touches the bytes after the 48.
OMBREL_AVX512_TARGET inline __m512i base64_block_avx512(const unsigned char* in) {
    // Lane k of the group at 3k: bytes 3k+1, 3k, 3k+2, 3k+1, so that the
    // values sit at bits 10, 4, 22 and 16 of the lane.
    const __m512i spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                                             0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                                             0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
    const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040aLL);
    const __m512i bytes = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, in);
    // The zero-masked forms: GCC 12 warns that the plain ones read an
    // undefined register.
    constexpr __mmask64 kAll = ~__mmask64{0};
    const __m512i values =
        _mm512_maskz_multishift_epi64_epi8(kAll, shifts, _mm512_maskz_permutexvar_epi8(kAll, spread, bytes));
    return _mm512_maskz_permutexvar_epi8(kAll, values, _mm512_loadu_si512(kBase64Alphabet));
}

OMBREL_AVX512_TARGET inline char* base64_encode_avx512(const unsigned char* in, std::size_t n, char* dst) {
    std::size_t i = 0;
    for (; n - i >= 48; i += 48, dst += 64) _mm512_storeu_si512(dst, base64_block_avx512(in + i));
    return base64_encode_portable(in + i, n - i, dst);
}

// The '+' and '/' of 64 characters, one bit each.
OMBREL_AVX512_TARGET inline std::uint64_t plus_slash_avx512(__m512i chars) {
    return _mm512_cmpeq_epi8_mask(chars, _mm512_set1_epi8('+')) | _mm512_cmpeq_epi8_mask(chars, _mm512_set1_epi8('/'));
}

// A block's percent-encoded form in 192 slots, three a character: slot v
// holds byte v % 3 of character v / 3's form ("%2B" or "%2F" fills all
// three, a character kept as it is only the first). Per vector of 64 slots:
// where each slot's byte comes from (the first byte from the characters with
// '%' for the escaped ones, index v / 3; the third from the letters 'B' and
// 'F', index 64 + v / 3; a one-source permutation reads only the low six
// bits, v / 3, the slot's character), the first slots (0xFF) and the second
// ones (one bit each, all '2').
struct Base64FormSlots {
    unsigned char from[3][64];
    unsigned char first[3][64];
    std::uint64_t second[3];
    constexpr Base64FormSlots() : from(), first(), second() {
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 64; ++j) {
                const int v = 64 * k + j;
                from[k][j] = static_cast<unsigned char>(v / 3 + (v % 3 == 2 ? 64 : 0));
                first[k][j] = v % 3 == 0 ? 0xFF : 0;
                if (v % 3 == 1) second[k] |= std::uint64_t{1} << j;
            }
        }
    }
};
inline constexpr Base64FormSlots kBase64FormSlots{};

// The 64 base64 characters in chars percent-encoded to form; returns the
// block's encoded end. Each vector of slots is filled whole and compressed
// (VBMI2) to the slots the form keeps: every character's first, and an
// escape's other two; so a block takes the same steps wherever its escapes
// fall, and distinct recordings, which put them where the CPU cannot learn
// them, cost no mispredicted branch. Writes up to 64 bytes past the encoded
// end but never past form + 192, the block's room at three bytes a character.
OMBREL_AVX512_TARGET inline char* percent_encode_base64_block_avx512(__m512i chars, char* form) {
    constexpr __mmask64 kAll = ~__mmask64{0};
    const __mmask64 pluses = _mm512_cmpeq_epi8_mask(chars, _mm512_set1_epi8('+'));
    const __mmask64 escapes = pluses | _mm512_cmpeq_epi8_mask(chars, _mm512_set1_epi8('/'));
    const __m512i firsts = _mm512_mask_mov_epi8(chars, escapes, _mm512_set1_epi8('%'));
    const __m512i letters = _mm512_mask_mov_epi8(_mm512_set1_epi8('F'), pluses, _mm512_set1_epi8('B'));
    const __m512i escaped = _mm512_movm_epi8(escapes);
    for (int k = 0; k < 3; ++k) {
        const __m512i from = _mm512_loadu_si512(kBase64FormSlots.from[k]);
        __m512i slots = _mm512_maskz_permutex2var_epi8(kAll, firsts, from, letters);
        slots = _mm512_mask_mov_epi8(slots, kBase64FormSlots.second[k], _mm512_set1_epi8('2'));
        const __m512i of_escape = _mm512_maskz_permutexvar_epi8(kAll, from, escaped);  // each slot's character
        const __mmask64 kept =
            _mm512_movepi8_mask(_mm512_or_si512(of_escape, _mm512_loadu_si512(kBase64FormSlots.first[k])));
        _mm512_storeu_si512(form, _mm512_maskz_compress_epi8(kept, slots));
        form += __builtin_popcountll(kept);
    }
    return form;
}

OMBREL_AVX512_TARGET inline char* base64_form_encode_avx512(const unsigned char* in, std::size_t n, char* text,
                                                            char* form) {
    std::size_t i = 0;
    for (; n - i >= 48; i += 48, text += 64) {
        const __m512i chars = base64_block_avx512(in + i);
        _mm512_storeu_si512(text, chars);
        form = percent_encode_base64_block_avx512(chars, form);
    }
    return base64_form_encode_portable(in + i, n - i, text, form);
}

OMBREL_AVX512_TARGET inline std::size_t base64_escapes_avx512(const unsigned char* in, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
    for (; n - i >= 48; i += 48)
        count += static_cast<std::size_t>(__builtin_popcountll(plus_slash_avx512(base64_block_avx512(in + i))));
    return count + base64_escapes_any_cpu(in + i, n - i);
}
#endif

// The base64 text of n bytes, as base64_encode_portable writes it, by the
// fastest kernel this CPU runs.
inline char* base64_encode_to(const unsigned char* in, std::size_t n, char* dst) {
#if defined(OMBREL_AVX512_DISPATCH)
    if (cpu_has_avx512_kernels()) return base64_encode_avx512(in, n, dst);
#endif
    return base64_encode_portable(in, n, dst);
}

// base64_form_encode_portable's output (with the same room), by the fastest
// kernel this CPU runs.
inline char* base64_form_encode_to(const unsigned char* in, std::size_t n, char* text, char* form) {
#if defined(OMBREL_AVX512_DISPATCH)
    if (cpu_has_avx512_kernels()) return base64_form_encode_avx512(in, n, text, form);
#endif
    return base64_form_encode_portable(in, n, text, form);
}

// base64_escapes_any_cpu by the fastest kernel this CPU runs: AVX-512, or
// the popcount instruction.
inline std::size_t base64_escapes(const unsigned char* in, std::size_t n) {
#if defined(OMBREL_AVX512_DISPATCH)
    if (cpu_has_avx512_kernels()) return base64_escapes_avx512(in, n);
#endif
#if defined(OMBREL_POPCNT_DISPATCH)
    if (cpu_has_popcnt()) return base64_escapes_with_popcnt(in, n);
#endif
    return base64_escapes_any_cpu(in, n);
}

}  // namespace ombrel_encrypt_detail
