// PauseSplitter on sentences spoken by flite and espeak-ng voices, joined
// with pauses of known length and a few long silences, clean and under
// pink or brown noise (make_speech_set.py writes them at 44.1 kHz stereo
// with the true times; sox converts them here, as a decoder would).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ombrel_dictra/pause_splitter.h"
#include "process.h"
#include "split_signals.h"

namespace {

using ombrel_dictra::audio::Piece;
using ombrel_dictra::audio::SplitMode;
using ombrel_dictra::audio::SplitSettings;

struct Stretch {
    long long from = 0, to = 0;  // ms
    bool long_silence = false;
};

struct Recording {
    std::string name;
    std::vector<Stretch> sentences;
    std::vector<Stretch> pauses;  // between sentences
    std::vector<std::int16_t> samples;
};

long long ms(double seconds) { return static_cast<long long>(seconds * 1000 + 0.5); }

class SpeechSet : public testing::TestWithParam<unsigned> {
protected:
    // Built by the first test of a run (the script keeps a set it made and
    // lets the others wait for it).
    static void SetUpTestSuite() {
        std::error_code ignored;
        std::filesystem::create_directories(OMBREL_SPEECH_SET_DIR, ignored);
        std::vector<std::string> env = ombrel_test::current_environment();
        ombrel_test::set_entry(env, "PYTHONDONTWRITEBYTECODE", "1");
        const ombrel_test::ProgramResult made =
            ombrel_test::run_program({OMBREL_TEST_PYTHON, OMBREL_MAKE_SPEECH_SET, "--out", OMBREL_SPEECH_SET_DIR}, env,
                                     OMBREL_SPEECH_SET_DIR, 120);
        ASSERT_TRUE(made.started && !made.timed_out && made.exit_status == 0) << made.err;
        std::ifstream file(OMBREL_SPEECH_SET_DIR "/speech_set.json");
        index_ = nlohmann::json::parse(file, nullptr, false);
        ASSERT_FALSE(index_.is_discarded());
    }

    // The set at the splitter's rate, converted by sox to mono 16-bit.
    static const std::vector<Recording>& recordings(unsigned rate) {
        std::vector<Recording>& set = converted_[rate];
        if (!set.empty()) return set;
        for (const nlohmann::json& r : index_["recordings"]) {
            Recording rec;
            rec.name = r["name"];
            for (const nlohmann::json& s : r["sentences"]) rec.sentences.push_back({ms(s["start"]), ms(s["end"])});
            for (const nlohmann::json& p : r["pauses"])
                rec.pauses.push_back({ms(p["start"]), ms(p["end"]), p["long"].get<bool>()});
            const std::string wav = std::string(OMBREL_SPEECH_SET_DIR "/") + r["file"].get<std::string>();
            const ombrel_test::ProgramResult raw =
                ombrel_test::run_program({OMBREL_SOX, "-q", wav, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1",
                                          "-r", std::to_string(rate), "-L", "-"},
                                         ombrel_test::current_environment(), OMBREL_SPEECH_SET_DIR, 60);
            EXPECT_EQ(raw.exit_status, 0) << raw.err;
            rec.samples.resize(raw.out.size() / 2);
            std::memcpy(rec.samples.data(), raw.out.data(), rec.samples.size() * 2);
            set.push_back(std::move(rec));
        }
        return set;
    }

