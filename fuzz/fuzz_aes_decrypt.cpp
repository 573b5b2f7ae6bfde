// aes_decrypt against outside text and keys, and aes_encrypt/aes_decrypt as a pair.
//
// Input layout: the first 16 bytes are the key (copied into a heap block of
// exactly 16 bytes, so that reading a byte beyond the key is caught); the rest
// is used both as text to decrypt and as plain bytes (NULs included) for the
// round trip.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "encrypt.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kKeyBytes = 16;
const std::string kUntouched = "\x01untouched output\x02";

// The bytes base64_decode finds in text.
std::string decoded(const std::string& text) {
    auto buffer = std::make_unique<unsigned char[]>((3 * text.size() + 3) / 4);
    const int n = base64_decode(text, buffer.get());
    FUZZ_CHECK(n >= 0);
    return std::string(reinterpret_cast<const char*>(buffer.get()), static_cast<std::size_t>(n));
}

// Raw AES-128-CBC decryption (no padding removed) straight from OpenSSL, with
// the documented IV: the reference for what aes_decrypt keeps.
std::string reference_cbc_decrypt(const std::string& cipher, const char* key) {
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    FUZZ_CHECK(ctx != nullptr);
    const unsigned char* iv = reinterpret_cast<const unsigned char*>(OMBREL_DICTRA_AES_IV);
    FUZZ_CHECK(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key),
                                  iv) == 1);
    FUZZ_CHECK(EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1);
    std::vector<unsigned char> plain(cipher.size() + 16);
    int written = 0, final_written = 0;
    FUZZ_CHECK(EVP_DecryptUpdate(ctx.get(), plain.data(), &written,
                                 reinterpret_cast<const unsigned char*>(cipher.data()),
                                 static_cast<int>(cipher.size())) == 1);
    FUZZ_CHECK(EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) == 1);
    return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(written + final_written));
}

void check_decrypt_arbitrary(const std::string& text, const char* key) {
    std::string out = kUntouched;
    const int rc = aes_decrypt(text, key, out);
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2 || rc == -3);
    if (rc != 0) {
        FUZZ_CHECK(out == kUntouched);
    }
    if (text.empty()) {
        FUZZ_CHECK(rc == -1);
        return;
    }
    const std::string cipher = decoded(text);
    const std::size_t n = cipher.size();
    if (n == 0 || n % 16 != 0) {
        FUZZ_CHECK(rc == -1);
        return;
    }
    FUZZ_CHECK(rc == 0);
    // The last byte, read as a signed value, is the pad length; one below 0
    // or above the length drops nothing. The pad bytes are not compared.
    const std::string plain = reference_cbc_decrypt(cipher, key);
    FUZZ_CHECK(plain.size() == n);
    const int pad = static_cast<signed char>(plain.back());
    const std::size_t keep = (pad < 0 || static_cast<std::size_t>(pad) > n) ? n : n - static_cast<std::size_t>(pad);
    FUZZ_CHECK(out == plain.substr(0, keep));
}

void check_round_trip(const std::string& plain, const char* key) {
    std::string cipher = kUntouched;
    const int rc = aes_encrypt(plain, key, cipher);
    if (plain.empty()) {
        FUZZ_CHECK(rc == -1 && cipher == kUntouched);
        return;
    }
    FUZZ_CHECK(rc == 0);
    // PKCS #7 always adds 1..16 bytes: L / 16 + 1 blocks, base64 of them.
    const std::size_t cipher_bytes = (plain.size() / 16 + 1) * 16;
    FUZZ_CHECK(cipher.size() == (cipher_bytes + 2) / 3 * 4);
    FUZZ_CHECK(decoded(cipher).size() == cipher_bytes);

    std::string again;
    FUZZ_CHECK(aes_encrypt(plain, key, again) == 0 && again == cipher);  // fixed IV: deterministic

    std::string back = kUntouched;
    FUZZ_CHECK(aes_decrypt(cipher, key, back) == 0);
    FUZZ_CHECK(back == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kKeyBytes) return 0;
    auto key = std::make_unique<char[]>(kKeyBytes);
    std::memcpy(key.get(), data, kKeyBytes);
    const std::string rest(reinterpret_cast<const char*>(data) + kKeyBytes, size - kKeyBytes);

    check_decrypt_arbitrary(rest, key.get());
    check_round_trip(rest, key.get());

    std::string out = kUntouched;
    FUZZ_CHECK(aes_decrypt(rest, nullptr, out) == -1 && out == kUntouched);
    FUZZ_CHECK(aes_encrypt(rest, nullptr, out) == -1 && out == kUntouched);
    return 0;
}
