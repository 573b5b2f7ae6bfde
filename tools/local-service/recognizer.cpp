/*
 * Turns 16-bit samples into lower-case words with pocketsphinx decoders that are loaded once and
 * lent out. RecognizerPool builds its decoders up front and lends one to each request; a caller
 * that finds free_ empty blocks until another returns its decoder. The mutex covers just that
 * list, so decoding itself runs in parallel. A Recognizer opens a stream and an utterance, feeds
 * the samples, closes the utterance, then passes the hypothesis through normalise_hypothesis.
 */
#include "recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <cctype>
#include <filesystem>
#include <sstream>

namespace dictra_local {

namespace {

ps_decoder_t* as_decoder(void* p) { return static_cast<ps_decoder_t*>(p); }
cmd_ln_t* as_config(void* p) { return static_cast<cmd_ln_t*>(p); }

}  // namespace

Recognizer::Recognizer(const std::string& model_dir) {
    const std::filesystem::path dir(model_dir);
    const std::string hmm = (dir / "en-us").string();
    const std::string lm = (dir / "en-us.lm.bin").string();
    const std::string dict = (dir / "cmudict-en-us.dict").string();
    std::error_code ec;
    if (!std::filesystem::is_directory(hmm, ec) || !std::filesystem::is_regular_file(lm, ec) ||
        !std::filesystem::is_regular_file(dict, ec))
        return;
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), nullptr);
    if (!config) return;
    config_ = config;
    // config_ is stored first, so the destructor still frees it when ps_init returns null and ok()
    // stays false.
    decoder_ = ps_init(config);
}

Recognizer::~Recognizer() {
    if (decoder_) ps_free(as_decoder(decoder_));
    if (config_) cmd_ln_free_r(as_config(config_));
}

bool Recognizer::recognise(const std::vector<std::int16_t>& samples, std::string* words) {
    words->clear();
    if (samples.empty()) return true;
    ps_decoder_t* ps = as_decoder(decoder_);
    // Every request is a stream of its own: the noise estimate and the other
    // channel state must not carry over from another client's recording.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) return false;
    // One call with the whole utterance: the search then sees all of it at once.
    if (ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE) < 0) {
        // Close the utterance even on failure: this decoder goes back to the pool, and
        // ps_start_utt refuses while one is open.
        ps_end_utt(ps);
        return false;
    }
    if (ps_end_utt(ps) < 0) return false;
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    // A null hypothesis is not a failure; words stays empty and the call still returns true.
    if (hyp) *words = normalise_hypothesis(hyp);
    return true;
}

std::string normalise_hypothesis(const std::string& hyp) {
    std::istringstream in(hyp);
    std::string token;
    std::string out;
    while (in >> token) {
        if (token.empty() || token.front() == '<' || token.front() == '[' || token.front() == '+') continue;
        const auto paren = token.find('(');
        // Cuts the variant mark: "read(2)" has its paren at 4 and becomes "read". A token starting
        // with "(" is kept whole.
        if (paren != std::string::npos && paren > 0 && token.back() == ')') token.erase(paren);
        for (auto& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!out.empty()) out += ' ';
        out += token;
    }
    return out;
}

RecognizerPool::RecognizerPool(const std::string& model_dir, int count) {
    // pocketsphinx logs its whole configuration and every utterance's
    // statistics; the service keeps its own one line per request.
    err_set_logfp(nullptr);
    if (count < 1) {
        error_ = "the number of workers must be at least 1";
        return;
    }
    for (int i = 0; i < count; ++i) {
        auto r = std::make_unique<Recognizer>(model_dir);
        if (!r->ok()) {
            error_ = "cannot load the US English model from " + model_dir +
                     " (install pocketsphinx-en-us, or point --model-dir at it)";
            return;
        }
        // free_ borrows the pointer that all_ owns. The Recognizer stays put on the heap when all_
        // grows, so the pointer stays valid.
        free_.push_back(r.get());
        all_.push_back(std::move(r));
    }
}

bool RecognizerPool::recognise(const std::vector<std::int16_t>& samples, std::string* words) {
    Recognizer* r = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is rechecked under the lock, so a spurious wakeup cannot pop from an empty
        // list.
        available_.wait(lock, [this] { return !free_.empty(); });
        r = free_.back();
        free_.pop_back();
    }
    const bool ok = r->recognise(samples, words);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(r);
    }
    available_.notify_one();
    return ok;
}

}  // namespace dictra_local
