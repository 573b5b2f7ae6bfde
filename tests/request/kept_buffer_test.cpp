// The per-thread store behind KeptBuffer: a small recording's buffers are
// reused, and what a thread keeps stays bounded however many sizes it has
// been through (a pool thread sending pieces of a long recording).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "internal/kept_buffer.h"
#include "skip_under_sanitizers.h"

namespace {

using ombrel_dictra::internal::KeptBuffer;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(KeptBuffer, ASmallRecordingsBuffersAreReusedByTheNextOnTheSameThread) {
    std::thread([] {
        const char* first[3];
        {
            KeptBuffer bytes, base64, text;
            bytes.reserve(160044);
            base64.reserve(213392);
            text.reserve(640184);
            first[0] = bytes.data(), first[1] = base64.data(), first[2] = text.data();
        }
        KeptBuffer bytes, base64, text;
        bytes.reserve(160044);
        base64.reserve(213392);
        text.reserve(640184);
        EXPECT_EQ(bytes.data(), first[0]);
        EXPECT_EQ(base64.data(), first[1]);
        EXPECT_EQ(text.data(), first[2]);
    }).join();
}

// Buffers of 256 KiB and more are mapped for themselves, so the process's
// resident size shows what the store holds once they are given back.
TEST(KeptBuffer, WhatAThreadKeepsStaysBoundedOverManySizes) {
    OMBREL_SKIP_UNDER_SANITIZERS();
    const long before = resident_kib();
    ASSERT_GT(before, 0);
    long kept = 0;
    std::thread([&] {
        for (unsigned i = 0; i < 200; ++i) {
            // Three at a time, as a submission takes them, of sizes from 256 KiB to 1 MiB.
            KeptBuffer a, b, c;
            for (KeptBuffer* buffer : {&a, &b, &c}) {
                const std::size_t size = (256u + (i * 7919u + static_cast<unsigned>(buffer - &a) * 104729u) % 769u)
                                         << 10;
                buffer->reserve(size);
                std::memset(buffer->data(), 1, size);
            }
        }
        kept = resident_kib() - before;
    }).join();
    // 1.5 MiB at most, and a little for the thread and the allocator.
    EXPECT_LT(kept, 1536 + 512) << "KiB kept by one thread";
    // The thread's store goes with it.
    EXPECT_LT(resident_kib() - before, 512);
}

}  // namespace
