// The sign string, body and signature of fixed parameter maps, against
// answers computed by make_cases.py with Python's hmac/base64/urllib.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>

#include "files.h"
#include "fixture_cases.h"
#include "hex.h"
#include "internal/signing.h"

namespace {

using namespace ombrel_test;
using ombrel_dictra::internal::formatSignString;
using ombrel_dictra::internal::ParamMap;
using ombrel_dictra::internal::Sign;

// Checks formatSignString and Sign against stored answers, and then by properties that need none.
// load_case turns one fixture folder into a SigningCase; the known-answer suite runs once per
// folder, and the one-byte-change test takes the file_mode_request folder as its base. In both,
// formatSignString returns the text to sign and fills the body through its second argument, and
// Sign then takes that text with the key.
struct SigningCase {
    ParamMap params;
    std::string host, key, sign_string, body, signature;
};

const fs::path kFixtures = OMBREL_SIGNING_FIXTURES;

SigningCase load_case(const std::string& name) {
    const fs::path dir = kFixtures / "cases" / name;
    SigningCase c;
    for (auto& [key, value] : read_tab_lines(dir / "params", true)) {
        // emplace keeps the first value when a key repeats and reports false, so without this
        // check a duplicate line would be dropped unnoticed.
        const bool inserted = c.params.emplace(key, value).second;
        EXPECT_TRUE(inserted) << "duplicate key in fixture";
    }
    c.host = read_file(dir / "host");
    // The key is kept as hex text, so a fixture can hold any byte in it.
    c.key = from_hex(read_file(dir / "secret_key_hex"));
    c.sign_string = read_file(dir / "sign_string");
    c.body = read_file(dir / "body");
    c.signature = read_file(dir / "signature");
    return c;
}

class SigningKnownAnswer : public testing::TestWithParam<std::string> {};

TEST_P(SigningKnownAnswer, SignStringBodyAndSignatureMatchIndependentComputation) {
    const SigningCase c = load_case(GetParam());
    std::string body;
    const std::string sign_string = formatSignString(c.params, body, c.host);
    EXPECT_EQ(sign_string, c.sign_string);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(Sign(sign_string, c.key), c.signature);
    // The signature of the expected text too, in case the sign string differs.
    EXPECT_EQ(Sign(c.sign_string, c.key), c.signature);
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningKnownAnswer, testing::ValuesIn(case_names(kFixtures / "cases")),
                         case_param_name);

// RFC 2202 section 3 HMAC-SHA1 vectors through Sign: short, block-sized and
// longer-than-block keys and data, digests in base64.
TEST(SignRfc2202, MatchesPublishedDigests) {
    std::istringstream lines(read_file(kFixtures / "hmac_rfc2202.txt"));
    std::string key_hex, data_hex, expected;
    int count = 0;
    while (lines >> key_hex >> data_hex >> expected) {
        SCOPED_TRACE("RFC 2202 case " + std::to_string(++count));
        EXPECT_EQ(Sign(from_hex(data_hex), from_hex(key_hex)), expected);
    }
    // The loop also stops quietly on a missing or cut file, so the count is what proves that the
    // vectors ran.
    EXPECT_EQ(count, 7) << "fixture hmac_rfc2202.txt not read whole";
}

// The cast is needed because isalnum is undefined for negative char values. '=' is left out, so
// padding counts as a failure wherever this is asked.
bool is_base64_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// Signature properties on a realistic request map: deterministic, and
// sensitive to every byte that the sign string or key carries.
TEST(SignatureProperties, DeterministicAndChangedByAnyOneByte) {
    const SigningCase base = load_case("file_mode_request");
    auto signature_of = [](const ParamMap& params, const std::string& host, const std::string& key) {
        std::string body;
        return Sign(formatSignString(params, body, host), key);
    };
    const std::string reference = signature_of(base.params, base.host, base.key);
    // An HMAC-SHA1 digest has 20 bytes: six groups of 3 give 24 characters, and the 2 bytes left
    // give 3 more and one '=', 28 in all.
    ASSERT_EQ(reference.size(), 28u);
    EXPECT_EQ(reference.back(), '=');
    for (std::size_t i = 0; i + 1 < reference.size(); ++i) EXPECT_TRUE(is_base64_char(reference[i])) << reference;
    EXPECT_EQ(signature_of(base.params, base.host, base.key), reference);

    // Holds every signature so far, so each change must differ from the reference and from all
    // earlier changes too.
    std::set<std::string> seen{reference};
    for (const auto& [key, value] : base.params) {
        // An empty value would make value.size() - 1 wrap round to a huge position.
        ASSERT_FALSE(value.empty());
        // The set merges the two positions when a value has one byte; otherwise the same change
        // would be signed twice and the second insert would fail.
        for (std::size_t pos : std::set<std::size_t>{0, value.size() - 1}) {
            SCOPED_TRACE(key + " byte " + std::to_string(pos));
            ParamMap changed = base.params;
            changed[key][pos] = static_cast<char>(changed[key][pos] ^ 0x01);
            const std::string sig = signature_of(changed, base.host, base.key);
            EXPECT_TRUE(seen.insert(sig).second) << "signature did not change: " << sig;
        }
    }
    std::string host = base.host;
    // Flipping 0x20 changes the case of an ASCII letter, 'a' (0x61) to 'A' (0x41), so a host
    // differing only in case must sign differently.
    host[0] = static_cast<char>(host[0] ^ 0x20);
    EXPECT_TRUE(seen.insert(signature_of(base.params, host, base.key)).second) << "host byte ignored";
    // Needs a key of at least two bytes: with one, both rounds make the same change and the second
    // insert fails.
    for (std::size_t pos : {std::size_t{0}, base.key.size() - 1}) {
        std::string key = base.key;
        key[pos] = static_cast<char>(key[pos] ^ 0x01);
        EXPECT_TRUE(seen.insert(signature_of(base.params, base.host, key)).second) << "key byte " << pos << " ignored";
    }
}

TEST(SignatureProperties, AlwaysTwentyEightCharactersEndingInPad) {
    // NUL bytes only: a sign string cut at its first NUL would sign "" each time.
    std::set<std::string> seen;
    // 63, 64 and 65 straddle the 64-byte block of SHA-1.
    for (std::size_t length : {0, 1, 20, 63, 64, 65, 1000}) {
        SCOPED_TRACE("sign string length " + std::to_string(length));
        const std::string sig = Sign(std::string(length, '\0'), "k");
        ASSERT_EQ(sig.size(), 28u);
        EXPECT_EQ(sig.back(), '=');
        // Index 26 is the last character before the pad, so this shows that there is exactly one
        // '='.
        EXPECT_TRUE(is_base64_char(sig[26])) << sig;
        EXPECT_TRUE(seen.insert(sig).second) << "same signature as a shorter text";
    }
}

}  // namespace
