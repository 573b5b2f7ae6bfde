// How the last attempt of a submission went, as libcurl measured it.
#pragma once

#include <cstdint>

// The phase times are libcurl's, each counted from the attempt's start:
// resolve_us (name resolved), connect_us (TCP connected), tls_us (TLS
// handshake done), first_byte_us (first answer byte: libcurl's start-transfer
// time). total_us is the whole submission: every attempt and every pause.
// The byte counts are the last attempt's request and answer bodies. A kept
// connection that was reused shows reused_connection and phase times near 0.
struct OmbrelDictraTimings {
    std::int64_t resolve_us = 0;
    std::int64_t connect_us = 0;
    std::int64_t tls_us = 0;
    std::int64_t first_byte_us = 0;
    std::int64_t total_us = 0;
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_received = 0;
    bool reused_connection = false;
};
