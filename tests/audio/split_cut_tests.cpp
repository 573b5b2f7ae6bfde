// Where PauseSplitter cuts, on recordings of tones and silence whose every
// syllable, dip and pause is known to the sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ombrel_dictra/pause_splitter.h"
#include "split_signals.h"

namespace {

using ombrel_dictra::audio::Piece;
using ombrel_dictra::audio::SplitMode;
using ombrel_dictra::audio::SplitSettings;
using split_test::Span;
using split_test::SyntheticVoice;

using split_test::settings;

long long ms_of(const SyntheticVoice& voice, long long samples) { return samples * 1000 / voice.rate(); }

std::vector<Piece> split(SyntheticVoice& voice, const SplitSettings& s) {
    std::vector<Piece> pieces;
    for (auto& taken : split_test::split_all(voice, s)) pieces.push_back(std::move(taken.piece));
    return pieces;
}

std::string describe(const std::vector<Piece>& pieces) {
    std::string text;
    for (const Piece& p : pieces)
        text += "[" + std::to_string(p.start_ms) + ", " + std::to_string(p.end_ms) + (p.forced ? " forced" : "") + "] ";
    return text;
}

class SplitAtEitherRate : public testing::TestWithParam<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Rates, SplitAtEitherRate, testing::Values(8000u, 16000u),
                         [](const testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param); });

// Silence, digital or a steady noise, gives no piece in any mode, and all of
// it is counted as left out.
TEST_P(SplitAtEitherRate, SilenceGivesNoPieces) {
    struct Case {
        const char* name;
        double seconds, noise_db;
    };
    const Case cases[] = {{"digital silence", 20, 0}, {"noise at -60 dB", 20, -60}, {"noise at -40 dB", 90, -40}};
    for (const Case& c : cases) {
        for (SplitMode mode : {SplitMode::Auto, SplitMode::Pauses, SplitMode::Never}) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
            SyntheticVoice voice(GetParam(), c.noise_db);
            voice.silence(c.seconds);
            ombrel_dictra::audio::PauseSplitter splitter(GetParam(), settings(mode, 30, 0.5, 0.2));
            const std::vector<std::int16_t> samples = voice.all();
            splitter.push(samples.data(), samples.size());
            splitter.finish();
            Piece piece;
            EXPECT_FALSE(splitter.next(piece)) << piece.start_ms << ".." << piece.end_ms;
            EXPECT_EQ(splitter.speech_free_ms(), static_cast<long long>(c.seconds * 1000));
        }
    }
}

// 70 s of speech with no pause and a 30 s limit: pieces of at most 30 s that
// follow each other without a gap, each cut in the last fifth of its window
// at one of the dips between syllables, and said to be forced.
TEST_P(SplitAtEitherRate, SpeechWithoutPauseIsCutAtADipNearTheLimit) {
    for (SplitMode mode : {SplitMode::Auto, SplitMode::Pauses}) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
        SyntheticVoice voice(GetParam(), -55);
        voice.silence(1.0).speech(70).silence(1.0);
        const Span speech = voice.speech_spans().front();
        const std::vector<Piece> pieces = split(voice, settings(mode, 30, 0.5, 0.2));
        SCOPED_TRACE(describe(pieces));
        ASSERT_EQ(pieces.size(), 3u);
        EXPECT_NEAR(pieces.front().start_ms, ms_of(voice, speech.from) - 200, 20);
        EXPECT_NEAR(pieces.back().end_ms, ms_of(voice, speech.to) + 200, 20);
        EXPECT_FALSE(pieces.back().forced);
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const Piece& p = pieces[i];
            EXPECT_TRUE(p.forced);
            EXPECT_LE(p.end_ms - p.start_ms, 30000);
            EXPECT_GE(p.end_ms - p.start_ms, 24000);
            EXPECT_EQ(p.end_ms, pieces[i + 1].start_ms);
            const long long cut = p.end_ms * GetParam() / 1000;
            const long long frame = GetParam() / 100;
            const bool at_dip = std::any_of(voice.dips().begin(), voice.dips().end(),
                                            [&](const Span& d) { return cut >= d.from - frame && cut <= d.to; });
            EXPECT_TRUE(at_dip) << "cut at " << p.end_ms << " ms is not at a dip";
        }
    }
}

