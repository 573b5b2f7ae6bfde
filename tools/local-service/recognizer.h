// Offline recognition with pocketsphinx's US English model, through a fixed
// pool of decoders made at start. A decoder is large (about 100 MB) and not
// thread-safe, so each serves one request at a time and requests beyond the
// pool's size wait for a free one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dictra_local {

class Recognizer {
public:
    // Loads the model from model_dir; check ok() before use.
    explicit Recognizer(const std::string& model_dir);
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    bool ok() const { return decoder_ != nullptr; }

    // The words spoken in 16 kHz mono samples, lower case, single spaces; the
    // whole utterance is decoded in one pass. Empty for silence. Returns false
    // when the decoder fails.
    bool recognise(const std::vector<std::int16_t>& samples, std::string* words);

private:
    void* decoder_ = nullptr;  // ps_decoder_t
    void* config_ = nullptr;   // cmd_ln_t
};

class RecognizerPool {
public:
    // Builds count decoders; error() explains a failure.
    RecognizerPool(const std::string& model_dir, int count);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t size() const { return all_.size(); }

    // Waits for a free decoder and recognises with it.
    bool recognise(const std::vector<std::int16_t>& samples, std::string* words);

private:
    std::vector<std::unique_ptr<Recognizer>> all_;
    std::vector<Recognizer*> free_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::string error_;
};

// Turns a decoder hypothesis into the answer's text: lower case, filler and
// silence tokens and alternate-pronunciation marks ("(2)") removed, single
// spaces.
std::string normalise_hypothesis(const std::string& hyp);

}  // namespace dictra_local
