#include "pocketsphinx_engine.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <cctype>
#include <filesystem>
#include <sstream>

namespace dictra_local {

namespace {

struct ConfigFree {
    void operator()(cmd_ln_t* c) const { cmd_ln_free_r(c); }
};
struct DecoderFree {
    void operator()(ps_decoder_t* d) const { ps_free(d); }
};

class PocketsphinxEngine final : public RecognitionEngine {
public:
    PocketsphinxEngine(std::unique_ptr<cmd_ln_t, ConfigFree> config, std::unique_ptr<ps_decoder_t, DecoderFree> decoder)
        : config_(std::move(config)), decoder_(std::move(decoder)) {}

    unsigned sample_rate() const override { return 16000; }

    bool recognise(const std::vector<std::int16_t>& samples, std::string* words) override {
        words->clear();
        if (samples.empty()) return true;
        ps_decoder_t* ps = decoder_.get();
        // Every request is a stream of its own: the noise estimate and the other
        // channel state must not carry over from another client's recording.
        if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) return false;
        // One call with the whole utterance: the search then sees all of it at once.
        if (ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0) {
            ps_end_utt(ps);
            return false;
        }
        if (ps_end_utt(ps) < 0) return false;
        int32 score = 0;
        const char* hyp = ps_get_hyp(ps, &score);
        if (hyp) *words = normalise_hypothesis(hyp);
        return true;
    }

private:
    // Declared first, destroyed last: the decoder goes before its configuration.
    std::unique_ptr<cmd_ln_t, ConfigFree> config_;
    std::unique_ptr<ps_decoder_t, DecoderFree> decoder_;
};

}  // namespace

std::unique_ptr<RecognitionEngine> make_pocketsphinx_engine(const std::string& model_dir, std::string* error) {
    // pocketsphinx logs its whole configuration and every utterance's
    // statistics; the service keeps its own one line per request.
    err_set_logfp(nullptr);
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
    std::unique_ptr<cmd_ln_t, ConfigFree> config(
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(), nullptr));
    if (!config) return nullptr;
    std::unique_ptr<ps_decoder_t, DecoderFree> decoder(ps_init(config.get()));
    if (!decoder) return nullptr;
    error->clear();
    return std::make_unique<PocketsphinxEngine>(std::move(config), std::move(decoder));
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