// The padding is the setting's where the pause leaves room for it on both
// sides, and stops at the pause's middle where it does not.
TEST_P(SplitAtEitherRate, PaddingStopsAtTheMiddleOfAShortPause) {
    for (double pause : {0.4, 0.6, 0.9, 1.2, 3.0}) {
        for (double padding : {0.0, 0.5}) {
            SCOPED_TRACE("pause " + std::to_string(pause) + " padding " + std::to_string(padding));
            SyntheticVoice voice(GetParam(), -55);
            voice.silence(1.0).speech(3).silence(pause).speech(3).silence(1.0);
            const Span first = voice.speech_spans()[0], second = voice.speech_spans()[1];
            const std::vector<Piece> pieces = split(voice, settings(SplitMode::Pauses, 30, 0.3, padding));
            SCOPED_TRACE(describe(pieces));
            ASSERT_EQ(pieces.size(), 2u);
            const long long gap_from = ms_of(voice, first.to), gap_to = ms_of(voice, second.from);
            const double middle = (gap_from + gap_to) / 2.0;
            EXPECT_LE(pieces[0].end_ms, middle + 5);
            EXPECT_GE(pieces[1].start_ms, middle - 5);
            const long long room = std::min<long long>(std::llround(padding * 1000), (gap_to - gap_from) / 2);
            EXPECT_NEAR(pieces[0].end_ms, gap_from + room, 30);
            EXPECT_NEAR(pieces[1].start_ms, gap_to - room, 30);
            EXPECT_NEAR(pieces[0].start_ms, ms_of(voice, first.from) - padding * 1000, 30);
            EXPECT_NEAR(pieces[1].end_ms, ms_of(voice, second.to) + padding * 1000, 30);
        }
    }
}

// Pauses mode cuts at every pause of at least min_pause_seconds and at no
// shorter one; a low steady noise in the pauses changes nothing.
TEST_P(SplitAtEitherRate, PausesModeCutsAtEveryPauseAtLeastTheLeast) {
    struct Case {
        double min_pause;
        std::vector<std::size_t> cut_after;  // speech spans a piece ends with
    };
    const Case cases[] = {{0.3, {0, 1, 2}}, {0.5, {1, 2}}, {1.0, {2}}, {2.0, {}}};
    for (double noise : {0.0, -45.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("min pause " + std::to_string(c.min_pause) + " noise " + std::to_string(noise));
            SyntheticVoice voice(GetParam(), noise);
            voice.silence(0.5).speech(2).silence(0.4).speech(2).silence(0.7).speech(2);
            voice.silence(1.5).speech(2).silence(0.5);
            const std::vector<Piece> pieces = split(voice, settings(SplitMode::Pauses, 30, c.min_pause, 0.1));
            SCOPED_TRACE(describe(pieces));
            ASSERT_EQ(pieces.size(), c.cut_after.size() + 1);
            for (std::size_t i = 0; i < c.cut_after.size(); ++i) {
                const Span before = voice.speech_spans()[c.cut_after[i]];
                const Span after = voice.speech_spans()[c.cut_after[i] + 1];
                EXPECT_GE(pieces[i].end_ms, ms_of(voice, before.to));
                EXPECT_LE(pieces[i].end_ms, ms_of(voice, after.from));
                EXPECT_GE(pieces[i + 1].start_ms, pieces[i].end_ms);
                EXPECT_LE(pieces[i + 1].start_ms, ms_of(voice, after.from));
            }
        }
    }
}

// Auto leaves a recording no longer than the limit whole, its leading and
// trailing silence trimmed to the padding, pauses and all: a pause under 2 s
// in its first 5 s, a pause under 0.7 s after.
TEST_P(SplitAtEitherRate, AutoKeepsARecordingWithinTheLimitWhole) {
    SyntheticVoice voice(GetParam(), -50);
    voice.silence(3).speech(3).silence(1.8).speech(6).silence(0.6).speech(3).silence(3);
    const long long first = ms_of(voice, voice.speech_spans().front().from);
    const long long last = ms_of(voice, voice.speech_spans().back().to);
    const std::vector<Piece> pieces = split(voice, settings(SplitMode::Auto, 30, 0.5, 0.2));
    SCOPED_TRACE(describe(pieces));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NEAR(pieces[0].start_ms, first - 200, 20);
    EXPECT_NEAR(pieces[0].end_ms, last + 200, 20);
    EXPECT_FALSE(pieces[0].forced);
    EXPECT_EQ(split(voice, settings(SplitMode::Pauses, 30, 0.5, 0.2)).size(), 0u) << "read once";
}

