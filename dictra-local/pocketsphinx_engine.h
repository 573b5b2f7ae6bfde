// The recognition engine on pocketsphinx's US English model. A decoder is
// large (about 100 MB) and not thread-safe; the service makes one per worker.
#pragma once

#include <memory>
#include <string>

#include "engine.h"

namespace dictra_local {

// Loads the model from model_dir (acoustic model en-us/, en-us.lm.bin,
// cmudict-en-us.dict). Returns null with *error set when it cannot.
std::unique_ptr<RecognitionEngine> make_pocketsphinx_engine(const std::string& model_dir, std::string* error);

// Turns a decoder hypothesis into the answer's text: lower case, filler and
// silence tokens and alternate-pronunciation marks ("(2)") removed, single
// spaces.
std::string normalise_hypothesis(const std::string& hyp);

}  // namespace dictra_local
