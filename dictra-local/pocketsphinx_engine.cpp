#include "pocketsphinx_engine.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace dictra_local {

namespace {

// Half a second of audio at a time: well under a quarter of a second of
// work even on a slow machine, so a client that leaves is noticed soon.
constexpr std::size_t kPieceSamples = 8000;
// The front end's pass over the recording is some hundred times faster
// than the search: it is asked less often.
constexpr std::size_t kMeanPieceSamples = 32 * kPieceSamples;

struct ConfigFree {
    void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};
struct DecoderFree {
    void operator()(ps_decoder_t* d) const { ps_free(d); }
};
struct FrontEndFree {
    void operator()(fe_t* f) const { fe_free(f); }
};

class PocketsphinxEngine final : public RecognitionEngine {
public:
    PocketsphinxEngine(std::unique_ptr<cmd_ln_t, ConfigFree> config, std::unique_ptr<ps_decoder_t, DecoderFree> decoder,
                       std::unique_ptr<fe_t, FrontEndFree> front_end)
        : config_(std::move(config)), decoder_(std::move(decoder)), front_end_(std::move(front_end)) {
        const cmn_t* cmn = ps_get_feat(decoder_.get())->cmn_struct;
        prior_mean_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    }

    unsigned sample_rate() const override { return 16000; }

    RecognitionOutcome recognise(const std::vector<std::int16_t>& samples, const std::function<bool()>& keep_going,
                                 std::string* words) override {
        words->clear();
        if (samples.empty()) return RecognitionOutcome::Done;
        ps_decoder_t* ps = decoder_.get();
        // The model normalises each recording by its own cepstral mean.
        // Decoded a piece at a time, pocketsphinx keeps a running mean
        // instead, carried over from the recording before: it starts here at
        // this recording's own mean, so no state of another client's
        // recording carries over, and recordings under 8 s get the same
        // words as decoded whole (longer ones drift from it slowly).
        std::vector<mfcc_t> mean;
        if (!cepstral_mean(samples, keep_going, &mean)) return RecognitionOutcome::Stopped;
        cmn_live_set(ps_get_feat(ps)->cmn_struct, mean.data());
        if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) return RecognitionOutcome::Failed;
        for (std::size_t at = 0; at < samples.size(); at += kPieceSamples) {
            if (!keep_going()) {
                ps_end_utt(ps);
                return RecognitionOutcome::Stopped;
            }
            const std::size_t n = std::min(kPieceSamples, samples.size() - at);
            if (ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE) < 0) {
                ps_end_utt(ps);
                return RecognitionOutcome::Failed;
            }
        }
        if (ps_end_utt(ps) < 0) return RecognitionOutcome::Failed;
        int32 score = 0;
        const char* hyp = ps_get_hyp(ps, &score);
        if (hyp) *words = normalise_hypothesis(hyp);
        return RecognitionOutcome::Done;
    }