// A silence of 2 s or more ends the piece in Auto and in Pauses whatever
// the least pause, and is not sent but for the padding on either side.
TEST_P(SplitAtEitherRate, ALongSilenceEndsThePiece) {
    for (double silence : {2.3, 4.0, 12.0}) {
        for (SplitMode mode : {SplitMode::Auto, SplitMode::Pauses}) {
            SCOPED_TRACE("silence " + std::to_string(silence) + " mode " + std::to_string(static_cast<int>(mode)));
            SyntheticVoice voice(GetParam(), -50);
            voice.silence(1).speech(4).silence(silence).speech(4).silence(1);
            const Span first = voice.speech_spans()[0], second = voice.speech_spans()[1];
            const std::vector<Piece> pieces = split(voice, settings(mode, 30, 20, 0.2));
            SCOPED_TRACE(describe(pieces));
            ASSERT_EQ(pieces.size(), 2u);
            EXPECT_NEAR(pieces[0].end_ms, ms_of(voice, first.to) + 200, 20);
            EXPECT_NEAR(pieces[1].start_ms, ms_of(voice, second.from) - 200, 20);
            EXPECT_FALSE(pieces[0].forced);
        }
    }
}

// Once an Auto piece holds 5 s, a pause of 0.7 s or more (between
// sentences, not words) ends it; a shorter one does not.
TEST_P(SplitAtEitherRate, AutoEndsAPieceOfSomeSecondsAtASentencePause) {
    struct Case {
        double pause;
        std::vector<std::size_t> cut_after;  // speech spans a piece ends with
    };
    const Case cases[] = {{0.6, {}}, {0.75, {1, 3}}, {1.5, {1, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pauses of " + std::to_string(c.pause));
        SyntheticVoice voice(GetParam(), -50);
        voice.silence(0.5);
        for (int i = 0; i < 5; ++i) voice.speech(3).silence(i < 4 ? c.pause : 0.5);
        const std::vector<Piece> pieces = split(voice, settings(SplitMode::Auto, 30, 0.5, 0.2));
        SCOPED_TRACE(describe(pieces));
        ASSERT_EQ(pieces.size(), c.cut_after.size() + 1);
        for (std::size_t i = 0; i < c.cut_after.size(); ++i) {
            EXPECT_NEAR(pieces[i].end_ms, ms_of(voice, voice.speech_spans()[c.cut_after[i]].to) + 200, 20);
            EXPECT_FALSE(pieces[i].forced);
        }
    }
}

// When a piece must end, Auto takes the best pause in reach: a long one over
// a short one, and of pauses alike the latest.
TEST_P(SplitAtEitherRate, AutoCutsAtTheBestPauseInReach) {
    struct Case {
        const char* name;
        std::vector<double> pauses;  // between 4 s stretches of speech
        std::size_t cut_at;          // the pause the first piece ends in
    };
    const Case cases[] = {
        {"the long one", {0.4, 0.65, 0.4, 0.4}, 1},
        {"the latest of equals", {0.5, 0.5, 0.5, 0.5}, 3},
        {"a short late one loses", {1.5, 0.3, 0.3, 0.3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticVoice voice(GetParam(), -55);
        voice.silence(0.5).speech(4);
        for (double pause : c.pauses) voice.silence(pause).speech(4);
        voice.speech(6).silence(0.5);
        const std::vector<Piece> pieces = split(voice, settings(SplitMode::Auto, 20, 0.5, 0.2));
        SCOPED_TRACE(describe(pieces));
        ASSERT_GE(pieces.size(), 2u);
        const Span before = voice.speech_spans()[c.cut_at], after = voice.speech_spans()[c.cut_at + 1];
        EXPECT_GE(pieces[0].end_ms, ms_of(voice, before.to));
        EXPECT_LE(pieces[0].end_ms, ms_of(voice, after.from));
        EXPECT_FALSE(pieces[0].forced);
        for (const Piece& p : pieces) EXPECT_LE(p.end_ms - p.start_ms, 20000);
    }
}

// A sound shorter than a short word (a click, a knock) alone in a silence
// is no piece and no request; one as long as a short word is. Next to
// speech a click is part of its piece.
TEST_P(SplitAtEitherRate, ShortSoundsAloneAreNoPieces) {
    struct Case {
        double seconds;
        bool a_piece;
    };
    const Case cases[] = {{0.03, false}, {0.07, false}, {0.12, false}, {0.2, true}, {0.3, true}};
    for (SplitMode mode : {SplitMode::Auto, SplitMode::Pauses}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " sound of " + std::to_string(c.seconds));
            SyntheticVoice voice(GetParam(), -55);
            voice.silence(4).burst(c.seconds).silence(4).speech(3).silence(1);
            const std::vector<Piece> pieces = split(voice, settings(mode, 30, 0.5, 0.2));
            SCOPED_TRACE(describe(pieces));
            ASSERT_EQ(pieces.size(), c.a_piece ? 2u : 1u);
            if (c.a_piece) {
                EXPECT_NEAR(pieces[0].start_ms, ms_of(voice, voice.bursts()[0].from) - 200, 20);
                EXPECT_NEAR(pieces[0].end_ms, ms_of(voice, voice.bursts()[0].to) + 200, 20);
            }
            EXPECT_NEAR(pieces.back().start_ms, ms_of(voice, voice.speech_spans()[0].from) - 200, 20);
        }
        SCOPED_TRACE("a click 0.3 s before speech");
        SyntheticVoice voice(GetParam(), -55);
        voice.silence(4).burst(0.07).silence(0.3).speech(3).silence(1);
        const std::vector<Piece> pieces = split(voice, settings(mode, 30, 0.5, 0.2));
        SCOPED_TRACE(describe(pieces));
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_NEAR(pieces[0].start_ms, ms_of(voice, voice.bursts()[0].from) - 200, 20);
    }
}

// Never passes everything from the first speech to the last through as one
// piece, longer than the limit and long silences included.
TEST_P(SplitAtEitherRate, NeverGivesOnePieceOfEverything) {
    SyntheticVoice voice(GetParam(), -50);
    voice.silence(2).speech(20).silence(40).speech(20).silence(2);
    const std::vector<Piece> pieces = split(voice, settings(SplitMode::Never, 30, 0.5, 0.2));
    SCOPED_TRACE(describe(pieces));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NEAR(pieces[0].start_ms, ms_of(voice, voice.speech_spans().front().from) - 200, 20);
    EXPECT_NEAR(pieces[0].end_ms, ms_of(voice, voice.speech_spans().back().to) + 200, 20);
}

// A rate it cannot take gives no pieces and says so; settings out of range
// are brought into it (a NaN limit is the shortest, 1 s).
TEST(SplitSettingsAndRates, OutOfRangeIsRefusedOrBroughtIntoRange) {
    for (unsigned rate : {0u, 11025u, 44100u}) {
        SCOPED_TRACE(rate);
        ombrel_dictra::audio::PauseSplitter splitter(rate, SplitSettings{});
        EXPECT_FALSE(splitter.ok());
        const std::vector<std::int16_t> loud(rate + 1, 8000);
        splitter.push(loud.data(), loud.size());
        splitter.finish();
        Piece piece;
        EXPECT_FALSE(splitter.next(piece));
    }
    SyntheticVoice voice(16000);
    voice.silence(0.5).speech(5).silence(0.5);
    const std::vector<Piece> pieces = split(voice, settings(SplitMode::Auto, std::nan(""), -1, -1));
    SCOPED_TRACE(describe(pieces));
    ASSERT_GE(pieces.size(), 5u);
    for (const Piece& p : pieces) EXPECT_LE(p.end_ms - p.start_ms, 1000);
    EXPECT_EQ(pieces.front().start_ms, ms_of(voice, voice.speech_spans().front().from)) << "no padding";
}

}  // namespace
