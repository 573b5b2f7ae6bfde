// The settings an entry is sent with: a URL's from its path, the engine
// for a sample rate.
#include <gtest/gtest.h>

#include <string>

#include "detect.h"

namespace {

// Checks two choices made before an entry is sent: the engine picked from a sample rate, and the
// engine, format and source filled in for a URL. The rate cases sit on both sides of the boundary,
// so 8000 still gives 8k and 8001 already gives 16k.
TEST(EngineForRate, EightKilohertzAndBelowIs8k) {
    EXPECT_STREQ(dictra_cli::engine_for_rate(6000), "8k");
    EXPECT_STREQ(dictra_cli::engine_for_rate(8000), "8k");
    EXPECT_STREQ(dictra_cli::engine_for_rate(8001), "16k");
    EXPECT_STREQ(dictra_cli::engine_for_rate(44100), "16k");
}

TEST(SettingsForUrl, FormatFromThePathsExtension) {
    struct Case {
        const char* url;
        const char* format;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://h/a/b.wav", "wav"},
        {"https://h/a/B.MP3", "mp3"},
        {"http://h/x.Wav?sig=abc.mp3", "wav"},
        {"https://h/x.mp3#t=3", "mp3"},
        {"https://h/x.ogg", nullptr},
        {"https://h.wav", nullptr},  // the host is not the path
        {"https://h/wav", nullptr},
    };
    // Settings and refusal are fresh for each URL, so a format left by an accepted case cannot
    // satisfy the next one.
    for (const auto& c : cases) {
        dictra_cli::SendSettings s;
        dictra_cli::Refusal refusal;
        const bool ok = dictra_cli::settings_for_url(c.url, "auto", "auto", s, refusal);
        EXPECT_EQ(ok, c.format != nullptr) << c.url;
        if (ok) {
            EXPECT_EQ(s.format, c.format) << c.url;
            EXPECT_EQ(s.engine, "16k") << c.url;
            EXPECT_EQ(s.source, "0") << c.url;
        }
    }
    dictra_cli::SendSettings s;
    dictra_cli::Refusal refusal;
    ASSERT_TRUE(dictra_cli::settings_for_url("https://h/stream", "8k", "mp3", s, refusal));
    EXPECT_EQ(s.engine, "8k");
    EXPECT_EQ(s.format, "mp3");
}

}  // namespace
