// Random recordings and reading a streamed body to its end, for the
// streamed-body tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "internal/streamed_body.h"
#include "temp_dir.h"

namespace request_test {

using namespace ombrel_test;

// The body's read size in streamed_body.cpp: the file sizes under test sit
// around its multiples.
constexpr std::size_t kChunk = 3 * (std::size_t{1} << 19);

inline std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// Everything read() gives until it returns 0, asking next_n() for each size.
inline std::string drain(ombrel_dictra::internal::StreamedBody& body, const std::function<std::size_t()>& next_n) {
    std::string all;
    std::vector<char> buffer;
    for (;;) {
        const std::size_t n = next_n();
        buffer.resize(n);
        const std::size_t got = body.read(buffer.data(), n);
        EXPECT_LE(got, n);
        if (got == 0) return all;
        all.append(buffer.data(), got);
    }
}

inline std::string drain(ombrel_dictra::internal::StreamedBody& body, std::size_t n) {
    return drain(body, [n] { return n; });
}

}  // namespace request_test
