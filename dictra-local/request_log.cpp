/*
 * Makes the ids that name requests and writes the log line of an answer. Both functions may be
 * called from several threads: the fallback counter and the output each have a static mutex of
 * their own. A line is put together in full before its lock is taken, so threads wait for one
 * another only during the write and flush.
 */
#include "request_log.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <sstream>

namespace dictra_local {

std::string new_request_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        static std::mutex m;
        static unsigned long counter = 0;
        std::lock_guard<std::mutex> lock(m);
        // Fifteen digits and the null fill the 16 bytes exactly. The steps below keep the low four
        // bits of bytes 6 and 8, so the digits there survive: '7' (0x37) becomes 0x47 or 0xb7.
        std::snprintf(reinterpret_cast<char*>(b), sizeof b, "%015lu", ++counter);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += digits[b[i] >> 4];
        id += digits[b[i] & 15];
    }
    return id;
}

void log_answer(const std::string& method, const std::string& target, int status, const AnswerNote& note,
                std::chrono::steady_clock::duration took) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // The path only, cut short: a query or a long target is the client's text.
    std::string path = target.substr(0, target.find('?'));
    if (path.size() > 64) path.resize(64);
    // Spaces and line breaks become '?' too, so a path stays one field.
    for (auto& c : path)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    std::ostringstream line;
    line << "dictra-local: " << note.request_id << ' ' << status << ' ' << note.outcome;
    line << " audio=" << (note.audio_ms < 0 ? std::string("-") : std::to_string(note.audio_ms) + "ms");
    line << " took=" << ms << "ms " << (method.empty() ? "-" : method.substr(0, 16)) << ' '
         << (path.empty() ? "-" : path) << '\n';
    const std::string text = line.str();
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace dictra_local
