// Helpers shared by the encrypt test suites: hex conversion, a scratch
// directory, running a shell command, and the known-answer tables.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>

namespace encrypt_test {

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

inline std::string from_hex(const std::string& hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        ADD_FAILURE() << "not a hex digit: " << c;
        return 0;
    };
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

inline std::string to_hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

inline std::string to_hex(const std::string& s) {
    return to_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// A fresh directory, removed with everything in it at scope exit.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "ombrel-encrypt-XXXXXX").string();
        if (::mkdtemp(&templ[0]) != nullptr) path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Writes bytes to name inside the directory and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = file(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << "cannot write " << p;
        return p;
    }

private:
    std::filesystem::path path_;
};

// Runs a shell command and returns its standard output; exit_status gets the
// command's exit status (-1 when it could not be started).
inline std::string run_command(const std::string& command, int& exit_status) {
    std::string out;
    exit_status = -1;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    const int status = ::pclose(pipe);
    exit_status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace encrypt_test
