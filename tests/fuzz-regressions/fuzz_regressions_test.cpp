// The fuzz targets' property checks replayed on fixed inputs: their seed
// corpora, the inputs of past findings, and a sweep of short base64 texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Feeds stored files, and for base64 also generated texts, to the fuzz targets' entry points.
// These share one signature, so a table can pair each with a name, and that name is also the
// folder searched under the seed and finding roots. Every regular file found there becomes a
// Replay test of its own.
extern "C" int ombrel_replay_base64_decode(const std::uint8_t* data, std::size_t size);
extern "C" int ombrel_replay_aes_decrypt(const std::uint8_t* data, std::size_t size);
extern "C" int ombrel_replay_url_encode(const std::uint8_t* data, std::size_t size);
#ifdef OMBREL_REPLAY_body_builder
// The same macro guards the table row, so a build without this target never refers to the symbol.
extern "C" int ombrel_replay_body_builder(const std::uint8_t* data, std::size_t size);
#endif
#ifdef OMBREL_REPLAY_form_body
extern "C" int ombrel_replay_form_body(const std::uint8_t* data, std::size_t size);
#endif

namespace {

using EntryPoint = int (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* name;
    EntryPoint run;
};

const Target kTargets[] = {
    {"base64_decode", ombrel_replay_base64_decode},
    {"aes_decrypt", ombrel_replay_aes_decrypt},
    {"url_encode", ombrel_replay_url_encode},
#ifdef OMBREL_REPLAY_body_builder
    {"body_builder", ombrel_replay_body_builder},
#endif
#ifdef OMBREL_REPLAY_form_body
    {"form_body", ombrel_replay_form_body},
#endif
};

struct Case {
    Target target;
    std::string kind;  // "seed" or "finding"
    std::filesystem::path file;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file.string(); }

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    const std::pair<const char*, std::filesystem::path> roots[] = {{"seed", OMBREL_FUZZ_CORPUS_DIR},
                                                                   {"finding", OMBREL_FUZZ_FINDINGS_DIR}};
    for (const Target& target : kTargets) {
        for (const auto& root : roots) {
            const std::filesystem::path dir = root.second / target.name;
            std::error_code ec;
            // With an error code a missing folder gives false instead of throwing, so a target
            // without findings just adds no cases.
            if (!std::filesystem::is_directory(dir, ec)) continue;
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
                if (entry.is_regular_file()) files.push_back(entry.path());
            // Directory order is unspecified; sorting keeps the order of the tests stable between
            // runs.
            std::sort(files.begin(), files.end());
            for (auto& file : files) cases.push_back({target, root.first, std::move(file)});
        }
    }
    return cases;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = std::string(info.param.target.name) + "_" + info.param.kind + "_" +
                       info.param.file.filename().string();
    // gtest allows only letters, digits and underscores here, so a-b.bin ends up as a_b_bin. Names
    // must also be unique: two files of one target and kind that differ only in punctuation would
    // clash.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class Replay : public testing::TestWithParam<Case> {};

TEST_P(Replay, PropertiesHold) {
    std::ifstream in(GetParam().file, std::ios::binary);
    ASSERT_TRUE(in) << GetParam().file;
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed property aborts the process with the condition on stderr.
    EXPECT_EQ(0, GetParam().target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Replay, testing::ValuesIn(all_cases()), case_name);

// all_cases skips missing folders silently, so without this test a misnamed or empty seed folder
// would go unnoticed.
TEST(ReplayInputs, EveryTargetHasSeeds) {
    for (const Target& target : kTargets) {
        SCOPED_TRACE(target.name);
        const auto cases = all_cases();
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) {
            return c.kind == "seed" && std::string(c.target.name) == target.name;
        }));
    }
}

// Every text of up to six characters over a letter, "/", "=", "-" and NUL:
// all group shapes (partial, padded, pad too early, invalid, cut by NUL) with
// the output buffer exactly as large as the header promises.
TEST(Base64DecodeSweep, ShortTextsOverEdgeAlphabet) {
    // An array rather than a string literal, so sizeof is exactly 5 and the NUL is there because
    // it is listed.
    const char alphabet[] = {'Q', '/', '=', '-', '\0'};
    std::string text;
    for (std::size_t length = 0; length <= 6; ++length) {
        // Becomes 5 to the power of length, 15625 for six characters; lengths 0 to 6 together make
        // 19531 texts. Length 0 leaves it at 1, which covers the empty text.
        std::size_t total = 1;
        for (std::size_t i = 0; i < length; ++i) total *= sizeof alphabet;
        for (std::size_t code = 0; code < total; ++code) {
            text.clear();
            // Reads code as a base-5 number, lowest digit first. For length 3 and code 7 the
            // digits are 2, 1, 0, which gives "=/Q".
            for (std::size_t i = 0, c = code; i < length; ++i, c /= sizeof alphabet) text += alphabet[c % sizeof alphabet];
            ombrel_replay_base64_decode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        }
    }
}

}  // namespace
