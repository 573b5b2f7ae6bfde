// The answer's text and refusal reason by JSON Pointer: the audio
// component's, under the names the tool's code uses.
#pragma once

#include "ombrel_dictra/answer_fields.h"

namespace dictra_cli {

using ombrel_dictra::audio::AnswerFields;
using ombrel_dictra::audio::check_json_pointer;
using ombrel_dictra::audio::reason_of_answer;
using ombrel_dictra::audio::text_of_answer;

}  // namespace dictra_cli
