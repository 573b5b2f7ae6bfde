/*
 * Turns byte strings into base64, percent-encoded text, hex digests, an HMAC and AES ciphertext,
 * with OpenSSL doing the cryptography and the two detail headers the text encoding. The digest
 * functions all finish in to_lower_hex. The two cipher functions are mirror images around aes_cbc:
 * aes_encrypt passes its output to base64_encode, while aes_decrypt starts with base64_decode and
 * strips the padding itself. Functions that report failure by a code build their result in locals
 * first, apart from base64_decode, which writes straight into the caller's buffer. The calls share
 * only constant tables, so they can come in any order.
 */
#include "encrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "base64_encoding.h"
#include "percent_encoding.h"

using ombrel_encrypt_detail::kBase64Alphabet;

// The base64 alphabet as the library's string object.
const std::string base64_chars = kBase64Alphabet;

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Index of each byte in base64_chars, 255 for bytes outside the alphabet.
struct Base64Index {
    // Filled at compile time: everything starts at 255, then the 64 alphabet bytes get their
    // index, so 'A' gives 0 and '/' gives 63. '=' stays 255, which is why base64_decode tests for
    // the pad character itself.
    unsigned char value[256];
    constexpr Base64Index() : value() {
        for (int c = 0; c < 256; ++c) value[c] = 255;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr Base64Index kBase64Index{};

// High nibble first: the byte 0xA7 becomes "a7".
std::string to_lower_hex(const unsigned char* bytes, std::size_t n) {
    std::string hex(2 * n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        hex[2 * i] = kLowerHex[bytes[i] >> 4];
        hex[2 * i + 1] = kLowerHex[bytes[i] & 15];
    }
    return hex;
}

std::string digest_hex(const EVP_MD* md, const std::string& str) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A digest failure shows as an empty string, which no successful digest can produce; len comes
    // back as 16 for MD5 and 20 for SHA-1.
    if (EVP_Digest(str.data(), str.size(), digest, &len, md, nullptr) != 1) return std::string();
    return to_lower_hex(digest, len);
}

// Lets unique_ptr release the context on each early return in aes_cbc.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct FileClose {
    // unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The fixed IV, put together from two 8-byte halves.
void fixed_iv(unsigned char iv[16]) {
    static const char kHigh[] = "01020304";
    static const char kLow[] = "05060708";
    std::memcpy(iv, kHigh, 8);
    std::memcpy(iv + 8, kLow, 8);
    // The 17 counts the literal's terminating NUL, which the two 8-byte copies leave out. Only the
    // macro's length is checked here, so a change to its digits has to be repeated in the halves
    // above.
    static_assert(sizeof(OMBREL_DICTRA_AES_IV) == 17, "the IV is 16 characters");
}

// AES-128-CBC over n bytes at in into out, which is resized to the result's
// length. Encryption adds PKCS #7 padding; decryption (n a multiple of 16)
// leaves the padding in place. False when OpenSSL refuses the cipher.
bool aes_cbc(bool encrypt, const unsigned char* key, const unsigned char* in, std::size_t n,
             std::vector<unsigned char>& out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    unsigned char iv[16];
    fixed_iv(iv);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    // Must follow the init call, which sets the context up. With padding off, EVP_CipherFinal_ex
    // neither checks nor removes the pad, leaving that to aes_decrypt.
    if (!encrypt && EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return false;
    // Room for the largest result: PKCS #7 adds 1 to 16 bytes, so 16 bytes of input encrypt to 32.
    out.resize(n + 16);
    std::size_t produced = 0;
    // EVP's lengths are ints: feed large inputs in block-aligned slices.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    for (std::size_t done = 0; done < n;) {
        const std::size_t slice = std::min(kSlice, n - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + produced, &written, in + done, static_cast<int>(slice)) != 1)
            return false;
        produced += static_cast<std::size_t>(written);
        done += slice;
    }
    // When encrypting, the last block comes out here: for n = 20 the update writes 16 bytes and
    // this call 16 more, 32 in all. When decrypting whole blocks without padding, it adds nothing.
    int written = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &written) != 1) return false;
    produced += static_cast<std::size_t>(written);
    out.resize(produced);
    return true;
}

}  // namespace

std::string base64_encode(unsigned char const* bytes_to_encode, unsigned int in_len) {
    if (bytes_to_encode == nullptr || in_len == 0) return std::string();
    const std::size_t n = in_len;
    const std::size_t total = (n + 2) / 3 * 4;
    std::string out;
    out.reserve(total);
    out.resize(total);

    // The kernel fills exactly total characters, padding included; 4 input bytes give (4 + 2) / 3
    // * 4 = 8.
    ombrel_encrypt_detail::base64_encode_to(bytes_to_encode, n, &out[0]);
    return out;
}

int base64_decode(const std::string& base64_str, unsigned char* bindata) {
    const char* text = base64_str.data();
    const std::size_t n = ::strnlen(text, base64_str.size());
    // Tested before the null check, so empty text gives 0 even when bindata is null.
    if (n == 0) return 0;
    // The count must fit the int result.
    if (bindata == nullptr || n > static_cast<std::size_t>(INT_MAX) / 3 * 4) return -1;
    // A missing character of a trailing partial group reads as the pad.
    auto at = [&](std::size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(text[i]) : '='; };
    int count = 0;
    // The condition i + 1 < n needs two characters to start a group, so a lone trailing one is
    // dropped: five characters yield three bytes.
    for (std::size_t i = 0; i + 1 < n; i += 4) {
        const unsigned char c1 = at(i), c2 = at(i + 1), c3 = at(i + 2), c4 = at(i + 3);
        const unsigned v1 = kBase64Index.value[c1], v2 = kBase64Index.value[c2];
        const unsigned v3 = kBase64Index.value[c3], v4 = kBase64Index.value[c4];
        // Six bits of v1 and the top two of v2. "TQ" has values 19 and 16, giving 76 | 1 = 77,
        // 'M'; the third character then reads as '=' and the count is 1. The masks here and below
        // keep a 255 from spilling into bits that belong to the neighbouring character.
        bindata[count++] = static_cast<unsigned char>((v1 << 2) | ((v2 >> 4) & 0x3));
        if (c3 == '=') return count;
        bindata[count++] = static_cast<unsigned char>((v2 << 4) | ((v3 >> 2) & 0xF));
        if (c4 == '=') return count;
        bindata[count++] = static_cast<unsigned char>((v3 << 6) | (v4 & 0x3F));
    }
    return count;
}

