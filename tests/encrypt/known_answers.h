// The known-answer tables of the encrypt suites (known_answers.inc, made by
// gen_vectors.py) and the shared test-support helpers they are used with.
#pragma once

#include <cstddef>
#include <string>

#include "files.h"
#include "hex.h"
#include "process.h"
#include "temp_dir.h"

namespace encrypt_test {

using namespace ombrel_test;

struct TextPair {
    const char* in;
    const char* out;
};

struct RepeatedDigest {
    const char* text;
    std::size_t repeat;
    const char* sha1_hex;
};

struct HmacCase {
    int id;
    const char* key_hex;
    const char* msg_hex;
    const char* tag_hex;
    bool valid;
};

struct BinaryDigest {
    const char* text;
    std::size_t length;
    const char* md5_hex;
    const char* sha1_hex;
    const char* hmac_hex;
    std::string bytes() const { return std::string(text, length); }
};

#include "known_answers.inc"

}  // namespace encrypt_test