    static nlohmann::json index_;
    static std::map<unsigned, std::vector<Recording>> converted_;
};

nlohmann::json SpeechSet::index_;
std::map<unsigned, std::vector<Recording>> SpeechSet::converted_;

INSTANTIATE_TEST_SUITE_P(Rates, SpeechSet, testing::Values(8000u, 16000u),
                         [](const testing::TestParamInfo<unsigned>& info) { return std::to_string(info.param); });

SplitSettings settings(SplitMode mode, double max_piece) {
    SplitSettings s;
    s.mode = mode;
    s.max_piece_seconds = max_piece;
    s.min_pause_seconds = 0.5;
    s.padding_seconds = 0.2;
    return s;
}

bool inside_a_sentence(const Recording& rec, long long at) {
    return std::any_of(rec.sentences.begin(), rec.sentences.end(),
                       [&](const Stretch& s) { return at > s.from && at < s.to; });
}

long long overlap(const Piece& p, const Stretch& s) {
    return std::max(0LL, std::min(p.end_ms, s.to) - std::max(p.start_ms, s.from));
}

std::string describe(const std::vector<Piece>& pieces) {
    std::string text;
    for (const Piece& p : pieces)
        text += "[" + std::to_string(p.start_ms) + ", " + std::to_string(p.end_ms) + (p.forced ? " forced" : "") + "] ";
    return text;
}

double median(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : static_cast<double>(v[v.size() / 2]);
}

// Pauses mode: every cut lies in a true pause and every piece holds whole
// sentences; nearly every pause of 0.7 s or more is a cut; pieces start
// within 300 ms (median) and 600 ms (worst) of their first sentence; the
// long silences are not sent.
TEST_P(SpeechSet, PausesModeCutsAtTheTruePauses) {
    const std::vector<Recording>& set = recordings(GetParam());
    ASSERT_EQ(set.size(), 4u);
    int long_pauses = 0, cut_pauses = 0;
    std::vector<long long> start_errors;
    for (const Recording& rec : set) {
        const std::vector<Piece> pieces =
            split_test::split_samples(GetParam(), rec.samples, settings(SplitMode::Pauses, 30));
        SCOPED_TRACE(rec.name + ": " + describe(pieces));
        ASSERT_FALSE(pieces.empty());
        for (const Piece& p : pieces) {
            EXPECT_FALSE(inside_a_sentence(rec, p.start_ms)) << p.start_ms;
            EXPECT_FALSE(inside_a_sentence(rec, p.end_ms)) << p.end_ms;
            auto first = std::find_if(rec.sentences.begin(), rec.sentences.end(),
                                      [&](const Stretch& s) { return s.from >= p.start_ms && s.to <= p.end_ms; });
            ASSERT_NE(first, rec.sentences.end()) << "a piece without a sentence: " << p.start_ms;
            start_errors.push_back(std::abs(p.start_ms - first->from));
            EXPECT_FALSE(p.forced);
        }
        for (const Stretch& pause : rec.pauses) {
            if (pause.to - pause.from < 700) continue;
            ++long_pauses;
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
                if (pieces[i].end_ms >= pause.from && pieces[i + 1].start_ms <= pause.to) {
                    ++cut_pauses;
                    break;
                }
            }
            if (!pause.long_silence) continue;
            long long sent = 0;
            for (const Piece& p : pieces) sent += overlap(p, pause);
            EXPECT_LE(sent, 500) << "of the silence at " << pause.from;
        }
    }
    EXPECT_GE(cut_pauses * 100, long_pauses * 95) << cut_pauses << " of " << long_pauses;
    EXPECT_LE(median(start_errors), 300);
    EXPECT_LE(*std::max_element(start_errors.begin(), start_errors.end()), 600);
}

// Auto: no piece longer than the limit, and a forced cut only where the
// piece had no pause in it (with a 2.5 s limit, in sentences longer than
// that). With limits longer than a sentence every cut lies in a true pause;
// with 2.5 s a cut may also take a gap between two words, which is not
// forced. No piece holds a long silence.
TEST_P(SpeechSet, AutoKeepsToTheLimitAndForcesOnlyWithoutAPause) {
    const std::vector<Recording>& set = recordings(GetParam());
    for (double limit : {30.0, 10.0, 2.5}) {
        int forced = 0;
        for (const Recording& rec : set) {
            const std::vector<Piece> pieces =
                split_test::split_samples(GetParam(), rec.samples, settings(SplitMode::Auto, limit));
            SCOPED_TRACE(rec.name + " limit " + std::to_string(limit) + ": " + describe(pieces));
            ASSERT_FALSE(pieces.empty());
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const Piece& p = pieces[i];
                EXPECT_LE(p.end_ms - p.start_ms, ms(limit));
                if (limit >= 10) {
                    EXPECT_FALSE(p.forced);
                    EXPECT_FALSE(inside_a_sentence(rec, p.start_ms)) << p.start_ms;
                    EXPECT_FALSE(inside_a_sentence(rec, p.end_ms)) << p.end_ms;
                }
                if (!p.forced) continue;
                ++forced;
                for (const Stretch& pause : rec.pauses)
                    EXPECT_FALSE(pause.from > p.start_ms && pause.to < p.end_ms)
                        << "forced at " << p.end_ms << " past the pause at " << pause.from;
            }
            // The long silences (5 to 35 s) are left out whatever the limit,
            // but for the padding beside them.
            for (const Stretch& pause : rec.pauses) {
                if (!pause.long_silence && pause.to - pause.from <= ms(limit)) continue;
                long long sent = 0;
                for (const Piece& p : pieces) sent += overlap(p, pause);
                EXPECT_LE(sent, 500) << "of the silence at " << pause.from;
            }
        }
        if (limit < 10) {
            EXPECT_GT(forced, 0) << "limit " << limit;
        }
    }
}

}  // namespace
