// SendVoiceData failures that happen before anything is sent: the message,
// the -1 result and the caller's answer string left as it was.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

#include "OmbrelDictraApi.h"
#include "capture.h"
#include "temp_dir.h"

namespace {

using namespace ombrel_test;

struct ErrorRow {
    const char* name;
    const char* source_type;
    const char* path;  // relative to a fresh temp folder; "" for an empty fileURI
    const char* message;
};

const ErrorRow kErrorRows[] = {
    {"empty_uri_file_mode", "1", "", "fileURI cannot empty!"},
    {"empty_uri_url_mode", "0", "", "fileURI cannot empty!"},
    {"missing_file", "1", "no-such.wav", "the file cannot open!\n"},
    {"directory", "1", "folder", "the file is not a regular file!\n"},
    {"fifo", "1", "pipe", "the file is not a regular file!\n"},
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const ErrorRow& r, std::ostream* os) { *os << r.name; }

class SubmissionErrors : public testing::TestWithParam<ErrorRow> {};

TEST_P(SubmissionErrors, MessageMinusOneAndAnswerUnchanged) {
    const ErrorRow& r = GetParam();
    TempDir tmp;
    fs::create_directory(tmp.path() / "folder");
    ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);

    OmbrelDictraApi client;
    // Should anything be sent after all, it goes to a closed loopback port.
    ASSERT_TRUE(client.SetServiceHost("127.0.0.1:1"));
    ASSERT_TRUE(client.SetOmbrelConfig("AKIDthrowaway", "throwaway-key", "8k", r.source_type, "wav"));

    const std::string uri = *r.path ? (tmp.path() / r.path).string() : std::string();
    std::string response = "untouched";
    int result = 0;
    const std::string out = capture_stdout([&] { result = client.SendVoiceData(uri, response); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, r.message);
    EXPECT_EQ(response, "untouched");
}

INSTANTIATE_TEST_SUITE_P(Rows, SubmissionErrors, testing::ValuesIn(kErrorRows),
                         [](const testing::TestParamInfo<ErrorRow>& info) { return std::string(info.param.name); });

}  // namespace