private:
    // The mean of the recording's cepstra (the model's prior for one too
    // short for a frame). False when keep_going() said no.
    bool cepstral_mean(const std::vector<std::int16_t>& samples, const std::function<bool()>& keep_going,
                       std::vector<mfcc_t>* mean) {
        fe_t* fe = front_end_.get();
        const int width = fe_get_output_size(fe);
        constexpr int kFrames = 64;
        std::vector<mfcc_t> block(static_cast<std::size_t>(kFrames * width));
        std::vector<mfcc_t*> rows(kFrames);
        for (int i = 0; i < kFrames; ++i)
            rows[static_cast<std::size_t>(i)] = &block[static_cast<std::size_t>(i * width)];
        std::vector<double> sum(static_cast<std::size_t>(width), 0.0);
        long frames = 0;
        const auto add = [&](int32 n) {
            for (int32 f = 0; f < n; ++f)
                for (int j = 0; j < width; ++j)
                    sum[static_cast<std::size_t>(j)] += rows[static_cast<std::size_t>(f)][j];
            frames += n;
        };
        fe_start_stream(fe);
        if (fe_start_utt(fe) < 0) return false;
        for (std::size_t at = 0; at < samples.size(); at += kMeanPieceSamples) {
            if (!keep_going()) {
                int32 rest = 0;
                fe_end_utt(fe, rows[0], &rest);
                return false;
            }
            const int16* next = samples.data() + at;
            std::size_t left = std::min(kMeanPieceSamples, samples.size() - at);
            while (left > 0) {
                int32 n = kFrames;
                if (fe_process_frames(fe, &next, &left, rows.data(), &n, nullptr) < 0 || n == 0) break;
                add(n);
            }
        }
        int32 rest = 0;
        fe_end_utt(fe, rows[0], &rest);
        add(rest);
        if (frames == 0) {
            *mean = prior_mean_;
            return true;
        }
        mean->resize(static_cast<std::size_t>(width));
        for (int j = 0; j < width; ++j)
            (*mean)[static_cast<std::size_t>(j)] = static_cast<mfcc_t>(sum[static_cast<std::size_t>(j)] / frames);
        return true;
    }

    // Declared first, destroyed last: the decoder goes before its configuration.
    std::unique_ptr<cmd_ln_t, ConfigFree> config_;
    std::unique_ptr<ps_decoder_t, DecoderFree> decoder_;
    std::unique_ptr<fe_t, FrontEndFree> front_end_;  // the decoder's settings, for the mean
    std::vector<mfcc_t> prior_mean_;
};

}  // namespace

std::unique_ptr<RecognitionEngine> make_pocketsphinx_engine(const std::string& model_dir, std::string* error) {
    // pocketsphinx logs its whole configuration and every utterance's
    // statistics; the service keeps its own one line per request. (Set once:
    // engines are made on several threads at once.)
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    const std::filesystem::path dir(model_dir);
    const std::string hmm = (dir / "en-us").string();
    const std::string lm = (dir / "en-us.lm.bin").string();
    const std::string dict = (dir / "cmudict-en-us.dict").string();
    *error = "cannot load the US English model from " + model_dir +
             " (install pocketsphinx-en-us, or point --model-dir at it)";
    std::error_code ec;
    if (!std::filesystem::is_directory(hmm, ec) || !std::filesystem::is_regular_file(lm, ec) ||
        !std::filesystem::is_regular_file(dict, ec))
        return nullptr;
    // No second, flat-lexicon pass: it runs whole at the end of a recording
    // (a fifth of the time, 3.4 s of 16 for 3 minutes of speech), where a
    // client that leaves could not cut it short. Without it decoding takes a
    // third less time and the word error rate over 20 everyday sentences
    // moved by a point or two (16 kHz 6.3% -> 5.7%, MP3 10.1% -> 12.6%,
    // 8 kHz with noise 30.2% -> 30.8%).
    std::unique_ptr<cmd_ln_t, ConfigFree> config(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm",
                                                             lm.c_str(), "-dict", dict.c_str(), "-fwdflat", "no",
                                                             nullptr));
    if (!config) return nullptr;
    std::unique_ptr<ps_decoder_t, DecoderFree> decoder(ps_init(config.get()));
    if (!decoder) return nullptr;
    std::unique_ptr<fe_t, FrontEndFree> front_end(fe_init_auto_r(ps_get_config(decoder.get())));
    if (!front_end) return nullptr;
    error->clear();
    return std::make_unique<PocketsphinxEngine>(std::move(config), std::move(decoder), std::move(front_end));
}

std::string normalise_hypothesis(const std::string& hyp) {
    std::istringstream in(hyp);
    std::string token;
    std::string out;
    while (in >> token) {
        if (token.empty() || token.front() == '<' || token.front() == '[' || token.front() == '+') continue;
        const auto paren = token.find('(');
        if (paren != std::string::npos && paren > 0 && token.back() == ')') token.erase(paren);
        for (auto& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!out.empty()) out += ' ';
        out += token;
    }
    return out;
}

}  // namespace dictra_local