unsigned char ToHex(unsigned char x) { return static_cast<unsigned char>(ombrel_encrypt_detail::kUpperHex[x & 15]); }

std::string urlEncode(const std::string& str) {
    std::string out;
    ombrel_encrypt_detail::percent_encode_append(str.data(), str.size(), out);
    return out;
}

std::string str_md5(const std::string& str) { return digest_hex(EVP_md5(), str); }

std::string str_sha1(const std::string& str) { return digest_hex(EVP_sha1(), str); }

std::string file_sha1(const std::string& filePath) {
    // fopen stops at the first NUL, so a name containing one would otherwise open a different,
    // shorter path.
    if (filePath.find('\0') != std::string::npos) return std::string();
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(filePath.c_str(), "rb"));
    if (!file) return std::string();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return std::string();
    constexpr std::size_t kChunk = 2u << 20;
    std::vector<unsigned char> chunk;
    try {
        chunk.resize(kChunk);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, kChunk, file.get());
        if (got > 0 && EVP_DigestUpdate(ctx.get(), chunk.data(), got) != 1) return std::string();
        // fread returns a short count only at the end of the file or on an error, and the ferror
        // test below tells them apart. A file that is an exact multiple of the chunk size takes
        // one more read, of zero bytes.
        if (got < kChunk) break;
    }
    if (std::ferror(file.get())) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::string();
    return to_lower_hex(digest, len);
}

int sha1mac_encode(const char* key, unsigned int key_length, const char* input, unsigned int input_length,
                   unsigned char* output, unsigned int& output_length) {
    if (output == nullptr || output_length < 20) return -1;
    if ((key == nullptr && key_length != 0) || (input == nullptr && input_length != 0)) return -1;
    // HMAC() takes the key length as an int, so a larger value would turn negative in the cast
    // below.
    if (key_length > static_cast<unsigned int>(INT_MAX)) return -1;
    // HMAC() treats a null key as "no key given"; an empty key is a real one.
    static const char kNoBytes[1] = {0};
    // The MAC goes to a local buffer first, so output and output_length stay untouched if HMAC()
    // fails.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha1(), key ? key : kNoBytes, static_cast<int>(key_length),
             reinterpret_cast<const unsigned char*>(input ? input : kNoBytes), input_length, mac,
             &mac_len) == nullptr ||
        mac_len != 20)
        return -1;
    std::memcpy(output, mac, 20);
    output_length = 20;
    return 0;
}

int aes_encrypt(const std::string& input_str, const char* key_str, std::string& output_str) {
    if (input_str.empty() || key_str == nullptr) return -1;
    try {
        // The padded cipher text must fit base64_encode's length type.
        if (input_str.size() >= UINT_MAX - 16) return -3;
        // Five input bytes pad to one 16-byte block, which becomes 24 base64 characters.
        std::vector<unsigned char> cipher;
        if (!aes_cbc(true, reinterpret_cast<const unsigned char*>(key_str),
                     reinterpret_cast<const unsigned char*>(input_str.data()), input_str.size(), cipher))
            return -2;
        std::string text = base64_encode(cipher.data(), static_cast<unsigned int>(cipher.size()));
        // Swapping last keeps output_str unchanged on failure and lets the caller pass the same
        // string as input and output.
        output_str.swap(text);
        return 0;
    } catch (const std::bad_alloc&) {
        return -3;
    } catch (const std::length_error&) {
        return -3;
    }
}

int aes_decrypt(const std::string& input_str, const char* key_str, std::string& output_str) {
    if (input_str.empty() || key_str == nullptr) return -1;
    try {
        // Covers a partial last group too: 7 characters reserve 6 bytes and decode to at most 5.
        std::vector<unsigned char> raw(input_str.size() / 4 * 3 + 3);
        const int n = base64_decode(input_str, raw.data());
        // Rejects -1, an empty result and partial blocks together, so aes_cbc gets whole blocks
        // and plain.back() below has a byte to read.
        if (n <= 0 || n % 16 != 0) return -1;
        std::vector<unsigned char> plain;
        if (!aes_cbc(false, reinterpret_cast<const unsigned char*>(key_str), raw.data(), static_cast<std::size_t>(n),
                     plain))
            return -2;
        // The pad length is the last byte read as a signed value; one that
        // cannot be a pad keeps every byte.
        const int pad = static_cast<signed char>(plain.back());
        // For n = 16, a last byte of 5 keeps 11 bytes; 0x90 reads as -112 and keeps all 16, as do
        // 0 and 17.
        const std::size_t keep = (pad < 0 || pad > n) ? plain.size() : plain.size() - static_cast<std::size_t>(pad);
        std::string text(reinterpret_cast<const char*>(plain.data()), keep);
        output_str.swap(text);
        return 0;
    } catch (const std::bad_alloc&) {
        return -3;
    } catch (const std::length_error&) {
        return -3;
    }
}
