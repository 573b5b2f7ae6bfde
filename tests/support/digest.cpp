/*
 * Computes a digest in one call and hands it to to_hex, with the algorithm chosen by the caller.
 */
#include "digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "hex.h"

namespace ombrel_test {

namespace {

std::string digest_hex(const std::string& bytes, const EVP_MD* md) {
    // Room for the largest digest; len gives the part used, e.g. 20 bytes for SHA-1, hence 40 hex
    // digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1) {
        ADD_FAILURE() << "EVP_Digest failed";
        return "";
    }
    return to_hex(digest, len);
}

}  // namespace

std::string sha1_hex(const std::string& bytes) { return digest_hex(bytes, EVP_sha1()); }

std::string sha256_hex(const std::string& bytes) { return digest_hex(bytes, EVP_sha256()); }

}  // namespace ombrel_test
