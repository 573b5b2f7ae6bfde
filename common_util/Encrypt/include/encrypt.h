// Encoders, digests, HMAC and an AES string cipher: small free functions over
// byte strings. None of them throws; failures are return values.
#pragma once

#include <string>

#include "ombrel_dictra_export.h"

// Standard base64 (RFC 4648 section 4, "+/" alphabet, "=" padding, no line
// breaks) of in_len bytes. The result is 4 * ceil(in_len / 3) characters.
OMBREL_DICTRA_API std::string base64_encode(unsigned char const* bytes_to_encode, unsigned int in_len);

// Decodes base64 text into bindata and returns the number of bytes written.
//
// The caller provides a buffer of at least (3 * n + 3) / 4 bytes, where n is
// base64_str's length; the function never writes more than that and never
// reads past the string. Behaviour for input that is not well-formed base64:
//  - The text ends at its first NUL byte, or at the string's end.
//  - A trailing group of fewer than four characters is decoded as if it were
//    padded with "=": two characters give one byte, three give two, and a lone
//    character gives nothing.
//  - "=" in a group's third or fourth position ends decoding: the bytes of
//    that group before the pad are written and the count is returned, so text
//    after a pad is ignored.
//  - Any other character outside the alphabet (white space, "-", "_", "=" in
//    a group's first two positions) counts as the value 255: the output bytes
//    it contributes to are meaningless but stay within the buffer.
// A null bindata with non-empty text, or text too long for the int result
// (over 2,863,311,528 characters), returns -1 and writes nothing.
OMBREL_DICTRA_API int base64_decode(const std::string& base64_str, unsigned char* bindata);

// Percent-encoding for form bodies: ASCII letters, digits and "-._~" are kept,
// every other byte (space included) becomes "%XY" with upper-case hex digits.
OMBREL_DICTRA_API std::string urlEncode(const std::string& str);

// The upper-case hex digit of x (0..15); only the low four bits of x are used.
OMBREL_DICTRA_API unsigned char ToHex(unsigned char x);

// MD5 / SHA-1 of all bytes of str, as lower-case hex (32 / 40 characters).
OMBREL_DICTRA_API std::string str_md5(const std::string& str);
OMBREL_DICTRA_API std::string str_sha1(const std::string& str);

// SHA-1 of a file's content as 40 lower-case hex characters, read in 2 MiB
// chunks; the empty string when the file cannot be opened or read.
OMBREL_DICTRA_API std::string file_sha1(const std::string& filePath);

// HMAC-SHA1 (RFC 2104) of input_length bytes at input under key_length bytes
// of key. On entry output_length is the size of the buffer at output; the
// 20-byte MAC is written there and output_length set to 20, result 0.
// Result -1, nothing written, when output is null, output_length is below 20,
// or key/input is null with a non-zero length.
OMBREL_DICTRA_API int sha1mac_encode(const char* key, unsigned int key_length, const char* input,
                                     unsigned int input_length, unsigned char* output, unsigned int& output_length);

// The fixed initialisation vector of the AES string cipher, 16 ASCII digits
// (hex 30313032303330343035303630373038).
#define OMBREL_DICTRA_AES_IV "0102030405060708"

// AES-128-CBC with the fixed IV above and PKCS #7 padding; the key is the
// first 16 bytes at key_str. aes_encrypt replaces output_str with the base64
// text of the cipher bytes; every input byte is encrypted, NUL bytes included.
// aes_decrypt reverses it: the padding length is taken from the last
// decrypted byte (a value above the length or above 127 keeps all bytes) and
// is not otherwise checked.
// Results: 0 success; -1 empty input, null key, or (decrypt) text that decodes
// to no bytes or to a length that is not a multiple of 16; -2 the cipher could
// not be set up; -3 no memory. On every failure output_str is unchanged.
OMBREL_DICTRA_API int aes_encrypt(const std::string& input_str, const char* key_str, std::string& output_str);
OMBREL_DICTRA_API int aes_decrypt(const std::string& input_str, const char* key_str, std::string& output_str);
