// PauseSplitter as a stream: exact times and samples, pieces handed on as
// soon as they close, and memory that stays about one piece however long
// the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ombrel_dictra/pause_splitter.h"
#include "split_signals.h"

namespace {

using ombrel_dictra::audio::PauseSplitter;
using ombrel_dictra::audio::Piece;
using ombrel_dictra::audio::SplitMode;
using ombrel_dictra::audio::SplitSettings;
using split_test::SyntheticVoice;

using split_test::settings;

// Every piece's samples are the recording's from start_ms to end_ms, to the
// sample, at both rates and with paddings that are not a whole frame; the
// pieces and what was left out add up to the recording (to the last whole
// millisecond).
TEST(SplitStream, PieceTimesAndSamplesAreExact) {
    for (unsigned rate : {8000u, 16000u}) {
        for (double padding : {0.0, 0.123, 0.2, 0.45}) {
            for (SplitMode mode : {SplitMode::Auto, SplitMode::Pauses, SplitMode::Never}) {
                SCOPED_TRACE("rate " + std::to_string(rate) + " padding " + std::to_string(padding) + " mode " +
                             std::to_string(static_cast<int>(mode)));
                SyntheticVoice voice(rate, -60);
                voice.silence(0.5).speech(2).silence(0.8).speech(4).silence(2).speech(1.5);
                voice.silence(0.3 + 7.0 / rate).speech(9).silence(0.25);
                const std::vector<std::int16_t> samples = voice.all();
                PauseSplitter splitter(rate, settings(mode, 10, 0.5, padding));
                std::vector<Piece> pieces;
                Piece piece;
                for (std::size_t at = 0; at < samples.size(); at += 1111) {
                    splitter.push(samples.data() + at, std::min<std::size_t>(1111, samples.size() - at));
                    while (splitter.next(piece)) pieces.push_back(piece);
                }
                splitter.finish();
                while (splitter.next(piece)) pieces.push_back(piece);
                ASSERT_FALSE(pieces.empty());
                long long in_pieces = 0, last_end = 0;
                for (const Piece& p : pieces) {
                    ASSERT_LT(p.start_ms, p.end_ms);
                    EXPECT_GE(p.start_ms, last_end);
                    last_end = p.end_ms;
                    const std::size_t from = static_cast<std::size_t>(p.start_ms) * rate / 1000;
                    const std::size_t to = static_cast<std::size_t>(p.end_ms) * rate / 1000;
                    ASSERT_EQ(p.samples.size(), to - from);
                    ASSERT_LE(to, samples.size());
                    EXPECT_TRUE(std::equal(p.samples.begin(), p.samples.end(), samples.begin() + from))
                        << p.start_ms << ".." << p.end_ms;
                    in_pieces += p.end_ms - p.start_ms;
                }
                const long long whole_ms = static_cast<long long>(samples.size()) * 1000 / rate;
                EXPECT_EQ(in_pieces + splitter.speech_free_ms(), whole_ms);
            }
        }
    }
}

// A piece leaves once the pause after it is long enough to be a cut (plus
// the 180 ms the smoothing holds frames back), not at the end of the
// recording; in Auto the first leaves at its limit.
TEST(SplitStream, PiecesLeaveAsSoonAsTheirPauseIsHeard) {
    const unsigned rate = 16000;
    SyntheticVoice voice(rate, -55);
    voice.silence(0.5);
    for (int i = 0; i < 12; ++i) voice.speech(3).silence(1.0);
    const std::vector<split_test::Span> speech = voice.speech_spans();
    std::vector<split_test::Taken> taken = split_test::split_all(voice, settings(SplitMode::Pauses, 30, 0.5, 0.2), 800);
    ASSERT_EQ(taken.size(), speech.size());
    for (std::size_t i = 0; i + 1 < taken.size(); ++i) {
        SCOPED_TRACE(i);
        const long long heard = speech[i].to + rate / 2 + rate * 18 / 100;
        EXPECT_LE(taken[i].pushed, heard + 800 + rate / 50);
        EXPECT_GT(taken[i].pushed, speech[i].to);
    }

    SyntheticVoice longer(rate, -55);
    longer.silence(0.5);
    for (int i = 0; i < 20; ++i) longer.speech(3).silence(0.6);
    taken = split_test::split_all(longer, settings(SplitMode::Auto, 30, 0.5, 0.2), 800);
    ASSERT_GE(taken.size(), 3u);
    EXPECT_LE(taken[0].pushed, (taken[0].piece.start_ms + 30000 + 400) * rate / 1000);
}

// An hour pushed a quarter of a second at a time: the splitter never holds
// more than its bound, which is about one piece and a second, and hands
// each piece on by the push that closes it.
TEST(SplitStream, AnHourHoldsAboutOnePiece) {
    const unsigned rate = 16000;
    for (SplitMode mode : {SplitMode::Auto, SplitMode::Pauses}) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)));
        SyntheticVoice voice(rate, -50);
        const double pauses[] = {0.3, 0.8, 2.0, 0.5, 1.2, 3.0, 0.6};
        const double speeches[] = {2, 7, 12, 4, 9, 3, 5, 11};
        for (int i = 0; voice.length() < 60LL * 60 * rate; ++i) {
            voice.speech(speeches[i % 8], -18 - i % 5 * 3).silence(pauses[i % 7]);
            if (i % 50 == 10) voice.speech(70);
            if (i % 90 == 45) voice.silence(300);
        }
        const std::size_t block = 4096;
        std::size_t most = 0, bound = 0;
        long long pieces = 0, in_pieces = 0, longest = 0;
        PauseSplitter splitter(rate, settings(mode, 30, 0.5, 0.2));
        std::vector<std::int16_t> buffer(block);
        Piece piece;
        auto take = [&](std::size_t at_most) {
            std::size_t n = 0;
            while (splitter.next(piece)) {
                ++n;
                ++pieces;
                in_pieces += static_cast<long long>(piece.samples.size());
                longest = std::max(longest, piece.end_ms - piece.start_ms);
            }
            EXPECT_LE(n, at_most);
        };
        for (std::size_t n; (n = voice.read(buffer.data(), block)) > 0;) {
            splitter.push(buffer.data(), n);
            most = std::max(most, splitter.held_samples());
            bound = splitter.held_samples_bound();
            take(1);
        }
        splitter.finish();
        take(1);
        EXPECT_LE(most, bound);
        EXPECT_LE(bound, static_cast<std::size_t>(31 * rate));
        EXPECT_GT(most, static_cast<std::size_t>(29 * rate)) << "the window did fill";
        EXPECT_LE(longest, 30000);
        EXPECT_GT(pieces, 100);
        EXPECT_EQ(in_pieces / (rate / 1000) + splitter.speech_free_ms(), voice.length() * 1000 / rate);
    }
}

}  // namespace
