// SetOmbrelConfig: accepted and refused values, the exact messages, and the
// partial update that a refused call leaves behind.
#include <gtest/gtest.h>

#include <ostream>

#include <tuple>

#include "OmbrelDictraApi.h"
#include "capture.h"

namespace {

using ombrel_test::capture_stdout;

struct Five {
    std::string id, key, eng, src, fmt;
};

bool operator==(const Five& a, const OmbrelDictraConfig& b) {
    return std::tie(a.id, a.key, a.eng, a.src, a.fmt) ==
           std::tie(b.SecretId, b.SecretKey, b.EngSerViceType, b.SourceType, b.VoiceFormat);
}

// The key itself is never shown, only its size.
std::string describe(const OmbrelDictraConfig& c) {
    return "{" + c.SecretId + ", <key of " + std::to_string(c.SecretKey.size()) + " bytes>, " + c.EngSerViceType +
           ", " + c.SourceType + ", " + c.VoiceFormat + "}";
}

const Five kOld{"oldId", "oldKey", "16k", "0", "mp3"};

struct ConfigRow {
    const char* name;
    Five input;
    bool accepted;
    const char* message;
    Five after;  // the stored configuration, starting from kOld
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ConfigRow& r, std::ostream* os) { *os << r.name; }

// How many leading fields of `input` the call stores before it stops.
Five merge(const Five& input, int stored) {
    Five out = kOld;
    if (stored > 0) out.id = input.id;
    if (stored > 1) out.key = input.key;
    if (stored > 2) out.eng = input.eng;
    if (stored > 3) out.src = input.src;
    if (stored > 4) out.fmt = input.fmt;
    return out;
}

ConfigRow row(const char* name, Five input, const char* message, int stored) {
    return ConfigRow{name, input, stored == 5, message, merge(input, stored)};
}

const char* const kIdMsg = "SecretId cannot empty!";
const char* const kKeyMsg = "SecretKey cannot empty!";
const char* const kEngMsg = "EngSerViceType must be 8k or 16k!";
const char* const kSrcMsg = "SourceType must be 0 or 1!";
const char* const kFmtMsg = "VoiceFormat must be mp3 or wav!";

const ConfigRow kRows[] = {
    row("all_new_8k_file_wav", {"newId", "newKey", "8k", "1", "wav"}, "", 5),
    row("all_new_16k_url_mp3", {"newId", "newKey", "16k", "0", "mp3"}, "", 5),
    row("any_nonempty_credentials", {" ", std::string("\0\xff", 2), "8k", "1", "wav"}, "", 5),
    row("empty_id_stores_nothing", {"", "newKey", "8k", "1", "wav"}, kIdMsg, 0),
    row("empty_key_keeps_new_id", {"newId", "", "8k", "1", "wav"}, kKeyMsg, 1),
    row("eng_upper_case", {"newId", "newKey", "8K", "1", "wav"}, kEngMsg, 2),
    row("eng_inner_space", {"newId", "newKey", "8 k", "1", "wav"}, kEngMsg, 2),
    row("eng_leading_space", {"newId", "newKey", " 8k", "1", "wav"}, kEngMsg, 2),
    row("eng_trailing_space", {"newId", "newKey", "16k ", "1", "wav"}, kEngMsg, 2),
    row("eng_hertz", {"newId", "newKey", "16000", "1", "wav"}, kEngMsg, 2),
    row("eng_empty", {"newId", "newKey", "", "1", "wav"}, kEngMsg, 2),
    row("src_two", {"newId", "newKey", "8k", "2", "wav"}, kSrcMsg, 3),
    row("src_leading_zero", {"newId", "newKey", "8k", "01", "wav"}, kSrcMsg, 3),
    row("src_empty", {"newId", "newKey", "8k", "", "wav"}, kSrcMsg, 3),
    row("fmt_upper_case", {"newId", "newKey", "8k", "1", "WAV"}, kFmtMsg, 4),
    row("fmt_mp4", {"newId", "newKey", "8k", "1", "mp4"}, kFmtMsg, 4),
    row("fmt_with_nul", {"newId", "newKey", "8k", "1", std::string("wav\0", 4)}, kFmtMsg, 4),
};

class ConfigTable : public testing::TestWithParam<ConfigRow> {};

TEST_P(ConfigTable, ResultMessageAndStoredFields) {
    const ConfigRow& r = GetParam();
    OmbrelDictraApi client;
    ASSERT_TRUE(client.SetOmbrelConfig(kOld.id, kOld.key, kOld.eng, kOld.src, kOld.fmt));
    bool result = !r.accepted;
    const std::string out = capture_stdout(
        [&] { result = client.SetOmbrelConfig(r.input.id, r.input.key, r.input.eng, r.input.src, r.input.fmt); });
    EXPECT_EQ(result, r.accepted);
    EXPECT_EQ(out, r.message);
    EXPECT_TRUE(r.after == client.qconfig) << "stored " << describe(client.qconfig);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<ConfigRow>& info) { return std::string(info.param.name); });

TEST(ConfigMessages, SuccessiveRefusalsRunTogetherOnOneLine) {
    OmbrelDictraApi client;
    EXPECT_TRUE((Five{"", "", "", "", ""}) == client.qconfig) << "a new client starts empty";
    const std::string out = capture_stdout([&] {
        EXPECT_FALSE(client.SetOmbrelConfig("", "", "", "", ""));
        EXPECT_FALSE(client.SetOmbrelConfig("id", "", "8k", "1", "wav"));
        EXPECT_FALSE(client.SetOmbrelConfig("id", "key", "8k", "1", "ogg"));
        EXPECT_FALSE(client.SetOmbrelConfig("id", "key", "8k", "9", "ogg"));
    });
    EXPECT_EQ(out, std::string(kIdMsg) + kKeyMsg + kFmtMsg + kSrcMsg);
    // Only the fields before each refusal were stored.
    EXPECT_TRUE((Five{"id", "key", "8k", "1", ""}) == client.qconfig) << describe(client.qconfig);
}

TEST(ConfigMessages, AcceptedCallAfterRefusalReplacesAllFive) {
    OmbrelDictraApi client;
    ASSERT_TRUE(client.SetOmbrelConfig("a", "b", "16k", "0", "mp3"));
    (void)capture_stdout([&] { EXPECT_FALSE(client.SetOmbrelConfig("c", "d", "8k", "x", "wav")); });
    const std::string out = capture_stdout([&] { EXPECT_TRUE(client.SetOmbrelConfig("e", "f", "8k", "1", "wav")); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE((Five{"e", "f", "8k", "1", "wav"}) == client.qconfig) << describe(client.qconfig);
}

}  // namespace
